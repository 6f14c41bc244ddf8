// Raw bytes from a peer fed to a served HTTP/1.1 connection over a socket pair: request
// heads, transfer codings, bodies read whole or left unread, pipelining, with a router
// whose routes answer bytes, a file range and a stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/connection.h"
#include "server/http/connection_state.h"

namespace {

namespace asio = boost::asio;
using vm::http::Request;
using vm::http::Response;

vm::http::RouterHandle make_router() {
  auto router = std::make_shared<vm::http::Router>();
  vm::http::RouteGroup g;
  g.route("GET", "/file", [](Request&) -> asio::awaitable<Response> {
    Response r;
    r.body = vm::http::FileRange{vm::http::own_fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)), 0, 70000};
    co_return r;
  });
  g.route("POST", "/echo", [](Request& req) -> asio::awaitable<Response> {
    std::string body;
    if (req.body) {
      auto read = co_await req.body->read_all(4096);
      if (read.status == vm::http::BodyRead::Status::Ok && read.data.size() > 4096) std::abort();
      if (read.status == vm::http::BodyRead::Status::TooLarge) co_return vm::http::empty_response(413);
      body = std::move(read.data);
    }
    co_return vm::http::text_response(200, body);
  });
  g.route("GET", "/stream", [](Request&) -> asio::awaitable<Response> {
    auto left = std::make_shared<int>(3);
    Response r;
    r.body = vm::http::PullStream{[left]() -> asio::awaitable<std::optional<std::string>> {
      if ((*left)-- <= 0) co_return std::nullopt;
      co_return std::string(1000, 's');
    }};
    co_return r;
  });
  g.route("POST", "/refuse", [](Request&) -> asio::awaitable<Response> { co_return vm::http::text_response(401, "no"); });
  router->merge(std::move(g));
  router->fallback([](Request& req) -> asio::awaitable<Response> {
    co_return vm::http::text_response(200, std::string(req.target.size() * 10, 'x'));
  });
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vm::http::RouterHandle router = make_router();
  static const auto options = [] {
    auto o = std::make_shared<vm::http::ConnectionOptions>();
    o->http2 = nullptr;  // the HTTP/2 side has a target of its own
    o->header_limit = 8 * 1024;
    return std::shared_ptr<const vm::http::ConnectionOptions>(o);
  }();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  auto connections = std::make_shared<vm::http::ConnectionSet>();
  bool done = false;
  asio::co_spawn(ioc, vm::http::serve_connection(std::move(socket), router, connections, options, "peer"),
                 [&done](std::exception_ptr) { done = true; });
  size_t sent = 0;
  char sink[65536];
  for (int round = 0; round < 2000 && !done; ++round) {
    if (sent < size) {
      const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == size) ::shutdown(fds[1], SHUT_WR);
    } else if (size == 0 && round == 0) {
      ::shutdown(fds[1], SHUT_WR);
    }
    while (::recv(fds[1], sink, sizeof sink, 0) > 0) {
    }
    ioc.poll();
  }
  ::close(fds[1]);
  connections->request_stop();
  ioc.run_for(std::chrono::milliseconds(50));
  return 0;
}
