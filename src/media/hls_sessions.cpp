#include "media/hls_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "media/hls_command.h"
#include "core/private_dir.h"
#include "media/probe.h"
#include "media/tools.h"

namespace vm {

namespace fs = std::filesystem;

struct HlsManager::State {
  explicit State(HlsConfig c) : config(std::move(c)) {}

  const HlsConfig config;

  mutable std::mutex mutex;  // the table; held for one operation, never with the db lock
  HlsSessionTable table;
  bool closed = false;  // under `mutex`
  std::atomic<bool> closing{false};

  std::atomic<uint64_t> counter{0};
  std::once_flag encoder_once;
  std::string encoder;

  std::atomic<bool> janitor_started{false};
  std::thread janitor;
  std::mutex janitor_mutex;
  std::condition_variable janitor_cv;
  bool janitor_stop = false;

  std::string root() const { return config.root.empty() ? hls_root_dir() : config.root; }
};

namespace {

// A session directory holds thousands of segments and no subdirectory of ours: each is
// unlinked by name in the open directory, with no allocation per entry (anything else
// found there goes through remove_all).
void remove_tree(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      bool others = false;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (::unlinkat(fd, e->d_name, 0) != 0) others = true;
      }
      ::closedir(d);
      if (!others && ::rmdir(dir.c_str()) == 0) return;
    } else {
      ::close(fd);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return to_text(wait.count() / 1000);
  return to_fixed(static_cast<double>(wait.count()) / 1000.0, 3);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Path components, ignoring doubled and trailing separators and "." entries.
std::vector<std::string_view> components(std::string_view p, bool& rooted) {
  rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && !(c == "." && (!out.empty() || rooted))) out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Waits until dir/master.m3u8 exists, checking every `poll` and, through inotify, as
// soon as anything is created in the directory: a remux's first segment is ready in
// well under one poll period, and the caller is waiting for it.
bool wait_for_playlist(const std::string& dir, std::chrono::milliseconds limit, std::chrono::milliseconds poll_every,
                       const std::atomic<bool>& closing) {
  const std::string playlist = dir + "/" + std::string(kHlsPlaylistName);
  const auto deadline = HlsClock::now() + limit;
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0 && ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(watch);
    watch = -1;
  }
  bool found = false;
  for (;;) {
    const auto now = HlsClock::now();
    if (now >= deadline || closing.load()) break;
    if (file_exists(playlist)) {
      found = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    auto wait = std::min(poll_every, left);
    if (watch < 0) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      alignas(inotify_event) char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  if (watch >= 0) ::close(watch);
  return found;
}

// The janitor's look: every expired session leaves the table under the lock, and is
// stopped after the lock is released.
void janitor_pass(HlsManager::State& s) {
  std::vector<HlsSession> removed;
  {
    std::lock_guard lock(s.mutex);
    const auto now = HlsClock::now();
    std::vector<std::string> expired;
    for (const auto& [id, session] : s.table)
      if (session_expired(session, now, s.config.idle_limit, s.config.size_limit)) expired.push_back(id);
    for (const auto& id : expired) {
      auto it = s.table.find(id);
      if (it == s.table.end()) continue;
      removed.push_back(std::move(it->second));
      s.table.erase(it);
    }
  }
  for (auto& session : removed) stop_session(std::move(session));
}

void run_janitor(HlsManager::State& s) {
  std::unique_lock lock(s.janitor_mutex);
  for (;;) {
    if (s.janitor_cv.wait_for(lock, s.config.janitor_period, [&] { return s.janitor_stop; })) return;
    lock.unlock();
    try {
      janitor_pass(s);
    } catch (...) {
      // A failed look (out of memory) must not end the thread; the next one retries.
    }
    lock.lock();
  }
}

void start_janitor(HlsManager::State& s) {
  if (s.janitor_started.exchange(true)) return;
  try {
    s.janitor = std::thread([&s] { run_janitor(s); });
  } catch (...) {
    // No janitor this run: sessions then end only by eviction, timeout or exit.
  }
}

}  // namespace

HlsManager::HlsManager(HlsConfig config) : state_(std::make_shared<State>(std::move(config))) {}

HlsManager::~HlsManager() {
  {
    std::lock_guard lock(state_->janitor_mutex);
    state_->janitor_stop = true;
  }
  state_->janitor_cv.notify_all();
  if (state_->janitor.joinable()) state_->janitor.join();
  std::vector<HlsSession> sessions;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& [id, session] : state_->table) sessions.push_back(std::move(session));
    state_->table.clear();
  }
  for (auto& session : sessions) stop_session(std::move(session));
}

