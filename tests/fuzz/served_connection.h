// What the HTTP/1.1 and HTTP/2 fuzz targets share: a router whose routes answer bytes, a
// file range, a stream, a refusal and an echo of the body, and a served connection over
// a socket pair that the input is fed to while the server's answers are drained.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/router.h"

namespace vm::fuzz {

inline http::RouterHandle served_router() {
  namespace asio = boost::asio;
  using http::Request;
  using http::Response;
  auto router = std::make_shared<http::Router>();
  http::RouteGroup g;
  g.route("GET", "/file", [](Request&) -> asio::awaitable<Response> {
    Response r;
    r.body = http::FileRange{.fd = http::own_fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)), .offset = 0, .length = 70000};
    co_return r;
  });
  g.route("POST", "/echo", [](Request& req) -> asio::awaitable<Response> {
    std::string body;
    if (req.body) {
      auto read = co_await req.body->read_all(4096);
      if (read.status == http::BodyRead::Status::Ok && read.data.size() > 4096) std::abort();
      if (read.status == http::BodyRead::Status::TooLarge) co_return http::empty_response(413);
      body = std::move(read.data);
    }
    co_return http::text_response(200, body);
  });
  g.route("GET", "/stream", [](Request&) -> asio::awaitable<Response> {
    auto left = std::make_shared<int>(3);
    Response r;
    r.body = http::PullStream{.next = [left]() -> asio::awaitable<std::optional<std::string>> {
      if ((*left)-- <= 0) co_return std::nullopt;
      co_return std::string(1000, 's');
    }};
    co_return r;
  });
  g.route("POST", "/refuse", [](Request&) -> asio::awaitable<Response> { co_return http::text_response(401, "no"); });
  router->merge(std::move(g));
  router->fallback([](Request& req) -> asio::awaitable<Response> {
    co_return http::text_response(200, std::string(req.target.size() * 10, 'x'));
  });
  return router;
}

// Serves one end of a socket pair with `serve` (which gets the socket and must return
// the connection's task), sends the input to the other end and reads what comes back;
// `after` runs before the last poll (to stop or close what the task left).
inline void feed_served(const uint8_t* data, size_t size,
                        const std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>& serve,
                        const std::function<void()>& after = {}) {
  namespace asio = boost::asio;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  bool done = false;
  asio::co_spawn(ioc, serve(std::move(socket)), [&done](std::exception_ptr) { done = true; });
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
  if (after) after();
  ioc.run_for(std::chrono::milliseconds(50));
}

}  // namespace vm::fuzz
