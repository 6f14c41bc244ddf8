#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <mutex>
#include <stdexcept>

#include "core/json_read.h"
#include "core/subprocess.h"
#include "harness.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::commands::test {
namespace {

// Everything the page and the LAN would see, in the order it happened.
struct Timeline {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

struct RefreshHarness : Harness {
  RefreshHarness() : receiver(ctx.bus->subscribe()) {
    // The emit hook and the wake-up hook both drain the bus first, so a bus message shows
    // up in the timeline at the latest step it could have been published.
    app->on_emit = [this](std::string_view event, std::string_view payload) {
      if (event == "library:scan-progress" && throw_in_scan) throw std::runtime_error("walker blew up");
      drain_bus();
      if (event == "library:refresh") timeline.add("event " + std::string(payload));
    };
    ctx.wake_cover_worker = [this](const AppHandlePtr& handle) {
      drain_bus();
      timeline.add(handle == app ? "wake" : "wake with another handle");
      return cover_worker_reachable.load();
    };
  }
  void drain_bus() {
    for (;;) {
      BusMessage m = receiver.try_receive();
      if (m.kind != BusMessage::Kind::Text) return;
      timeline.add("sse " + *m.text);
    }
  }
  std::string add_place(const std::string& path) {
    return show(call("add_place", json::Writer().begin_object().member("path", path).end_object().take()));
  }
  std::vector<std::string> refresh() {
    Answer a = call("refresh_library");
    drain_bus();
    timeline.add(show(a));
    auto out = timeline.get();
    std::lock_guard lock(timeline.mutex);
    timeline.entries.clear();
    return out;
  }

