#include "server/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/connection_state.h"
#include "server/http/peer_address.h"

namespace vm::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

Unexpected<Error> errno_error(const char* what) { return fail(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

Result<int> bind_listener(const asio::ip::address& address, uint16_t port) {
  const int family = address.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error("socket");
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    auto e = errno_error("setsockopt SO_REUSEADDR");
    ::close(fd);
    return e;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.is_v6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(address.to_v4().to_uint());
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    auto e = errno_error("bind");
    ::close(fd);
    return e;
  }
  // The kernel's own cap (net.core.somaxconn): a burst of clients connecting at once
  // (a benchmark, many phones waking) must not overflow the accept queue, where a
  // dropped handshake costs the client a retransmission of a second.
  if (::listen(fd, SOMAXCONN) != 0) {
    auto e = errno_error("listen");
    ::close(fd);
    return e;
  }
  return fd;
}

Result<uint16_t> local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errno_error("getsockname");
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

size_t descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<size_t>(rl.rlim_cur);
}

void raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

namespace {

// The reactors of the connections: one io_context per I/O thread, run by that thread
// alone, fed round-robin by the one accept loop. One io_context shared by four threads
// spent 29 µs of CPU per request at 1000 keep-alive connections against 22 µs at 100:
// every completion went through the shared scheduler's lock and queue and woke another
// thread, and each connection's strand added its own lock; here a connection's
// handlers all run on one thread and need neither. For the same reason the reactors
// keep no I/O locks: every operation on a connection's socket, its registration with
// the reactor included (start_connection), runs on its thread; others post to it.
struct IoThreads {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::optional<Guard>> guards;
  std::atomic<size_t> ended{0};
  size_t next = 0;  // used by the accept loop only

