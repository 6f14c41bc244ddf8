// Raw bytes from a peer fed to a served HTTP/1.1 connection: request heads, transfer
// codings, bodies read whole, refused or left unread, pipelining, and JSON bodies read
// into a record (the strict reader, then the field scanner).
#include <memory>

#include "core/json_writer.h"
#include "server/http/connection.h"
#include "server/http/connection_state.h"
#include "server/http/extract.h"
#include "tests/fuzz/served_connection.h"

namespace {

struct JsonBody {
  int64_t id = 0;
  std::optional<double> position;
  std::string name;
};

// POST /json reads the body into JsonBody and echoes it; every other request goes to the
// shared router.
vm::http::RouterHandle json_router() {
  namespace asio = boost::asio;
  using vm::http::Request;
  using vm::http::Response;
  static const vm::http::RecordDecl<JsonBody> decl{
      "JsonBody",
      {vm::http::field("id", &JsonBody::id), vm::http::field("position", &JsonBody::position),
       vm::http::field("name", &JsonBody::name, vm::http::Presence::Default)}};
  auto router = std::make_shared<vm::http::Router>();
  vm::http::RouteGroup g;
  g.route("POST", "/json", [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await vm::http::decode_json_body(req, decl);
    if (!body) co_return std::move(body).error();
    vm::json::Writer w;
    w.begin_object().member("id", body->id).member("position", body->position).member("name", body->name).end_object();
    co_return vm::http::json_response(200, w.take());
  });
  router->merge(std::move(g));
  router->fallback([shared = vm::fuzz::served_router()](Request& req) { return shared->handle(req); });
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vm::http::RouterHandle router = json_router();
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