std::string HlsManager::root() const { return state_->root(); }

std::vector<std::string> HlsManager::session_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const auto& [id, session] : state_->table) ids.push_back(id);
  return ids;
}

Result<HlsStart, HlsError> HlsManager::start(HlsRequest request) {
  State& s = *state_;
  HlsCommand cmd;
  cmd.ffmpeg = request.ffmpeg;
  cmd.source = request.source;
  cmd.start_secs = request.start_secs;
  cmd.transcode = request.transcode;
  cmd.render_node = s.config.render_node;
  // A start that reuses a live session answers at once, before any probe.
  using Answer = Result<HlsStart, HlsError>;
  auto reuse_locked = [&]() -> std::optional<Answer> {
    if (s.closed) return Answer(fail(HlsError::spawn("HLS sessions are shut down")));
    if (const std::string* reuse = find_reusable(s.table, request)) {
      s.table.at(*reuse).last_used = HlsClock::now();
      return Answer(HlsStart{*reuse, playlist_url(*reuse)});
    }
    return std::nullopt;
  };
  {
    std::lock_guard lock(s.mutex);
    if (auto answer = reuse_locked()) return std::move(*answer);
  }

  if (request.transcode) {
    std::call_once(s.encoder_once, [&] {
      s.encoder = choose_encoder(probe_encoders(request.ffmpeg), render_node_opens(s.config.render_node));
    });
    cmd.encoder = s.encoder;
  } else if (is_mpegts_source(request.source)) {
    // AAC in MPEG-TS is ADTS framed and the fMP4 muxer refuses it unconverted, while the
    // converting filter refuses any other codec: ask which one it is.
    auto probe = probe_media(s.config.ffprobe.empty() ? ffprobe_path() : s.config.ffprobe, request.source);
    cmd.adts_audio = probe && probe->audio_codec == "aac";
  }

  // The table lock guards the table only: stopping a victim (kill, reap, removing a
  // folder of thousands of segments) and spawning ffmpeg run after it is released, or
  // every segment request of the other session would wait for them. The new session
  // holds its place in the table from the start, without a child yet, so that the
  // table's bound, reuse and eviction rules see it as they would a running one.
  std::string id;
  std::string dir;
  std::optional<HlsSession> evicted;
  std::optional<HlsError> refused;
  {
    std::lock_guard lock(s.mutex);
    // Another start may have made a matching session while this one probed.
    if (auto answer = reuse_locked()) return std::move(*answer);

    if (s.table.size() >= kMaxHlsSessions) {
      auto victim = choose_victim(s.table, request, HlsClock::now(), s.config.unused_limit);
      if (!victim) return fail(HlsError::busy());
      auto it = s.table.find(*victim);
      evicted = std::move(it->second);
      s.table.erase(it);
    }

    const uint64_t n = s.counter.fetch_add(1);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count();
    if (nanos < 0) nanos = 0;
    id = to_text(request.movie_id) + "-" + to_text(nanos) + "-" + to_text_u(n);

    const std::string root = s.root();
    std::error_code ec;
    fs::path parent = fs::path(root).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    fs::path canonical;
    if (auto made = ensure_private_dir(root); !made) {
      refused = HlsError::spawn(made.error().chain());
    } else if (dir = root + "/" + id; !(made = ensure_private_dir(dir))) {
      refused = HlsError::spawn(made.error().chain());
    } else if (canonical = fs::canonical(dir, ec); ec) {
      remove_tree(dir);
      refused = HlsError::spawn("resolve session directory: " + ec.message());
    } else {
      HlsSession session;
      session.source = request.source;
      session.dir = dir;
      session.canonical_dir = canonical.string();
      session.last_used = HlsClock::now();
      session.movie_id = request.movie_id;
      session.start_secs = request.start_secs;
      session.transcode = request.transcode;
      s.table.emplace(id, std::move(session));
    }
  }
  // The victim goes before its successor starts: both may need the same encoder.
  if (evicted) stop_session(std::move(*evicted));
  if (refused) return fail(std::move(*refused));

  // Takes the new session out of the table again, if it is still there.
  auto withdraw = [&] {
    std::optional<HlsSession> session;
    std::lock_guard lock(s.mutex);
    auto it = s.table.find(id);
    if (it == s.table.end()) return session;
    session = std::move(it->second);
    s.table.erase(it);
    return session;
  };

  cmd.dir = dir;
  const std::string log = dir + "/ffmpeg.log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log_fd >= 0) ::close(log_fd);
  auto child = ChildProcess::spawn(hls_ffmpeg_args(cmd), {.log_path = log_fd >= 0 ? log : std::string()});
  if (!child) {
    std::string message = child.error().chain();
    if (auto tail = ffmpeg_log_tail(dir)) message += ": " + *tail;
    withdraw();
    remove_tree(dir);
    return fail(HlsError::spawn(std::move(message)));
  }

  bool kept = false;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.table.find(id);
    if (it != s.table.end()) {
      kept = true;
      it->second.child = std::move(*child);
      const auto now = HlsClock::now();
      it->second.last_used = now;
      for (auto& [other_id, other] : s.table)
        if (other_id != id && session_matches(other, request)) other.superseded_at = now;
    }
  }
  if (!kept) {
    // Evicted, or every session stopped, while ffmpeg was starting: its folder is gone,
    // so no playlist can come (what a wait for it would have answered, sooner).
    child->kill_and_wait();
    remove_tree(dir);
    if (s.closing.load()) return fail(HlsError::spawn("HLS sessions are shut down"));
    return fail(HlsError::timeout());
  }

  start_janitor(s);

  if (wait_for_playlist(dir, s.config.playlist_wait, s.config.playlist_poll, s.closing))
    return HlsStart{id, playlist_url(id)};

  auto tail = ffmpeg_log_tail(dir);
  if (auto session = withdraw()) stop_session(std::move(*session));
  if (s.closing.load()) return fail(HlsError::spawn("HLS sessions are shut down"));
  if (tail) return fail(HlsError::spawn("no HLS playlist after " + wait_text(s.config.playlist_wait) + "s; ffmpeg said: " + *tail));
  return fail(HlsError::timeout());
}

