/*
 * Runs the real LAN server inside the test process, on its own io_context and threads, and
 * supplies routes whose answers tests can predict. The constructor binds the port, builds the
 * router, spawns the server task and then starts the threads; the task's completion fulfils a
 * promise, which finished, wait_finished and stop read through done_. Stopping fires the shutdown
 * sender and drops the fixture's own copy. The held route and the slow-probe counter are
 * process-wide, so fixtures in one process share them.
 */
#include "server/lan_fixture.h"

#include <atomic>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_writer.h"
#include "core/random.h"
#include "server/http/extract.h"
#include "server/http/server.h"

namespace vm::test {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

struct ProbeBody {
  int64_t movie_id = 0;
  int64_t episode = 0;
  double position_secs = 0;
};
// movieId and positionSecs must be present, while Presence::Default lets a body leave episode out,
// as {"movieId":1,"positionSecs":2} does. Keep the field order: a body may also be an array, and
// [1,0,2.5] fits the fields in this sequence.
const http::RecordDecl<ProbeBody> kProbeBody{
    "ProgressBody",
    {http::field("movieId", &ProbeBody::movie_id), http::field("episode", &ProbeBody::episode, http::Presence::Default),
     http::field("positionSecs", &ProbeBody::position_secs)}};

// The optionals let the echo tell a parameter that was not sent from one sent as zero or as empty
// text.
struct ProbeQuery {
  std::optional<int64_t> offset;
  std::optional<int64_t> limit;
  std::optional<std::string> search;
};
const http::RecordDecl<ProbeQuery> kProbeQuery{
    "MoviesQuery",
    {http::field("offset", &ProbeQuery::offset), http::field("limit", &ProbeQuery::limit),
     http::field("search", &ProbeQuery::search)}};

}  // namespace

// One hold for the whole process, created on first use, so that the test thread and the handler
// meet at the same object without passing it through the router.
IoHold& io_hold() {
  static IoHold hold;
  return hold;
}

// The flag, not the notification, carries the news: a caller that arrives after the handler has
// entered returns at once.
void IoHold::wait_entered() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [this] { return entered; });
}

void IoHold::release() {
  std::lock_guard lock(mutex);
  released = true;
  cv.notify_all();
}

// Both flags are cleared under the lock on the way out, which readies the hold for the next
// request. Call release only after wait_entered: with released already set, the handler passes
// straight through and clears entered before a waiter can see it.
void IoHold::enter_and_wait() {
  std::unique_lock lock(mutex);
  entered = true;
  cv.notify_all();
  cv.wait(lock, [this] { return released; });
  entered = released = false;
}

namespace {
// Never reset, so a test compares it with a value it read earlier. It is atomic because handlers
// may run on several I/O threads.
std::atomic<int> slow_probes{0};
}  // namespace

int slow_probes_entered() { return slow_probes.load(); }

LanRouterOptions probe_routes() {
  LanRouterOptions o;
  o.api.push_back({.method = "GET", .pattern = "/api/probe-hold", .handler = [](Request&) -> asio::awaitable<Response> {
                     io_hold().enter_and_wait();
                     co_return http::text_response(200, "held");
                   }});
  o.api.push_back({.method = "POST", .pattern = "/api/probe-body", .handler = [](Request& req) -> asio::awaitable<Response> {
                     auto body = co_await http::decode_json_body(req, kProbeBody);
                     // The decoder's error is what the route answers, so a malformed body never
                     // reaches the echo below.
                     if (!body) co_return std::move(body).error();
                     json::Writer w;
                     w.begin_object()
                         .member("movieId", body->movie_id)
                         .member("episode", body->episode)
                         .member("positionSecs", body->position_secs)
                         .end_object();
                     co_return http::json_response(200, w.take());
                   }});
  o.api.push_back({.method = "GET", .pattern = "/api/probe-query", .handler = [](Request& req) -> asio::awaitable<Response> {
                     auto q = http::decode_query(req, kProbeQuery);
                     if (!q) co_return std::move(q).error();
                     json::Writer w;
                     w.begin_object()
                         .member("offset", q->offset)
                         .member("limit", q->limit)
                         .member("search", q->search)
                         .end_object();
                     co_return http::json_response(200, w.take());
                   }});
  o.api.push_back({.method = "GET", .pattern = "/api/probe-movie/{id}", .handler = [](Request& req) -> asio::awaitable<Response> {
                     auto id = http::path_i64(req, "id");
                     if (!id) co_return std::move(id).error();
                     co_return http::text_response(200, std::to_string(*id));
                   }});
  o.api.push_back({.method = "GET", .pattern = "/api/probe-big", .handler = [](Request&) -> asio::awaitable<Response> {
                     co_return http::text_response(200, std::string(kProbeBigSize, 'b'));
                   }});
  o.api.push_back({.method = "GET", .pattern = "/api/probe-throw", .handler = [](Request&) -> asio::awaitable<Response> {
                     // Posting to the executor suspends the handler once, so the throw comes out
                     // of a resumed coroutine and not out of its first synchronous run.
                     co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                     throw 7;  // as a foreign library might: no std::exception
                   }});
  o.api.push_back({.method = "GET", .pattern = "/api/probe-slow", .handler = [](Request&) -> asio::awaitable<Response> {
                     // Counted before the timer starts: a test that sees the count rise knows that
                     // the request is inside the handler with its 300 ms still running.
                     slow_probes.fetch_add(1);
                     asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
                     co_await t.async_wait(asio::use_awaitable);
                     co_return http::text_response(200, "slow");
                   }});
  o.api.push_back({.method = "GET", .pattern = "/api/probe-pieces", .handler = [](Request&) -> asio::awaitable<Response> {
                     // The count lives on the heap because the pieces are pulled after this
                     // handler has returned and its frame is gone. 32 MiB in steps of 64 KiB makes
                     // 512 pieces, then the nullopt that ends the stream.
                     auto left = std::make_shared<size_t>(kProbeBigSize);
                     Response r;
                     r.body = http::PullStream{.next = [left]() -> asio::awaitable<std::optional<std::string>> {
                       if (*left == 0) co_return std::nullopt;
                       const size_t n = std::min<size_t>(*left, 64 * 1024);
                       *left -= n;
                       co_return std::string(n, 'p');
                     }};
                     co_return r;
                   }});
  o.capability.push_back({.method = "GET", .pattern = "/probe-file", .handler = [](Request&) -> asio::awaitable<Response> {
                            // A fresh descriptor of one in-memory file for every answer.
                            static const int file = [] {
                              // Runs once per process, and the descriptor stays open for the later
                              // answers. If creating or filling the file fails, the result is -1,
                              // and the path built from it below opens nothing.
                              const int fd = ::memfd_create("probe-file", MFD_CLOEXEC);
                              const std::string bytes(kProbeFileSize, 'f');
                              if (fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), 0) < 0) return -1;
                              return fd;
                            }();
                            // Opening through /proc gives each answer an open file description of
                            // its own, with its own offset; a dup would share one offset between
                            // answers running at the same time.
                            const std::string path = "/proc/self/fd/" + std::to_string(file);
                            Response r;
                            r.body = http::FileRange{.fd = http::own_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
                                                     .offset = 0,
                                                     .length = kProbeFileSize};
                            co_return r;
                          }});
  o.files.push_back({.method = "GET", .pattern = "/media/{*path}", .handler = [](Request& req) -> asio::awaitable<Response> {
                       auto p = http::path_text(req, "path");
                       if (!p) co_return std::move(p).error();
                       // The slash before the wildcard belongs to the pattern, so it is put back:
                       // /media/a/b.mkv answers /a/b.mkv.
                       co_return http::text_response(200, "/" + *p);
                     }});
  o.capability.push_back({.method = "GET", .pattern = "/cast-media/{capability}/{*path}", .handler = [](Request& req) -> asio::awaitable<Response> {
                            auto p = http::path_text(req, "path");
                            if (!p) co_return std::move(p).error();
                            co_return http::text_response(200, "/" + *p);
                          }});
  return o;
}

