// Raw bytes from a peer fed to a served HTTP/1.1 connection: request heads, transfer
// codings, bodies read whole, refused or left unread, pipelining.
#include <memory>

#include "server/http/connection.h"
#include "server/http/connection_state.h"
#include "tests/fuzz/served_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vm::http::RouterHandle router = vm::fuzz::served_router();
  static const auto options = [] {
    auto o = std::make_shared<vm::http::ConnectionOptions>();
    o->http2 = nullptr;  // the HTTP/2 side has a target of its own
    o->header_limit = 8 * 1024;
    return std::shared_ptr<const vm::http::ConnectionOptions>(o);
  }();
  auto connections = std::make_shared<vm::http::ConnectionSet>();
  vm::fuzz::feed_served(
      data, size,
      [&](boost::asio::ip::tcp::socket socket) {
        auto conn = std::make_shared<vm::http::ConnectionState>(std::move(socket));
        connections->add(conn, "peer");
        return vm::http::serve_added_connection(std::move(conn), router, connections, options);
      },
      [&] { connections->request_stop(); });
  return 0;
}
