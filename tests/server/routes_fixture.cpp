/*
 * Runs a LAN server inside the test process and talks to it over real sockets. The constructor
 * opens a catalog in a new directory, builds the router over the shared state and starts the
 * server coroutine on the fixture's threads; the destructor signals shutdown, waits for that
 * coroutine and joins the threads. Tests can write rows straight to the catalog through the state
 * and then read them back through a route with a request.
 */
#include "server/routes_fixture.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (its header comes with clang only).
extern "C" void __sanitizer_purge_allocator();
#endif

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>

#include "core/random.h"
#include "library/catalog.h"
#include "library/catalog_fixture.h"
#include "server/http/server.h"
#include "server/media_files.h"
#include "server/routes_cast.h"
#include "server/routes_library.h"
#include "support/test_env.h"

namespace vm::test {

namespace asio = boost::asio;

size_t resident_kib() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
  std::ifstream in("/proc/self/status");
  std::string line;
  // For a line such as "VmRSS:   5120 kB", dropping the six characters of the label leaves "
  // 5120 kB"; stoul skips the blanks and stops at the unit, giving 5120. Without such a line the
  // result is 0.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

bool descriptors_for(uint64_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
  // Only the soft limit changes, and it stays raised for the rest of the process.
  rl.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

std::string encode_path(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep isalnum defined and the table index within 0 to 15 for values above 127:
  // byte 0xC3 becomes "%C3", a space "%20".
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

RoutesFixture::RoutesFixture(RoutesFixtureOptions options) {
  data_dir = make_temp_dir("data");
  auto conn = open_catalog(data_dir + "/library.db");
  if (!conn) throw std::runtime_error(conn.error().chain());
  state.db = std::make_shared<Database>(std::move(*conn));
  state.bus = SseBus();
  state.hub = std::make_shared<CastHub>();
  state.control = std::make_shared<ServerControl>();
  state.cover_dir = data_dir + "/cover";
  std::filesystem::create_directories(state.cover_dir);
  state.capabilities = {*generate_capability(), *generate_capability(), *generate_capability()};
  state.media_roots = std::make_shared<MediaRootCache>(options.root_ttl, options.root_clock);
  // Port 0 lets the kernel pick a free port, so it has to be read back before the running state
  // and any URL can name it.
  auto fd = http::bind_listener(asio::ip::make_address("127.0.0.1"), 0);
  if (!fd) throw std::runtime_error(fd.error().chain());
  port = *http::local_port(*fd);
  const uint64_t generation = state.control->set_running(state.capabilities, port);
  LanRouterOptions ro;
  add_content_routes(ro, state, options.tools);
  add_cast_routes(ro, state);
  auto router = build_lan_router(state, std::move(ro));
  auto signal = make_shutdown_signal();
  sender_ = signal.sender;
  std::promise<void> done;
  done_ = done.get_future().share();
  // The server serves its connections on as many I/O threads of its own.
  if (!options.connection.io_threads) options.connection.io_threads = static_cast<size_t>(options.threads);
  asio::co_spawn(ioc, run_lan_server(*fd, router, std::move(signal.receiver), state.control, generation,
                                             options.connection),
                 [p = std::make_shared<std::promise<void>>(std::move(done))](std::exception_ptr) { p->set_value(); });
  // The coroutine is spawned first because run() returns at once when the context has no work.
  for (int i = 0; i < options.threads; ++i) threads_.emplace_back([this] { ioc.run(); });
}

RoutesFixture::~RoutesFixture() {
  if (sender_) sender_->fire();
  sender_.reset();
  // The wait is bounded: after five seconds stop() ends the threads' run() even if the server has
  // not finished, so the joins can return.
  done_.wait_for(std::chrono::seconds(5));
  ioc.stop();
  for (auto& t : threads_) t.join();
}

void RoutesFixture::exec(const std::string& sql) {
  auto r = with_catalog(state.db, [&](db::Connection& c) { return c.exec(sql); });
  // A failed assertion leaves only this function; the calling test goes on.
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().chain();
}

int64_t RoutesFixture::add_place(const std::string& path) {
  auto id = with_catalog(state.db, [&](db::Connection& c) { return vm::add_place(c, path, std::nullopt); });
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().chain());
  return id.ok() ? *id : 0;
}

std::string RoutesFixture::query_text(const std::string& sql) { return test::query_text(*state.db, sql); }

HttpReply RoutesFixture::request(std::string_view method, std::string_view target,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 std::optional<std::string_view> body, bool bearer, const char* source) {
  headers.insert(headers.begin(), {"Host", "127.0.0.1:" + std::to_string(port)});
  if (bearer) headers.push_back({"Authorization", "Bearer " + state.capabilities.control_capability});
  auto reply = http_exchange(port, raw_request(method, target, headers, body), method == "HEAD", source);
  EXPECT_TRUE(reply.has_value()) << method << " " << target << ": no answer";
  // With no answer the failure is recorded and an empty reply returned, so callers can still read
  // its fields.
  return reply.value_or(HttpReply{});
}

std::string RoutesFixture::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

namespace {
HlsConfig own_sessions() {
  HlsConfig c;
  c.root = test_root() + "/hls";
  return c;
}
RoutesFixtureOptions over(HlsManager& m) {
  RoutesFixtureOptions o;
  o.tools.hls = &m;
  o.threads = 3;
  return o;
}
}  // namespace

// The manager is declared before the fixture, which holds a pointer to it: it is built first and
// destroyed only after the server threads are joined.
HlsRoutesWorld::HlsRoutesWorld() : hls(own_sessions()), fixture(over(hls)) {}

}  // namespace vm::test
