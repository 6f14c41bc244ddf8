// Casting onto the receivers people own: velmarin-testd in one network namespace, the
// real renderer in the other (gmediarender, rygel's playbin renderer, Kodi as a DLNA
// renderer and as an AirPlay receiver), driven over the LAN API as the phone drives it.
// Each receiver kind runs one table of cases on one renderer started for the table; the
// renderer itself is asked where it plays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "cast/discovery_peers.h"
#include "cast/lan_rig.h"
#include "core/text.h"
#include "media/clips.h"
#include "support/netns.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kTvAddr = "10.231.0.2";
constexpr const char* kKodiBin = "/usr/lib/x86_64-linux-gnu/kodi/kodi.bin";
// Longer than a start at the resume point plus the cases' playing time.
constexpr double kFilmSecs = 360;
constexpr double kResumeSecs = 300;

// What the renderer itself says, whatever protocol it is asked in.
struct TvView {
  std::function<double()> position;      // seconds; < 0 when it gives none
  std::function<std::string()> state;    // "PLAYING", "PAUSED", "STOPPED", or what it said
  std::function<std::string()> item;     // the URL (or file) it plays
  std::function<void()> stop;            // as its own remote would
};

// Another sender (or the TV's own menu) starts a title: the URL of one of ours served to
// everyone, and the same file's path on the disk the TV shares with the test.
struct OtherSender {
  const char* name;
  std::function<std::string(const std::string& url, const std::string& path)> play;  // error text
};

// The namespaces, the library (a long film, another, one no TV can decode), the daemon
// in A and its event stream.
struct Rig {
  NetnsPair pair{"tv"};
  std::string place;
  std::optional<Daemon> daemon;
  EventStream events;
  int64_t film = 0, other = 0, broken = 0;

