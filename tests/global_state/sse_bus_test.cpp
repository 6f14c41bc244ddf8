/*
 * Exercises the SseBus broadcast channel: texts sent on the bus go into a bounded ring that its
 * receivers read at their own pace. The tests read with try_receive, the blocking receive and
 * async_receive, and tell the outcomes apart by the message kind: a text, nothing yet, a count of
 * lost texts, or the end of the channel. The wake-up tests let a second thread send or close once
 * the receiver has gone to sleep. At the end, several publishers run against a blocking and an
 * async reader at once, and the tallies are compared with what was sent.
 */
#include "global_state/sse_bus.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/wait.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace vm {
namespace {

using Kind = BusMessage::Kind;

std::string text_of(const BusMessage& m) { return m.kind == Kind::Text ? *m.text : "<not a text>"; }

TEST(SseBus, SendWithoutReceiverIsDroppedAndNotKept) {
  SseBus bus;
  EXPECT_FALSE(bus.send("early"));
  auto rx = bus.subscribe();
  EXPECT_EQ(rx.try_receive().kind, Kind::Empty);
  EXPECT_TRUE(bus.send("late"));
  EXPECT_EQ(text_of(rx.try_receive()), "late");
  EXPECT_EQ(rx.try_receive().kind, Kind::Empty);
}

TEST(SseBus, ReceiverSeesOnlyTextsSentAfterItSubscribed) {
  SseBus bus;
  auto first = bus.subscribe();
  bus.send("a");
  auto second = bus.subscribe();
  bus.send("b");
  EXPECT_EQ(text_of(first.try_receive()), "a");
  EXPECT_EQ(text_of(first.try_receive()), "b");
  EXPECT_EQ(text_of(second.try_receive()), "b");
  EXPECT_EQ(second.try_receive().kind, Kind::Empty);
}

TEST(SseBus, LaggingReceiverLearnsTheLossAndResumesAtTheOldestHeld) {
  SseBus bus;
  auto idle = bus.subscribe();
  auto busy = bus.subscribe();
  for (int i = 0; i < 300; ++i) {
    bus.send("m" + std::to_string(i));
    // The receiver that keeps up is not touched by the other one's loss.
    EXPECT_EQ(text_of(busy.try_receive()), "m" + std::to_string(i));
  }
  BusMessage lag = idle.try_receive();
  ASSERT_EQ(lag.kind, Kind::Lagged);
  // The default ring holds 256 texts: of m0 to m299 the first 44 are gone, and reading resumes at
  // m44.
  EXPECT_EQ(lag.lost, 44u);
  for (int i = 44; i < 300; ++i) ASSERT_EQ(text_of(idle.try_receive()), "m" + std::to_string(i)) << i;
  EXPECT_EQ(idle.try_receive().kind, Kind::Empty);
  EXPECT_EQ(busy.try_receive().kind, Kind::Empty);

  // A later loss is counted from where the receiver stood, not from the start.
  for (int i = 0; i < 257; ++i) bus.send("n" + std::to_string(i));
  // 257 texts are one more than the ring holds. The receiver had read everything before them, so
  // just n0 is lost and n1 comes next.
  lag = idle.try_receive();
  ASSERT_EQ(lag.kind, Kind::Lagged);
  EXPECT_EQ(lag.lost, 1u);
  EXPECT_EQ(text_of(idle.try_receive()), "n1");
}

TEST(SseBus, ReceiversShareOneTextAndTheRingBoundsWhatIsHeld) {
  // Four slots, so that "shared" and the four sends further down make five and push it out.
  SseBus bus(4);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  bus.send("shared");
  BusMessage ma = a.try_receive(), mb = b.try_receive();
  ASSERT_EQ(ma.kind, Kind::Text);
  ASSERT_EQ(mb.kind, Kind::Text);
  EXPECT_EQ(ma.text.get(), mb.text.get()) << "one copy of the text for every stream";
  std::weak_ptr<const std::string> held = ma.text;
  // Both messages share ownership of the text, so they must let go before the weak pointer can
  // show whether the ring still holds it.
  ma = {};
  mb = {};
  EXPECT_FALSE(held.expired()) << "still in the ring";
  for (int i = 0; i < 4; ++i) bus.send("x");
  EXPECT_TRUE(held.expired()) << "a full ring gives the oldest text away";
}

TEST(SseBus, LastReceiverGoneReleasesTheRingAndSendsDropAgain) {
  SseBus bus;
  std::weak_ptr<const std::string> held;
  {
    auto rx = bus.subscribe();
    bus.send("t");
    BusMessage m = rx.try_receive();
    held = m.text;
    EXPECT_EQ(bus.receiver_count(), 1u);
  }
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_FALSE(bus.send("nobody"));
}

TEST(SseBus, CopiesFeedOneChannelAndTheLastSenderClosesIt) {
  // The optionals let the test destroy one sender at a chosen point while rx stays in use.
  std::optional<SseBus> bus(std::in_place);
  auto rx = bus->subscribe();
  std::optional<SseBus> copy(*bus);
  bus->send("from original");
  bus.reset();
  EXPECT_EQ(text_of(rx.try_receive()), "from original");
  EXPECT_EQ(rx.try_receive().kind, Kind::Empty) << "not closed while a copy is left";
  copy->send("from copy");
  copy.reset();
  // Held texts are read before the end is reported.
  EXPECT_EQ(text_of(rx.try_receive()), "from copy");
  EXPECT_EQ(rx.try_receive().kind, Kind::Closed);
}

TEST(SseBus, BlockingReceiveTimesOutAndWakesOnSendAndClose) {
  std::optional<SseBus> bus(std::in_place);
  auto rx = bus->subscribe();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive(60ms).kind, Kind::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

  // Each only once the receiver sleeps: sent earlier, the text would just be queued.
  const pid_t receiver = ::gettid();
  // Runs on the helper thread, so it needs the receiver's id taken beforehand; calling gettid in
  // here would name the helper itself.
  auto receiver_sleeps = [receiver] {
    EXPECT_TRUE(test::wait_until([&] { return test::thread_blocks_in(receiver, SYS_futex); }, 10s, 1ms))
        << "never saw the receiver sleep";
  };
  std::thread sender([&] {
    receiver_sleeps();
    bus->send("woken");
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(rx.receive(10s)), "woken");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  sender.join();

  std::thread closer([&] {
    receiver_sleeps();
    bus.reset();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive(10s).kind, Kind::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  closer.join();
}

TEST(SseBus, AsyncReceiveTimesOutAndWakesOnSend) {
  SseBus bus;
  auto rx = bus.subscribe();
  asio::io_context io;
  std::vector<std::string> seen;
  // Filled in by the coroutine and checked after io.run, so it has to live outside the coroutine.
  std::chrono::steady_clock::duration timeout_took{};
  std::thread sender;
  const pid_t loop = ::gettid();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        BusMessage m = co_await rx.async_receive(50ms);
        timeout_took = std::chrono::steady_clock::now() - start;
        seen.push_back(m.kind == Kind::Empty ? "empty" : "unexpected");
        // A send from another thread while the coroutine waits.
        sender = std::thread([&bus, loop] {
          // Once the loop has nothing left to run, the coroutine waits.
          EXPECT_TRUE(test::wait_until([&] { return test::event_loop_idle(loop); }, 10s, 1ms))
              << "never saw the loop idle";
          bus.send("first");
          bus.send("second");
        });
        // Both texts may already be queued at the first wake-up, or the second may arrive later;
        // the order seen is the same.
        for (int i = 0; i < 2; ++i) seen.push_back(text_of(co_await rx.async_receive(10s)));
        // And a loss reported through the same path.
        for (int i = 0; i < 300; ++i) bus.send("x");
        // The 300 sends ran on the loop's own thread with no read in between, so 300 - 256 = 44
        // are lost before this receive starts.
        m = co_await rx.async_receive(10s);
        seen.push_back(m.kind == Kind::Lagged ? "lagged " + std::to_string(m.lost) : "unexpected");
      },
      asio::detached);
  auto start = std::chrono::steady_clock::now();
  io.run();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_GE(timeout_took, 50ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"empty", "first", "second", "lagged 44"}));
}