std::optional<SessionPaths> HlsManager::touch(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->table.find(id);
  if (it == state_->table.end()) return std::nullopt;
  it->second.last_used = HlsClock::now();
  return SessionPaths{it->second.dir, it->second.canonical_dir};
}

void HlsManager::stop_all() {
  std::vector<HlsSession> sessions;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->closing = true;
    for (auto& [id, session] : state_->table) sessions.push_back(std::move(session));
    state_->table.clear();
  }
  for (auto& session : sessions) stop_session(std::move(session));
  (void)remove_hls_root(state_->root());
}

HlsManager& hls_sessions() {
  // Used by detached work until the process ends: never destroyed.
  static HlsManager* manager = new HlsManager();
  return *manager;
}

std::string hls_root_dir() {
  std::string tmp = "/tmp";
  if (const char* env = std::getenv("TMPDIR"); env && *env) tmp = env;
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  if (tmp != "/") tmp += '/';
  return tmp + "velmarin-hls-" + to_text_u(::geteuid());
}

std::string playlist_url(const std::string& session_id) {
  return "/stream/" + session_id + "/" + std::string(kHlsPlaylistName);
}

Result<HlsStart, HlsError> start_hls_session(HlsRequest request) { return hls_sessions().start(std::move(request)); }
std::optional<SessionPaths> touch_session(const std::string& session_id) { return hls_sessions().touch(session_id); }
void stop_all_hls_sessions() { hls_sessions().stop_all(); }