  std::string start() {
    if (!pair.error().empty()) return pair.error();
    place = make_temp_dir("place");
    const std::string long_clip = clip({"receivers.mp4", "libx264", "aac", false, kFilmSecs, "160x90"});
    fs::copy_file(long_clip, place + "/Film.mp4");
    fs::copy_file(long_clip, place + "/Other.mp4");
    // An MP4 name over bytes that are no video at all.
    std::string noise(2 << 20, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(place + "/Broken.mp4", noise);
    daemon = start_daemon(pair.a(), place);
    if (!daemon) return "velmarin-testd did not start";
    events = open_events(*daemon);
    auto movies = json::parse(daemon->api("GET", "/api/movies").body, nullptr, false);
    if (!movies.is_array()) return "no movie list";
    for (const auto& m : movies) {
      const std::string path = m.value("relativePath", "");
      int64_t& slot = path.ends_with("Film.mp4") ? film : path.ends_with("Other.mp4") ? other : broken;
      slot = m.value("id", int64_t{0});
    }
    if (film == 0 || other == 0 || broken == 0) return "library: " + movies.dump();
    return "";
  }

  std::string media_url(const std::string& file) const {
    return std::string("http://10.231.0.1:") + std::to_string(daemon->port) + "/cast-media/" + daemon->media + place +
           "/" + file;
  }
  // The id of the first device discovery found that `match` accepts; "" when none.
  std::string find_device(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit = 60s) const {
    std::string id;
    wait_until(
        [&] {
          auto devices = json::parse(daemon->api("GET", "/api/devices").body, nullptr, false);
          if (devices.is_array())
            for (const auto& d : devices)
              if (match(d)) id = d.value("id", "");
          return !id.empty();
        },
        limit, 500ms);
    return id;
  }
  void set_resume(int64_t movie, double secs) const {
    const Reply r = daemon->api("POST", "/api/progress",
                                json{{"movieId", movie}, {"positionSecs", secs}}.dump());
    EXPECT_EQ(r.status, 204) << r.body;
  }
  double resume(int64_t movie) const {
    auto m = json::parse(daemon->api("GET", "/api/movie/" + std::to_string(movie)).body, nullptr, false);
    if (!m.is_object() || !m["progress"].is_array()) return -1.0;
    for (const auto& row : m["progress"])
      if (row.value("episode", -1) == 0) return row.value("positionSecs", -1.0);
    return 0.0;
  }
  json cast_state() const { return json::parse(daemon->api("GET", "/api/cast/state").body, nullptr, false); }
  Reply play(const std::string& device, int64_t movie) const {
    return daemon->api("POST", "/api/cast/play", json{{"deviceId", device}, {"movieId", movie}}.dump());
  }
  Reply control(const std::string& what, const std::string& device) const {
    return daemon->api("POST", "/api/cast/" + what, json{{"deviceId", device}}.dump());
  }
  // The text of the first cast event since the last mark that ends a session with an
  // error, "" when none.
  std::string load_error() const {
    const auto casts = events.casts();
    for (size_t i = mark; i < casts.size(); ++i)
      if (casts[i].contains("error") && casts[i]["error"].is_string()) return casts[i]["error"];
    return "";
  }
  void mark_events() { mark = events.casts().size(); }
  size_t mark = 0;
};

struct Table {
  Rig& rig;
  TvView tv;
  std::string device;
  std::vector<OtherSender> others;
};

bool is_ours(const json& state, int64_t movie) { return state.is_object() && state["movieId"] == movie; }

// Back to a TV that plays nothing and a session that holds no title.
void reset(Table& t) {
  const json s = t.rig.cast_state();
  if (s.is_object() && !s["movieId"].is_null()) (void)t.rig.control("stop", t.device);
  t.tv.stop();
  EXPECT_TRUE(wait_until([&] { return t.tv.state() == "STOPPED"; }, 15s, 200ms)) << t.tv.state();
  t.rig.mark_events();
}

// The title with a resume point of 300 plays from there, and the resume point never falls
// below it while the TV gets there.
void starts_at_the_resume_point(Table& t) {
  t.rig.set_resume(t.rig.film, kResumeSecs);
  const Reply played = t.rig.play(t.device, t.rig.film);
  ASSERT_EQ(played.status, 200) << played.body;
  const auto began = Clock::now();
  double lowest = kResumeSecs;
  const auto watch_until = [&](std::chrono::seconds limit) {
    while (Clock::now() - began < limit) {
      lowest = std::min(lowest, t.rig.resume(t.rig.film));
      std::this_thread::sleep_for(400ms);
    }
  };
  watch_until(10s);
  const double at = t.tv.position();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_GE(at, kResumeSecs - 10) << t.tv.state();
  // Playing from the resume point since the answer; a receiver may land a little past it
  // (the next keyframe, or a start fraction rounded up).
  EXPECT_LE(at, kResumeSecs + elapsed + 3.0) << t.tv.state();
  // A TV that never got there keeps the resume point also past the start wait (20 s).
  if (at < kResumeSecs) watch_until(25s);
  EXPECT_GE(lowest, kResumeSecs) << "the TV plays at " << t.tv.position();
  EXPECT_TRUE(is_ours(t.rig.cast_state(), t.rig.film)) << t.rig.cast_state().dump();
}

// A cast onto a TV that plays another title becomes our session and stays ours.
void takes_over_another_title(Table& t, const OtherSender& sender) {
  SCOPED_TRACE(sender.name);
  t.rig.set_resume(t.rig.film, 0);
  ASSERT_EQ(sender.play(t.rig.media_url("Other.mp4"), t.rig.place + "/Other.mp4"), "");
  ASSERT_TRUE(wait_until([&] { return t.tv.state() == "PLAYING" && t.tv.position() >= 2.0; }, 30s, 250ms))
      << t.tv.state() << " " << t.tv.position();
  const Reply played = t.rig.play(t.device, t.rig.film);
  ASSERT_EQ(played.status, 200) << played.body;
  const auto began = Clock::now();
  json lost;
  while (Clock::now() - began < 10s && lost.is_null()) {
    const json s = t.rig.cast_state();
    if (!is_ours(s, t.rig.film)) lost = s;
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_TRUE(lost.is_null()) << "the session ended: " << lost.dump();
  EXPECT_NE(t.tv.item().find("Film.mp4"), std::string::npos) << t.tv.item();
  const double p0 = t.tv.position();
  std::this_thread::sleep_for(2s);
  EXPECT_GT(t.tv.position(), p0) << t.tv.state();
  EXPECT_EQ(t.rig.load_error(), "");
}

// A file the TV cannot decode, cast while it plays another of our titles: the session
// ends with the notice, and no resume point moves.
void undecodable_keeps_every_resume_point(Table& t) {
  t.rig.set_resume(t.rig.film, 123);
  t.rig.set_resume(t.rig.other, 0);
  t.rig.set_resume(t.rig.broken, 600);
  ASSERT_EQ(t.rig.play(t.device, t.rig.other).status, 200);
  ASSERT_TRUE(wait_until([&] { return t.tv.position() >= 3.0; }, 30s, 250ms)) << t.tv.state();
  const double other_before = t.rig.resume(t.rig.other);
  const Reply played = t.rig.play(t.device, t.rig.broken);
  if (played.status == 200) {
    // The start wait runs from the renderer's last sign of life: allow it twice over.
    EXPECT_TRUE(wait_until([&] { return !t.rig.load_error().empty(); }, 60s, 500ms))
        << "TV: " << t.tv.state() << " " << t.tv.position() << " " << t.tv.item() << "; session "
        << t.rig.cast_state().dump();
    EXPECT_TRUE(t.rig.load_error().ends_with(" could not play this title")) << t.rig.load_error();
    EXPECT_TRUE(t.rig.cast_state()["movieId"].is_null()) << t.rig.cast_state().dump();
  } else {
    // Refused at the load: the answer says so and the session stays the other title's.
    EXPECT_EQ(played.status, 502) << played.body;
  }
  EXPECT_EQ(t.rig.resume(t.rig.broken), 600.0);
  EXPECT_EQ(t.rig.resume(t.rig.film), 123.0);
  const double other_after = t.rig.resume(t.rig.other);
  // What the other title had reached by the switch, at most one poll later.
  EXPECT_GE(other_after, other_before);
  EXPECT_LE(other_after, other_before + 8.0);
}

// Pause, a while, then Resume: playback goes on from the paused point.
void resumes_from_the_paused_point(Table& t) {
  t.rig.set_resume(t.rig.film, 0);
  ASSERT_EQ(t.rig.play(t.device, t.rig.film).status, 200);
  ASSERT_TRUE(wait_until([&] { return t.tv.state() == "PLAYING" && t.tv.position() >= 4.0; }, 30s, 250ms))
      << t.tv.state() << " " << t.tv.position();
  const Reply paused = t.rig.control("pause", t.device);
  ASSERT_EQ(paused.status, 200) << paused.body;
  ASSERT_TRUE(wait_until([&] { return t.tv.state() == "PAUSED"; }, 10s, 200ms)) << t.tv.state();
  std::this_thread::sleep_for(3s);
  const double at = t.tv.position();
  const Reply resumed = t.rig.play(t.device, t.rig.film);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_TRUE(wait_until([&] { return t.tv.state() == "PLAYING" && t.tv.position() > at + 0.5; }, 15s, 250ms))
      << t.tv.state() << " " << t.tv.position();
  const double now = t.tv.position();
  EXPECT_GE(now, at - 1.5);
  EXPECT_LE(now, at + 15.0);
  // Within one poll of a playing session (5 s), not the 20 s of a paused one.
  json s = t.rig.cast_state();
  EXPECT_TRUE(wait_until([&] { return (s = t.rig.cast_state())["playing"] == true; }, 6s, 250ms)) << s.dump();
  EXPECT_TRUE(is_ours(s, t.rig.film)) << s.dump();
  EXPECT_GE(t.rig.resume(t.rig.film), at - 1.5);
}

void run_table(Table& t) {
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Case> cases{{"starts at the resume point", [&] { starts_at_the_resume_point(t); }}};
  for (const auto& sender : t.others)
    cases.push_back({std::string("takes over ") + sender.name, [&] { takes_over_another_title(t, sender); }});
  cases.push_back({"an undecodable file keeps every resume point", [&] { undecodable_keeps_every_resume_point(t); }});
  cases.push_back({"resumes from the paused point", [&] { resumes_from_the_paused_point(t); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = Clock::now();
    reset(t);
    c.run();
    std::printf("[ case ] %s: %.1f s\n", c.name.c_str(), std::chrono::duration<double>(Clock::now() - began).count());
  }
  reset(t);
}

// A DLNA renderer asked over its AVTransport.
TvView dlna_view(const RendererView& view) {
  return TvView{
      .position = [view] { return view.position(); },
      .state =
          [view] {
            const std::string s = view.state();
            return s == "PAUSED_PLAYBACK" ? "PAUSED" : s == "NO_MEDIA_PRESENT" ? "STOPPED" : s;
          },
      .item = [view] { return view.track_uri(); },
      .stop = [view] { (void)view.soap("Stop"); },
  };
}

// Another control point loads a URL onto the DLNA renderer.
OtherSender dlna_sender(const RendererView& view) {
  return {"another DLNA sender's title", [view](const std::string& url, const std::string&) -> std::string {
            const std::string set = view.soap("SetAVTransportURI", "<CurrentURI>" + url +
                                                                       "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
            if (set.find("SetAVTransportURIResponse") == std::string::npos) return "SetAVTransportURI: " + set;
            const std::string play = view.soap("Play", "<Speed>1</Speed>");
            if (play.find("PlayResponse") == std::string::npos) return "Play: " + play;
            return "";
          }};
}

std::string dlna_missing(const char* program) {
  if (!have_root()) return "needs root";
  for (const char* p : {program, "ffmpeg", "curl"})
    if (!have_program(p)) return std::string("needs ") + p;
  return "";
}

// Headless GStreamer renderers must not try a display or a sound server.
constexpr const char* kSinkRanks =
    "GST_PLUGIN_FEATURE_RANK=xvimagesink:NONE,ximagesink:NONE,kmssink:NONE,waylandsink:NONE,gtkwaylandsink:NONE,"
    "glimagesink:NONE,fbdevsink:NONE,pulsesink:NONE,alsasink:NONE,jackaudiosink:NONE,openalsink:NONE,"
    "oss4sink:NONE,osssink:NONE";

void run_dlna_table(Rig& rig, const std::string& description_url) {
  const std::string location = description_url;
  std::string device = rig.find_device([&](const json& d) { return d.value("address", "") == location; });
  ASSERT_FALSE(device.empty()) << rig.daemon->api("GET", "/api/devices").body;
  auto view = renderer_view(rig.pair.a(), location);
  ASSERT_TRUE(view);
  Table t{.rig = rig, .tv = dlna_view(*view), .device = device, .others = {dlna_sender(*view)}};
  run_table(t);
}

TEST(RealReceivers, Gmediarender) {
  if (auto why = dlna_missing("gmediarender"); !why.empty()) GTEST_SKIP() << why;
  Rig rig;
  ASSERT_EQ(rig.start(), "");
  Gmediarender tv(rig.pair.b(), "Receivers TV", kTvAddr, 49494, rig.daemon->dir);
  ASSERT_EQ(tv.error(), "");
  ASSERT_TRUE(tv.ready(20s)) << tv.log();
  run_dlna_table(rig, tv.location());
}

TEST(RealReceivers, Rygel) {
  if (auto why = dlna_missing("rygel"); !why.empty()) GTEST_SKIP() << why;
  Rig rig;
  ASSERT_EQ(rig.start(), "");
  const std::string dir = make_temp_dir("rygel");
  write_file(dir + "/rygel.conf",
             "[general]\nipv6=false\nenable-transcoding=false\ninterface=vm0\nport=49500\nlog-level=*:3\n"
             "acl-fallback-policy=true\n[Playbin]\nenabled=true\ntitle=Receivers Rygel\n"
             "audio-sink=fakesink sync=true\nvideo-sink=fakesink sync=true\n"
             "[MediaExport]\nenabled=false\n[Tracker3]\nenabled=false\n[Tracker]\nenabled=false\n"
             "[LMS]\nenabled=false\n[MPRIS]\nenabled=false\n[External]\nenabled=false\n[GstLaunch]\nenabled=false\n");
  auto child = ChildProcess::spawn({"ip", "netns", "exec", rig.pair.b(), "env", kSinkRanks, "HOME=" + dir,
                                    "XDG_CONFIG_HOME=" + dir, "XDG_CACHE_HOME=" + dir + "/cache",
                                    "XDG_DATA_HOME=" + dir + "/data", "rygel", "-c", dir + "/rygel.conf", "-o",
                                    "Playbin:audio-sink:fakesink sync=true", "-o", "Playbin:video-sink:fakesink sync=true"},
                                   {dir + "/rygel.log", {}});
  ASSERT_TRUE(child.ok()) << child.error().chain();
  ChildProcess renderer = std::move(child).value();
  // Its description's path is its own; discovery names it.
  std::string location;
  rig.find_device([&](const json& d) {
    if (d.value("protocol", "") != "dlna") return false;
    location = d.value("address", "");
    return true;
  });
  ASSERT_FALSE(location.empty()) << slurp(dir + "/rygel.log");
  run_dlna_table(rig, location);
  EXPECT_FALSE(renderer.try_wait().has_value()) << slurp(dir + "/rygel.log");
}

// Kodi: one instance for every case of both its tables, under its own Xvfb, in B with a
// private HOME and a private avahi for its AirPlay announcement.
class Kodi {
 public:
  Kodi(const std::string& ns, const std::string& dir) : ns_(ns), dir_(dir) {
    const std::string home = dir + "/home";
    fs::create_directories(home + "/.kodi/userdata");
    // Every service a TV offers, without passwords; the sound goes nowhere.
    write_file(home + "/.kodi/userdata/guisettings.xml", R"(<settings version="2">
    <setting id="services.devicename">Receivers Kodi</setting>
    <setting id="services.upnp">true</setting>
    <setting id="services.upnprenderer">true</setting>
    <setting id="services.upnpannounce">true</setting>
    <setting id="services.upnpserver">false</setting>
    <setting id="services.zeroconf">true</setting>
    <setting id="services.airplay">true</setting>
    <setting id="services.airplayvideosupport">true</setting>
    <setting id="services.useairplaypassword">false</setting>
    <setting id="services.webserver">true</setting>
    <setting id="services.webserverport">8080</setting>
    <setting id="services.webserverauthentication">false</setting>
    <setting id="audiooutput.audiodevice">ALSA:null</setting>
</settings>
)");
    write_file(home + "/.asoundrc", "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    auto child = ChildProcess::spawn(
        {"ip", "netns", "exec", ns, source_dir() + "/scripts/xvfb-run-dbus", "--screen", "640x360x24", "env",
         "HOME=" + home, "LIBGL_ALWAYS_SOFTWARE=1", "ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf", kKodiBin,
         "--standalone", "--windowing=x11", "--audio-backend=alsa"},
        {dir + "/kodi.out", {}});
    if (!child) {
      error_ = child.error().chain();
      return;
    }
    child_ = std::move(child).value();
  }
  ~Kodi() { end(); }
  const std::string& error() const { return error_; }
  std::string log() const { return slurp(dir_ + "/home/.kodi/temp/kodi.log"); }

  // A JSON-RPC call's result; null on any failure.
  json rpc(const std::string& method, const json& params = json::object()) const {
    const Reply r = curl_in(ns_, "POST", std::string("http://") + kTvAddr + ":8080/jsonrpc",
                            {"Content-Type: application/json"},
                            json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("result") ? j["result"] : json();
  }
  // The video player's id, -1 when nothing plays.
  int player() const {
    const json players = rpc("Player.GetActivePlayers");
    if (!players.is_array()) return -1;
    for (const auto& p : players)
      if (p.value("type", "") == "video") return p.value("playerid", -1);
    return -1;
  }
  TvView view() const {
    return TvView{
        .position =
            [this] {
              const int id = player();
              if (id < 0) return -1.0;
              const json t = rpc("Player.GetProperties", {{"playerid", id}, {"properties", {"time"}}})["time"];
              if (!t.is_object()) return -1.0;
              return t.value("hours", 0) * 3600.0 + t.value("minutes", 0) * 60.0 + t.value("seconds", 0) +
                     t.value("milliseconds", 0) / 1000.0;
            },
        .state =
            [this] {
              const int id = player();
              if (id < 0) return std::string("STOPPED");
              const json p = rpc("Player.GetProperties", {{"playerid", id}, {"properties", {"speed"}}});
              if (!p.is_object()) return std::string("?");
              return std::string(p.value("speed", 0) == 0 ? "PAUSED" : "PLAYING");
            },
        .item =
            [this] {
              const int id = player();
              const json item = rpc("Player.GetItem", {{"playerid", id}, {"properties", {"file"}}})["item"];
              return item.is_object() ? item.value("file", "") : "";
            },
        .stop =
            [this] {
              if (const int id = player(); id >= 0) (void)rpc("Player.Stop", {{"playerid", id}});
            },
    };
  }
  // Its own menu opens the file.
  OtherSender own_player() const {
    return {"Kodi's own file", [this](const std::string&, const std::string& path) -> std::string {
              const json r = rpc("Player.Open", {{"item", {{"file", path}}}});
              return r == "OK" ? "" : "Player.Open: " + r.dump();
            }};
  }
  // Another phone's AirPlay cast.
  OtherSender airplay_sender() const {
    return {"another AirPlay sender's video", [this](const std::string& url, const std::string&) -> std::string {
              const Reply r = curl_in(ns_, "POST", std::string("http://") + kTvAddr + ":36667/play",
                                      {"Content-Type: text/parameters", "User-Agent: MediaControl/1.0"},
                                      "Content-Location: " + url + "\nStart-Position: 0\n");
              return r.status == 200 ? "" : "/play: " + std::to_string(r.status) + " " + r.body;
            }};
  }
  // Asks Kodi to quit, then ends whatever of its tree is left (Xvfb and the bus).
  void end() {
    if (child_.pid() <= 0) return;
    (void)rpc("Application.Quit");
    if (!wait_until([&] { return child_.try_wait().has_value(); }, 15s, 100ms)) {
      kill_tree(child_.pid());
      child_.kill_and_wait();
    }
    child_ = ChildProcess();
  }

 private:
  // SIGKILL to every descendant of `pid`, deepest first.
  static void kill_tree(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) {
        kill_tree(child);
        ::kill(child, SIGKILL);
      }
    }
  }

  std::string ns_, dir_, error_;
  ChildProcess child_;
};

TEST(RealReceivers, Kodi) {
  if (auto why = dlna_missing("Xvfb"); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(kKodiBin)) GTEST_SKIP() << "needs kodi";
  for (const char* p : {"avahi-daemon", "dbus-daemon", "unshare", "xauth", "dbus-run-session"})
    if (!have_program(p)) GTEST_SKIP() << "needs " << p;
  Rig rig;
  NetnsPair* pair = &rig.pair;
  ASSERT_EQ(pair->error(), "");
  // Kodi announces AirPlay through avahi; the daemon, started after it, browses there.
  AvahiPeer avahi(pair->b(), make_temp_dir("avahi"));
  ASSERT_EQ(avahi.error(), "");
  ASSERT_EQ(rig.start(), "");
  Kodi kodi(pair->b(), make_temp_dir("kodi"));
  ASSERT_EQ(kodi.error(), "");
  ASSERT_TRUE(wait_until([&] { return kodi.rpc("JSONRPC.Ping") == "pong"; }, 90s, 500ms)) << kodi.log();

  {
    SCOPED_TRACE("DLNA");
    const std::string device = rig.find_device([](const json& d) {
      return d.value("protocol", "") == "dlna" && d.value("address", "").starts_with(std::string("http://") + kTvAddr);
    });
    ASSERT_FALSE(device.empty()) << rig.daemon->api("GET", "/api/devices").body << kodi.log();
    auto view = renderer_view(pair->a(), device.substr(5));
    ASSERT_TRUE(view);
    Table t{.rig = rig, .tv = kodi.view(), .device = device, .others = {dlna_sender(*view), kodi.own_player()}};
    run_table(t);
  }
  {
    SCOPED_TRACE("AirPlay");
    const std::string device = rig.find_device([](const json& d) {
      return d.value("protocol", "") == "airplay" && d.value("address", "").starts_with(kTvAddr);
    });
    ASSERT_FALSE(device.empty()) << rig.daemon->api("GET", "/api/devices").body << kodi.log();
    Table t{.rig = rig, .tv = kodi.view(), .device = device, .others = {kodi.airplay_sender(), kodi.own_player()}};
    run_table(t);
  }
}

}  // namespace
}  // namespace vm::test
