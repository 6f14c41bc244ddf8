/*
 * Checks how the record of a running server is set, read and cleared, and how its shutdown sender
 * is handed over. A table of short operation scripts drives a fresh ServerControl per case and
 * compares the end state with the expected one. The generation ties the cases together:
 * set_running returns it and clear_if_generation takes it back, so a task from an earlier start
 * cannot clear a later one. A second test calls set_running from several threads while a reader
 * checks the records it gets, and the last one covers storing, replacing, taking and firing the
 * sender.
 */
#include "global_state/server_control.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vm {
namespace {

// The tag ends up in all three strings, so a test can tell which set_running call a record came
// from.
LanCapabilities caps(const std::string& tag) {
  return {.control_capability = "control-" + tag,
          .media_capability = "media-" + tag,
          .desktop_sse_capability = "desktop-" + tag};
}

struct Op {
  enum Kind { Set, Clear, ClearIf } kind;
  // Clear ignores this and leaves it at 0. As a ClearIf argument 0 matches no start, since the
  // first generation is 1.
  uint64_t arg = 0;  // port for Set, generation for ClearIf
};

struct ControlCase {
  const char* name;
  std::vector<Op> ops;
  std::optional<uint64_t> running_generation;  // nullopt: stopped afterwards
  uint16_t port;
  uint64_t next_generation;
};

TEST(ServerControl, SetClearAndStaleGenerations) {
  const ControlCase cases[] = {
      {"fresh", {}, std::nullopt, 0, 0},
      {"first start is generation 1", {{Op::Set, 6600}}, 1, 6600, 1},
      {"own generation clears", {{Op::Set, 6600}, {Op::ClearIf, 1}}, std::nullopt, 0, 1},
      {"other generation leaves it", {{Op::Set, 6603}, {Op::ClearIf, 2}}, 1, 6603, 1},
      {"generation 0 leaves it", {{Op::Set, 6600}, {Op::ClearIf, 0}}, 1, 6600, 1},
      {"clear empties", {{Op::Set, 6600}, {Op::Clear}}, std::nullopt, 0, 1},
      {"clear on empty", {{Op::Clear}}, std::nullopt, 0, 0},
      {"clear-if on empty", {{Op::ClearIf, 0}, {Op::ClearIf, 1}}, std::nullopt, 0, 0},
      {"counter survives a clear", {{Op::Set, 6600}, {Op::Clear}, {Op::Set, 6601}}, 2, 6601, 2},
      {"stale task after restart", {{Op::Set, 6600}, {Op::Set, 6609}, {Op::ClearIf, 1}}, 2, 6609, 2},
      {"latest task clears after restart", {{Op::Set, 6600}, {Op::Set, 6609}, {Op::ClearIf, 2}}, std::nullopt, 0, 2},
  };
  for (const auto& c : cases) {
    ServerControl control;
    uint64_t last_set = 0;
    for (const auto& op : c.ops) {
      switch (op.kind) {
        case Op::Set:
          // The port doubles as the tag, so the checks below can rebuild the expected capability
          // strings from c.port alone.
          last_set = control.set_running(caps(std::to_string(op.arg)), static_cast<uint16_t>(op.arg));
          EXPECT_EQ(last_set, control.next_generation()) << c.name << ": set_running returns the new count";
          break;
        case Op::Clear: control.clear(); break;
        case Op::ClearIf: control.clear_if_generation(op.arg); break;
      }
    }
    EXPECT_EQ(control.next_generation(), c.next_generation) << c.name;
    EXPECT_EQ(control.is_running(), c.running_generation.has_value()) << c.name;
    auto running = control.running();
    // Ends the test on a mismatch, as the lines below dereference both optionals.
    ASSERT_EQ(running.has_value(), c.running_generation.has_value()) << c.name;
    if (!running) continue;
    EXPECT_EQ(running->generation, *c.running_generation) << c.name;
    EXPECT_EQ(running->port, c.port) << c.name;
    EXPECT_EQ(running->capabilities.control_capability, "control-" + std::to_string(c.port)) << c.name;
    EXPECT_EQ(running->capabilities.media_capability, "media-" + std::to_string(c.port)) << c.name;
    EXPECT_EQ(running->capabilities.desktop_sse_capability, "desktop-" + std::to_string(c.port)) << c.name;
  }
}

TEST(ServerControl, ConcurrentStartsGetDistinctGenerationsAndTheLatestIsHeld) {
  ServerControl control;
  constexpr int kThreads = 8, kEach = 200;
  // Sized up front, so a thread appends to its own inner vector while the outer one stays put; no
  // lock is needed.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        got[t].push_back(control.set_running(caps("x"), 6600));
      }
    });
  // Readers meanwhile only ever see a whole record whose generation the counter reached.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto r = control.running();
      if (r && (r->generation > control.next_generation() || r->port != 6600 ||
                r->capabilities.media_capability != "media-x"))
        ++torn;
    }
  });
  // Writers are joined before stop is set, so the reader is not told to end while starts are still
  // going on.
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  std::set<uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // 8 threads times 200 starts give 1600 values. With 1600 distinct ones, the lowest 1 and the
  // highest 1600, there is no room for a gap or a repeat.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(kThreads * kEach));
  ASSERT_TRUE(control.running());
  EXPECT_EQ(control.running()->generation, control.next_generation())
      << "the stored generation is always the latest value of the counter";
}

TEST(ServerControl, ShutdownIsTakenOnceAndFiresOnce) {
  ServerControl control;
  EXPECT_EQ(control.take_shutdown(), nullptr) << "empty at creation";

  int first_fired = 0, second_fired = 0;
  control.store_shutdown(std::make_shared<ShutdownSender>([&] { ++first_fired; }));
  control.store_shutdown(std::make_shared<ShutdownSender>([&] { ++second_fired; }));  // replaces
  auto sender = control.take_shutdown();
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(control.take_shutdown(), nullptr) << "taking leaves the member empty";
  sender->fire();
  // The second call must have no effect: the count below stays at 1.
  sender->fire();
  EXPECT_EQ(second_fired, 1);
  EXPECT_EQ(first_fired, 0) << "a replaced sender is not fired";
}

}  // namespace
}  // namespace vm