Status remove_hls_root(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail("inspect " + root + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode) && st.st_uid != ::geteuid()) return fail(root + " is owned by another user");
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) return fail("remove " + root + ": " + ec.message());
  return {};
}

void remove_stale_hls_root() {
  auto removed = remove_hls_root(hls_root_dir());
  if (!removed) std::fprintf(stderr, "stale HLS temp root not removed: %s\n", removed.error().outer().c_str());
}

void stop_session(HlsSession session) {
  session.child.kill_and_wait();
  remove_tree(session.dir);
}

std::optional<std::string> ffmpeg_log_tail(const std::string& dir) {
  const std::string path = dir + "/ffmpeg.log";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    const off_t size = st.st_size;
    const off_t from = size > static_cast<off_t>(kLogTailBytes) ? size - static_cast<off_t>(kLogTailBytes) : 0;
    bytes.resize(static_cast<size_t>(size - from));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::string text(trim_space(lossy_utf8(bytes)));
  if (text.empty()) return std::nullopt;
  return text;
}

bool same_path(const std::string& a, const std::string& b) {
  bool ra = false, rb = false;
  auto ca = components(a, ra);
  auto cb = components(b, rb);
  return ra == rb && ca == cb;
}

bool session_matches(const HlsSession& session, const HlsRequest& request) {
  return session.movie_id == request.movie_id && session.transcode == request.transcode &&
         same_path(session.source, request.source);
}

bool is_superseded_idle(const HlsSession& session) {
  return session.superseded_at && session.last_used <= *session.superseded_at;
}

const std::string* find_reusable(const HlsSessionTable& table, const HlsRequest& request) {
  for (const auto& [id, session] : table) {
    if (!session_matches(session, request)) continue;
    // A NaN difference compares false and never reuses.
    if (std::fabs(session.start_secs - request.start_secs) < kReuseWindowSecs) return &id;
  }
  return nullptr;
}

std::optional<std::string> choose_victim(const HlsSessionTable& table, const HlsRequest& request,
                                         HlsClock::time_point now, HlsClock::duration unused_limit) {
  auto oldest = [&](auto&& eligible) -> std::optional<std::string> {
    const std::string* best = nullptr;
    HlsClock::time_point best_used{};
    for (const auto& [id, session] : table) {
      if (!eligible(session)) continue;
      if (!best || session.last_used < best_used) {
        best = &id;
        best_used = session.last_used;
      }
    }
    if (!best) return std::nullopt;
    return *best;
  };
  if (auto v = oldest([&](const HlsSession& s) { return session_matches(s, request); })) return v;
  if (auto v = oldest([](const HlsSession& s) { return is_superseded_idle(s); })) return v;
  // Leaving a title does not end its session: without this, a phone that opens titles one
  // after another is refused the third until the janitor's minute has passed.
  return oldest([&](const HlsSession& s) { return now - s.last_used >= unused_limit; });
}

std::optional<uint64_t> regular_file_bytes(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  uint64_t total = 0;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(d);
  return total;
}

bool session_expired(const HlsSession& session, HlsClock::time_point now, HlsClock::duration idle_limit,
                     uint64_t size_limit) {
  if (now - session.last_used > idle_limit) return true;
  auto bytes = regular_file_bytes(session.dir);
  return bytes && *bytes > size_limit;
}

}  // namespace vm
