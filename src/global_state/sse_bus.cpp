/*
 * Broadcasts each text to all receivers through one shared ring, in which every receiver keeps its
 * own read position. A receiver that finds nothing new puts itself on the waiting list; a send, or
 * the end of the last sender, empties that list and wakes those on it. One mutex guards the ring,
 * the counts, the positions and the list, while the wakes themselves happen after it is released.
 */
#include "global_state/sse_bus.h"

#include <mutex>
#include <vector>

#include "global_state/notifier.h"

namespace vm {

namespace detail {

struct BusChannel {
  // At least one slot, since the ring size is used as a divisor.
  explicit BusChannel(size_t cap) : ring(cap > 0 ? cap : 1) {}
  std::mutex mutex;
  std::vector<std::shared_ptr<const std::string>> ring;
  uint64_t tail = 0;  // sequence number of the next text
  size_t receivers = 0;
  size_t senders = 0;
  std::vector<std::shared_ptr<BusReceiverState>> waiting;
};

// This state and the channel point at each other while it is on the waiting list; a send, the last
// sender's end or the receiver's destructor breaks that cycle.
struct BusReceiverState {
  std::shared_ptr<BusChannel> channel;
  uint64_t next = 0;
  bool registered_waiting = false;
  Notifier wake;
};

}  // namespace detail

using detail::BusChannel;
using detail::BusReceiverState;

SseBus::SseBus(size_t capacity) : channel_(std::make_shared<BusChannel>(capacity)) { channel_->senders = 1; }

SseBus::SseBus(const SseBus& other) : channel_(other.channel_) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

SseBus& SseBus::operator=(const SseBus& other) {
  if (this != &other) {
    // The copy counts in on the new channel and, after the swap, its destructor counts out of the
    // old one.
    SseBus copy(other);
    std::swap(channel_, copy.channel_);
  }
  return *this;
}

SseBus::~SseBus() {
  if (!channel_) return;
  std::vector<std::shared_ptr<BusReceiverState>> wake;
  {
    std::lock_guard lock(channel_->mutex);
    if (--channel_->senders == 0) {
      // Waiting receivers must wake to see Closed, as no send will come to wake them.
      wake.swap(channel_->waiting);
      for (auto& r : wake) r->registered_waiting = false;
    }
  }
  for (auto& r : wake) r->wake.notify();
}

bool SseBus::send(std::string text) const {
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::vector<std::shared_ptr<BusReceiverState>> wake;
  {
    std::lock_guard lock(channel_->mutex);
    // With no receiver the tail stays put, so a later subscriber starts level with it.
    if (channel_->receivers == 0) return false;
    auto& ch = *channel_;
    ch.ring[ch.tail % ch.ring.size()] = std::move(shared);
    ++ch.tail;
    wake.swap(ch.waiting);
    for (auto& r : wake) r->registered_waiting = false;
  }
  // Only receivers that found the ring empty are woken, so a send costs the same
  // however many idle streams are open.
  for (auto& r : wake) r->wake.notify();
  return true;
}

size_t SseBus::receiver_count() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->receivers;
}

SseBus::Receiver SseBus::subscribe() const {
  auto state = std::make_shared<BusReceiverState>();
  state->channel = channel_;
  std::lock_guard lock(channel_->mutex);
  state->next = channel_->tail;
  ++channel_->receivers;
  return Receiver(std::move(state));
}

SseBus::Receiver::Receiver(std::shared_ptr<BusReceiverState> s) : state_(std::move(s)) {}
SseBus::Receiver::Receiver(Receiver&&) noexcept = default;
SseBus::Receiver& SseBus::Receiver::operator=(Receiver&& o) noexcept {
  if (this != &o) {
    // Ends the old subscription when this block closes, so its channel's count and waiting list
    // are left in order.
    Receiver old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

SseBus::Receiver::~Receiver() {
  if (!state_) return;
  auto& ch = *state_->channel;
  std::lock_guard lock(ch.mutex);
  --ch.receivers;
  if (state_->registered_waiting) {
    std::erase(ch.waiting, state_);
  }
  // Release the texts that only this receiver still needed.
  if (ch.receivers == 0)
    for (auto& slot : ch.ring) slot.reset();
}

BusMessage SseBus::Receiver::try_receive() {
  auto& ch = *state_->channel;
  std::lock_guard lock(ch.mutex);
  const uint64_t cap = ch.ring.size();
  // With 256 slots, a tail of 300 and next at 10, the oldest text held is 44: the call reports 34
  // lost and moves next to 44, which the following call reads.
  const uint64_t oldest = ch.tail > cap ? ch.tail - cap : 0;
  BusMessage m;
  if (state_->next < oldest) {
    m.kind = BusMessage::Kind::Lagged;
    m.lost = oldest - state_->next;
    state_->next = oldest;
    return m;
  }
  if (state_->next < ch.tail) {
    m.kind = BusMessage::Kind::Text;
    m.text = ch.ring[state_->next % cap];
    ++state_->next;
    m.caught_up = state_->next == ch.tail;
    return m;
  }
  if (ch.senders == 0) {
    m.kind = BusMessage::Kind::Closed;
    return m;
  }
  // Registered under the channel lock, so a send after this point wakes us.
  if (!state_->registered_waiting) {
    state_->registered_waiting = true;
    ch.waiting.push_back(state_);
  }
  return m;
}

BusMessage SseBus::Receiver::receive(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A wake stored by an earlier send can end the wait with nothing new, so the loop reads again
  // with the time left. The last try_receive catches a text that arrived just as the time ran out.
  for (;;) {
    BusMessage m = try_receive();
    if (m.kind != BusMessage::Kind::Empty) return m;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero() || !state_->wake.wait(left)) return try_receive();
  }
}

boost::asio::awaitable<BusMessage> SseBus::Receiver::async_receive(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    BusMessage m = try_receive();
    if (m.kind != BusMessage::Kind::Empty) co_return m;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero() || !co_await state_->wake.async_wait(left)) co_return try_receive();
  }
}

}  // namespace vm