// Publishers on several threads, receivers on others (blocking and async): every
// receiver sees one total order, each publisher's texts in its own order, and with a
// small ring the losses it is told about plus what it read add up to what was sent.
struct Tally {
  std::vector<std::string> texts;
  uint64_t lost = 0;
};

// Texts look like "2/17": publisher 2, sequence number 17. Gaps are allowed, since a reader may
// have lost texts, but a number must be higher than the last one seen from the same publisher.
void check_per_publisher_order(const Tally& t, const char* who) {
  std::map<int, int> last;
  for (const auto& s : t.texts) {
    auto slash = s.find('/');
    ASSERT_NE(slash, std::string::npos) << s;
    int pub = *parse_i64(s.substr(0, slash));
    int seq = *parse_i64(s.substr(slash + 1));
    auto it = last.find(pub);
    if (it != last.end()) {
      ASSERT_LT(it->second, seq) << who << ": publisher " << pub << " out of order";
    }
    last[pub] = seq;
  }
}

// Both receivers subscribe before a publisher starts, so both are owed all 4 * 2000 = 8000 texts.
// The tallies belong to the reader threads until the joins at the end; the caller may read them
// after the return.
void concurrent_run(size_t capacity, Tally& blocking, Tally& async) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 2000;
  const uint64_t total = kPublishers * kEach;
  SseBus bus(capacity);
  auto rx_blocking = bus.subscribe();
  auto rx_async = bus.subscribe();
  // A lost text that is never reported would otherwise keep the readers waiting.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Lost texts count towards the total, so a reader that lagged can finish too.
  auto more = [&](const Tally& t) { return t.texts.size() + t.lost < total && std::chrono::steady_clock::now() < deadline; };

  // Empty, from a wait that timed out, adds nothing; the loop then goes round and checks the
  // deadline again.
  auto drain = [](Tally& t, const BusMessage& m) {
    if (m.kind == Kind::Text) t.texts.push_back(*m.text);
    if (m.kind == Kind::Lagged) t.lost += m.lost;
  };
  std::thread blocking_reader([&] {
    while (more(blocking)) drain(blocking, rx_blocking.receive(10s));
  });
  asio::io_context io;
  // Spawned before io.run starts, since run returns at once when it has no work. An exception in
  // the coroutine reaches the test through the get() on this future.
  auto async_done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (more(async)) drain(async, co_await rx_async.async_receive(10s));
      },
      asio::use_future);
  std::thread async_reader([&] { io.run(); });

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p)
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) bus.send(std::to_string(p) + "/" + std::to_string(i));
    });
  for (auto& t : publishers) t.join();
  blocking_reader.join();
  async_reader.join();
  async_done.get();
}

TEST(SseBus, ConcurrentPublishersWithARingLargeEnoughForAll) {
  Tally blocking, async;
  // Room for all 8000 texts, so no loss is possible however late a reader runs.
  concurrent_run(8000, blocking, async);
  EXPECT_EQ(blocking.lost, 0u);
  EXPECT_EQ(blocking.texts.size(), 8000u);
  EXPECT_EQ(blocking.texts, async.texts) << "every receiver sees the one order of the sends";
  check_per_publisher_order(blocking, "blocking");
}

TEST(SseBus, ConcurrentPublishersWithTheDefaultRing) {
  Tally blocking, async;
  concurrent_run(SseBus::kCapacity, blocking, async);
  // The two readers may lose different texts here, so their lists are not compared; what must hold
  // for both is that texts plus lost make 8000.
  EXPECT_EQ(blocking.texts.size() + blocking.lost, 8000u);
  EXPECT_EQ(async.texts.size() + async.lost, 8000u);
  check_per_publisher_order(blocking, "blocking");
  check_per_publisher_order(async, "async");
}

}  // namespace
}  // namespace vm