  asio::any_io_executor pick() { return contexts[next++ % contexts.size()]->get_executor(); }
};

// The threads hold the contexts until the last one ends (a task of a closed connection,
// such as a pool read, may still be finishing after the server stopped serving).
std::shared_ptr<IoThreads> start_io_threads(size_t n) {
  auto t = std::make_shared<IoThreads>();
  for (size_t i = 0; i < n; ++i) {
    t->contexts.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    t->guards.emplace_back(asio::make_work_guard(*t->contexts.back()));
  }
  for (size_t i = 0; i < n; ++i) {
    std::thread([t, io = t->contexts[i].get()] {
      for (;;) {
        try {
          io->run();
          break;
        } catch (...) {
          // A handler's failure ends only its own task.
        }
      }
      t->ended.fetch_add(1);
    }).detach();
  }
  return t;
}

// Lets the threads end once their work is done; returns when all ended or after `grace`.
asio::awaitable<void> finish_io_threads(std::shared_ptr<IoThreads> t, std::chrono::steady_clock::duration grace) {
  for (auto& g : t->guards) g.reset();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (t->ended.load() < t->contexts.size() && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(5));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// An accepted descriptor until its socket owns it: closed if the connection never starts.
struct AcceptedFd {
  explicit AcceptedFd(int f) : fd(f) {}
  AcceptedFd(AcceptedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  AcceptedFd& operator=(AcceptedFd&&) = delete;
  ~AcceptedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Runs on the connection's I/O thread. The socket is registered here, not on the accept
// loop: without I/O locks, a registration there rewrote a recycled descriptor record
// while this thread could still be handling a stale event on it (a data race).
asio::awaitable<void> start_connection(std::shared_ptr<ConnectionState> conn, AcceptedFd fd, tcp protocol,
                                       RouterHandle router, std::shared_ptr<ConnectionSet> connections,
                                       std::shared_ptr<const ConnectionOptions> options) {
  error_code ec;
  conn->socket.assign(protocol, fd.fd, ec);
  if (ec) {
    connections->remove(conn->id);
    co_return;
  }
  fd.fd = -1;
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  auto serving = serve_added_connection(std::move(conn), std::move(router), std::move(connections), std::move(options));
  co_await std::move(serving);
}

// What an accept4 failure leaves the loop to do: take the next connection (the failure
// was the dequeued connection's own: aborted, or a network error it carried; accept(2)
// asks for a retry), or pause, because the listener stays ready while a resource (or
// whatever else failed) is short and accepting at once would only spin.
bool next_connection_failed(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall rule refused this one
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

constexpr auto kFirstAcceptPause = std::chrono::milliseconds(200);
constexpr auto kLongestAcceptPause = std::chrono::seconds(2);

// accept4 so that no accepted socket is ever inherited by a child process. Serving
// never ends by itself: only the acceptor's close (or the stop) ends the loop.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, RouterHandle router,
                                  std::shared_ptr<ConnectionSet> connections,
                                  std::shared_ptr<const ConnectionOptions> options, IoThreads& io) {
  auto ex = co_await asio::this_coro::executor;
  const tcp protocol = acceptor.local_endpoint().protocol();  // of every accepted socket
  asio::steady_timer pause_timer(ex);
  std::chrono::milliseconds pause{0};  // grows while accepting keeps failing
  int logged = 0;                      // the error of the failing spell, once logged
  // Logs the spell's error once, then waits; false when the wait was cancelled (a stop).
  auto pause_after = [&](int err) -> asio::awaitable<bool> {
    pause = pause.count() == 0 ? kFirstAcceptPause
                               : std::min<std::chrono::milliseconds>(pause * 2, kLongestAcceptPause);
    if (err != logged) {
      std::fprintf(stderr, "LAN server: accept failed: %s; accepting again after a pause\n", std::strerror(err));
      logged = err;
    }
    pause_timer.expires_after(pause);
    error_code ec;
    co_await pause_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec != asio::error::operation_aborted;
  };
  for (;;) {
    error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (!co_await pause_after(ec.value())) co_return;
      continue;
    }
    for (;;) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (next_connection_failed(err)) continue;
        if (!acceptor.is_open()) co_return;
        if (!co_await pause_after(err)) co_return;
        break;
      }
      AcceptedFd accepted(fd);
      pause = std::chrono::milliseconds(0);
      logged = 0;
      try {
        std::string key = peer_key(peer);
        if (!connections->admit(key)) continue;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto conn_ex = io.pick();
        // Counted and ordered here, on the accept loop: an I/O thread that runs late must
        // not let the caps admit past their limit, nor make a newcomer look older.
        auto conn = std::make_shared<ConnectionState>(tcp::socket(conn_ex));
        conn->peer = key;
        connections->add(conn, key);
        asio::co_spawn(conn_ex,
                       start_connection(std::move(conn), std::move(accepted), protocol, router, connections,
                                        options),
                       asio::detached);
      } catch (const std::exception& e) {
        // This connection is lost (its descriptor closed); the next ones are not.
        std::fprintf(stderr, "LAN server: connection not started: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "LAN server: connection not started: unknown exception\n");
      }
    }
  }
}

// The servers serving now, for close_sockets_now.
struct Serving {
  std::mutex mutex;
  std::condition_variable changed;
  size_t listeners = 0;  // not yet closed by their stop
  size_t closing = 0;    // connection closes posted and not yet run
  std::vector<std::weak_ptr<ConnectionSet>> sets;
};
Serving& serving() {
  static auto* s = new Serving;  // used until the process ends
  return *s;
}

}  // namespace

bool close_sockets_now(std::chrono::steady_clock::duration limit) {
  Serving& s = serving();
  std::vector<std::shared_ptr<ConnectionSet>> sets;
  {
    std::lock_guard lock(s.mutex);
    for (auto& w : s.sets)
      if (auto set = w.lock()) sets.push_back(std::move(set));
  }
  auto closed = [&s] {
    {
      std::lock_guard lock(s.mutex);
      --s.closing;
    }
    s.changed.notify_all();
  };
  for (auto& set : sets) {
    std::lock_guard lock(s.mutex);  // counted before any of them can run
    s.closing += set->close_all(closed);
  }
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&s] { return s.listeners == 0 && s.closing == 0; });
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, RouterHandle router,
                            std::shared_ptr<const ConnectionOptions> options, asio::awaitable<void> stop) {
  using namespace asio::experimental::awaitable_operators;
  ConnectionCaps caps = connection_caps(descriptor_limit());
  if (options->max_connections) caps.total = options->max_connections;
  if (options->max_per_peer) caps.per_peer = options->max_per_peer;
  if (options->head_budget) caps.head_bytes = options->head_budget;
  if (!options->max_file_bodies || !options->file_shares) {
    auto filled = std::make_shared<ConnectionOptions>(*options);
    if (!filled->max_file_bodies) filled->max_file_bodies = caps.files;
    if (!filled->file_shares)
      filled->file_shares = std::make_shared<FileShares>(filled->max_file_bodies, filled->file_stall);
    options = std::move(filled);
  }
  auto connections = std::make_shared<ConnectionSet>(caps);
  Serving& registry = serving();
  {
    std::lock_guard lock(registry.mutex);
    ++registry.listeners;
    registry.sets.push_back(connections);
  }
  auto io = start_io_threads(options->io_threads ? options->io_threads
                                                 : io_threads_for(std::thread::hardware_concurrency()));
  try {
    co_await (accept_loop(acceptor, router, connections, options, *io) || std::move(stop));
  } catch (const std::exception&) {
    // An error of the accept loop ends serving like a stop.
  }
  error_code ec;
  acceptor.close(ec);
  {
    std::lock_guard lock(registry.mutex);
    --registry.listeners;
  }
  registry.changed.notify_all();
  connections->request_stop();
  co_await connections->wait_empty();
  {
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.sets, [&](const std::weak_ptr<ConnectionSet>& w) {
      auto set = w.lock();
      return !set || set == connections;
    });
  }
  co_await finish_io_threads(std::move(io), std::chrono::seconds(5));
}

}  // namespace vm::http
