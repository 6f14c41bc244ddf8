// The exit event with real HLS sessions running: no ffmpeg is left, the HLS root is
// gone, the LAN server's stop fires once and the control record is empty.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cast/hub.h"
#include "core/subprocess.h"
#include "gui_session.h"
#include "main/app_main.h"
#include "media/hls_sessions.h"
#include "media/tools.h"
#include "support/test_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Our children named ffmpeg, from the process table.
std::vector<int> ffmpeg_children() {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && comm.find("ffmpeg") != std::string::npos && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

TEST(ExitEvent, StopsEveryHlsSessionAndTheServer) {
  VM_REQUIRE_GUI();
  VM_REQUIRE_PROGRAM("ffmpeg");
  std::string dir = test::make_temp_dir("clips");
  // Cheap to make, long to transcode: the two sessions' ffmpeg still run at exit. Small
  // frames, so that the first segment comes within the playlist wait on a loaded machine.
  std::string clip = dir + "/clip.mkv";
  Result<RunOutput> made = run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                        "testsrc2=size=320x180:rate=25:duration=300", "-c:v", "mpeg4", "-q:v", "8", clip},
                                       {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->output : made.error().outer());

  for (double start : {0.0, 15.0}) {
    Result<HlsStart, HlsError> s = start_hls_session({clip, ffmpeg_path(), 1, start, true});
    ASSERT_TRUE(s.ok()) << start << " " << s.error().text();
  }
  ASSERT_EQ(hls_sessions().session_ids().size(), 2u);
  ASSERT_FALSE(ffmpeg_children().empty()) << "the sessions ended on their own";
  ASSERT_TRUE(fs::exists(hls_root_dir()));

  AppServices& services = app_services();
  AppState st{.db = nullptr, .bus = SseBus(), .control = std::make_shared<ServerControl>(), .hub = std::make_shared<CastHub>()};
  st.control->set_running({.control_capability = "c", .media_capability = "m", .desktop_sse_capability = "d"}, 6600);
  int fired = 0;
  st.control->store_shutdown(std::make_shared<ShutdownSender>([&] { ++fired; }));
  services.state = st;

  shell::Builder b;
  Result<std::unique_ptr<shell::Shell>> app = b.build(shell::generated_context(shell::PageAssets({}, {}, {})).value(), {"velmarin"});
  ASSERT_TRUE(app.ok()) << app.error().chain();
  shell::RunEvent exit;
  exit.kind = shell::RunEvent::Kind::Exit;
  exit.exit_code = 0;
  // The shell is never destroyed in a run; kept reachable for the leak check.
  static shell::Shell* shell = app->release();
  on_run_event(*shell, exit);

  EXPECT_TRUE(ffmpeg_children().empty());
  EXPECT_TRUE(hls_sessions().session_ids().empty());
  EXPECT_FALSE(fs::exists(hls_root_dir()));
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(st.control->is_running());
  EXPECT_EQ(st.control->take_shutdown(), nullptr);
}

}  // namespace
}  // namespace vm