LanFixture::LanFixture(LanFixtureOptions options) {
  state.bus = SseBus();
  state.hub = std::make_shared<CastHub>();
  state.control = std::make_shared<ServerControl>();
  state.cover_dir = "/nonexistent/cover";
  state.capabilities = {*generate_capability(), *generate_capability(), *generate_capability()};
  // Port 0 lets the system pick a free port, read back below, so fixtures running side by side do
  // not collide.
  auto fd = http::bind_listener(asio::ip::make_address("127.0.0.1"), 0);
  if (!fd) throw std::runtime_error(fd.error().chain());
  port = *http::local_port(*fd);
  generation = state.control->set_running(state.capabilities, port);
  LanRouterOptions ro = options.probe_routes ? probe_routes() : LanRouterOptions{};
  ro.sse_keep_alive = options.sse_keep_alive;
  auto router = build_lan_router(state, std::move(ro));
  auto signal = make_shutdown_signal();
  // The sender is held twice, here and in the control, so a test can drop or fire it without going
  // through stop.
  sender = signal.sender;
  state.control->store_shutdown(signal.sender);
  // The shared future lets finished and wait_finished be called repeatedly and from const methods.
  std::promise<void> done;
  done_ = done.get_future().share();
  // The server serves its connections on as many I/O threads of its own.
  if (!options.connection.io_threads) options.connection.io_threads = static_cast<size_t>(options.threads);
  // The completion handler ignores the exception it is given, so a task that ended by throwing
  // counts as finished too. The shared_ptr keeps the handler copyable, which a bare std::promise
  // would not.
  asio::co_spawn(ioc, run_lan_server(*fd, router, std::move(signal.receiver), state.control, generation,
                                      options.connection),
                 [p = std::make_shared<std::promise<void>>(std::move(done))](std::exception_ptr) { p->set_value(); });
  // The threads start after the spawn because ioc.run() returns as soon as the context has no
  // work.
  for (int i = 0; i < options.threads; ++i) threads_.emplace_back([this] { ioc.run(); });
}

bool LanFixture::finished() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

bool LanFixture::wait_finished(std::chrono::milliseconds timeout) {
  return done_.wait_for(timeout) == std::future_status::ready;
}

bool LanFixture::stop(std::chrono::milliseconds timeout) {
  // With no sender left in the control, nothing is fired and the call just waits, which lets the
  // destructor call stop again after a test has done so.
  if (auto s = state.control->take_shutdown()) s->fire();
  sender.reset();
  return wait_finished(timeout);
}

LanFixture::~LanFixture() {
  const bool ended = stop(std::chrono::seconds(5));
  // The order matters: stopping the context makes run() return even with streams still suspended,
  // and the joins must finish before the context is destroyed or given up, since the threads use
  // it through this.
  ioc.stop();
  for (auto& t : threads_) t.join();
  if (!ended) (void)ioc_holder.release();
}

}  // namespace vm::test