  SseBus::Receiver receiver;
  Timeline timeline;
  std::atomic<bool> cover_worker_reachable{true};
  std::atomic<bool> throw_in_scan{false};
};

std::vector<int64_t> movie_ids(Harness& h) {
  return with_catalog(h.ctx.db, [](db::Connection& c) {
    auto st = c.prepare("SELECT id FROM movie ORDER BY id");
    std::vector<int64_t> ids;
    while (st.ok() && *st->step()) ids.push_back(*st->get_i64(0));
    return ids;
  });
}

std::string ids_json(const std::vector<int64_t>& ids) {
  json::Writer w;
  w.begin_array();
  for (auto id : ids) w.value(id);
  w.end_array();
  return w.take();
}

std::string summary(const std::string& added, const std::string& removed, const std::string& updated) {
  return "\"added\":" + added + ",\"removed\":" + removed + ",\"updated\":" + updated;
}

std::vector<std::string> announced(const std::string& members) {
  return {"event {" + members + "}", "sse {\"type\":\"refresh\"," + members + "}", "wake", resolved("{" + members + "}")};
}

TEST(RefreshCommand, AnnouncesInOrderWithTheSameIds) {
  RefreshHarness h;
  // an empty library is still announced
  EXPECT_EQ(h.refresh(), announced(summary("[]", "[]", "[]")));

  const std::string root = vm::test::make_temp_dir("Movies");
  for (const char* f : {"/Alpha.mkv", "/Beta.mp4", "/notes.txt", "/Show/Show 01.mkv", "/Show/Show 02.mkv"})
    vm::test::write_file(root + f, "x");
  ASSERT_EQ(h.add_place(root), resolved("1"));

  auto first = h.refresh();
  auto ids = movie_ids(h);
  ASSERT_EQ(ids.size(), 3u) << "two films and one series";
  // scan progress comes first, then the four announcements
  EXPECT_EQ(first, announced(summary(ids_json(ids), "[]", "[]")));
  EXPECT_FALSE(h.app->events_named("library:scan-progress").empty());
  auto progress_then_refresh = h.app->events();
  EXPECT_EQ(progress_then_refresh.back().name, "library:refresh");

  // nothing changed on disk
  EXPECT_EQ(h.refresh(), announced(summary("[]", "[]", "[]")));

  std::filesystem::remove(root + "/Beta.mp4");
  EXPECT_EQ(h.refresh(), announced(summary("[]", "[" + std::to_string(ids[1]) + "]", "[]")));
}

TEST(RefreshCommand, FailuresStopTheAnnouncements) {
  RefreshHarness h;
  const std::string root = vm::test::make_temp_dir("Movies");
  vm::test::write_file(root + "/Alpha.mkv", "x");
  ASSERT_EQ(h.add_place(root), resolved("1"));

  // the cover worker cannot be reached: the line goes to stderr, the call still answers
  h.cover_worker_reachable = false;
  testing::internal::CaptureStderr();
  auto unreachable = h.refresh();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(unreachable.size(), 4u);
  EXPECT_EQ(unreachable.back().substr(0, 3), "ok ");
  EXPECT_NE(err.find("cover backfill scheduler is unavailable\n"), std::string::npos) << err;

  // the window event cannot be emitted: rejected with the shell's text, no message, no
  // wake-up, but the catalog keeps what the scan wrote
  h.cover_worker_reachable = true;
  vm::test::write_file(root + "/Beta.mkv", "x");
  h.app->fail_emits = true;
  auto emit_failed = h.refresh();
  auto ids = movie_ids(h);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(emit_failed, (std::vector<std::string>{"event {" + summary(ids_json({ids[1]}), "[]", "[]") + "}",
                                                   rejected("\"emit refused\"")}));
  h.app->fail_emits = false;
  EXPECT_EQ(h.refresh(), announced(summary("[]", "[]", "[]"))) << "the next refresh answers only what changed since";

  // an exception inside the scan job: rejected with its text, nothing announced
  h.throw_in_scan = true;
  vm::test::write_file(root + "/Gamma.mkv", "x");
  auto thrown = h.refresh();
  ASSERT_EQ(thrown.size(), 1u) << thrown.front();
  EXPECT_EQ(thrown[0].substr(0, 5), "err \"");
  EXPECT_NE(thrown[0].find("walker blew up"), std::string::npos) << thrown[0];
  h.throw_in_scan = false;

  // the scan fails: its text, and nothing announced
  ASSERT_TRUE(
      with_catalog(h.ctx.db, [](db::Connection& c) { return c.exec("DROP TABLE progress; DROP TABLE movie"); }).ok());
  auto scan_failed = h.refresh();
  ASSERT_EQ(scan_failed.size(), 1u) << scan_failed.front();
  EXPECT_EQ(scan_failed[0].substr(0, 5), "err \"");
  EXPECT_NE(scan_failed[0].find("movie"), std::string::npos) << scan_failed[0];
}

// Without an injected wake-up the process's cover worker is started and woken: its
// announcement of the new cover follows the refresh.
TEST(RefreshCommand, WakesTheCoverWorker) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  VM_REQUIRE_PROGRAM("ffprobe");
  Harness h;
  std::filesystem::create_directories(h.data_dir + "/cover");
  const std::string root = vm::test::make_temp_dir("Movies");
  auto made = run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10", "-t", "1",
                           "-c:v", "libx264", "-pix_fmt", "yuv420p", root + "/Clip.mp4"});
  ASSERT_TRUE(made.ok() && made->success());
  ASSERT_EQ(show(h.call("add_place", json::Writer().begin_object().member("path", root).end_object().take())),
            resolved("1"));
  Answer a = h.call("refresh_library");
  ASSERT_EQ(a.kind, Answer::Kind::Resolved) << a.json;
  auto ids = movie_ids(h);
  ASSERT_EQ(ids.size(), 1u);
  const std::string covered = "{" + summary("[]", "[]", ids_json(ids)) + "}";
  const bool announced = vm::test::wait_until(
      [&] {
        for (const auto& e : h.app->events_named("library:refresh"))
          if (e.payload == covered) return true;
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  EXPECT_TRUE(announced) << "no announcement of the cover within 30 s";
}

}  // namespace
}  // namespace vm::commands::test
