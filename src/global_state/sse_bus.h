// The event bus: a broadcast channel of finished texts with a ring of 256. A send with
// no receiver is dropped at once; a receiver more than 256 texts behind learns how many
// it lost and resumes at the oldest text still held. Sends never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vm {

namespace detail {
struct BusChannel;
struct BusReceiverState;
}  // namespace detail

struct BusMessage {
  enum class Kind { Text, Lagged, Empty, Closed };
  Kind kind = Kind::Empty;
  std::shared_ptr<const std::string> text;  // Kind::Text
  uint64_t lost = 0;                        // Kind::Lagged
  bool caught_up = false;                   // Kind::Text: it was the last text held
};

class SseBus {
 public:
  static constexpr size_t kCapacity = 256;

  explicit SseBus(size_t capacity = kCapacity);
  SseBus(const SseBus& other);
  SseBus& operator=(const SseBus& other);
  ~SseBus();

  // Sends to every current receiver; returns false when there was none (text dropped).
  bool send(std::string text) const;
  size_t receiver_count() const;

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();

    // Never blocks: Text, Lagged, Empty, or Closed once every sender is gone and the
    // held texts are read.
    BusMessage try_receive();
    // Waits up to `timeout`; Empty when it passed.
    BusMessage receive(std::chrono::steady_clock::duration timeout);
    boost::asio::awaitable<BusMessage> async_receive(std::chrono::steady_clock::duration timeout);

   private:
    friend class SseBus;
    explicit Receiver(std::shared_ptr<detail::BusReceiverState> s);
    std::shared_ptr<detail::BusReceiverState> state_;
  };

  // A receiver that gets every text sent after this call.
  Receiver subscribe() const;

 private:
  std::shared_ptr<detail::BusChannel> channel_;
};

}  // namespace vm
