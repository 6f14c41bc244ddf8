// Raw HTTP/2 frames from a peer, after the preface, fed to a served connection.
#include <memory>

#include "server/http/connection.h"
#include "server/http/connection_state.h"
#include "tests/fuzz/served_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vm::http::RouterHandle router = vm::fuzz::served_router();
  static const auto options = std::make_shared<const vm::http::ConnectionOptions>();
  // Owned by the connection's task alone: it must go with the io_context.
  std::weak_ptr<vm::http::ConnectionState> weak;
  vm::fuzz::feed_served(
      data, size,
      [&](boost::asio::ip::tcp::socket socket) {
        auto conn = std::make_shared<vm::http::ConnectionState>(std::move(socket));
        weak = conn;
        return vm::http::serve_http2(conn, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", router, options);
      },
      [&] {
        boost::system::error_code ec;
        if (auto conn = weak.lock()) conn->socket.close(ec);
      });
  return 0;
}
