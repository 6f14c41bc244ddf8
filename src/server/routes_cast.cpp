/*
 * Answers cast requests by turning JSON bodies into calls on the shared cast hub, and the hub's
 * outcomes back into JSON. Where a route takes a body, it is decoded against a static record
 * declaration, and a decoding failure returns its own response before the hub is touched. Pause,
 * stop, seek and volume share one coroutine, told apart by a kind bound at registration. Select
 * finishes without suspending on the hub, while play, control and discovery are awaited.
 */
#include "server/routes_cast.h"

#include "cast/discovery.h"
#include "core/json_writer.h"

namespace vm {

namespace asio = boost::asio;
using http::Request;
using http::Response;

const http::RecordDecl<CastSelectBody>& cast_select_body_decl() {
  // Built on first use and kept for the rest of the program, so a route suspended while its body
  // arrives can go on using the reference. C++ lets only one thread run the first build.
  static const http::RecordDecl<CastSelectBody> decl{"CastSelectBody",
                                                     {http::field("deviceId", &CastSelectBody::device_id)}};
  return decl;
}

const http::RecordDecl<CastPlayBody>& cast_play_body_decl() {
  static const http::RecordDecl<CastPlayBody> decl{
      "CastPlayBody",
      {http::field("deviceId", &CastPlayBody::device_id), http::field("movieId", &CastPlayBody::movie_id),
       http::field("episode", &CastPlayBody::episode, http::Presence::Default)}};
  return decl;
}

const http::RecordDecl<CastControlBody>& cast_control_body_decl() {
  static const http::RecordDecl<CastControlBody> decl{
      "CastControlBody",
      {http::field("deviceId", &CastControlBody::device_id),
       http::field("positionSecs", &CastControlBody::position_secs, http::Presence::Default),
       http::field("level", &CastControlBody::level, http::Presence::Default)}};
  return decl;
}

Response cast_response(const Result<CastState, CastError>& outcome) {
  if (!outcome) return http::json_response(outcome.error().http_status(), outcome.error().json());
  return http::json_response(200, cast_state_json(*outcome));
}

// Only the number that belongs to the kind is read; the other is ignored. A body with positionSecs
// 90 and level 0.5 gives 90 for Seek, 0.5 for Volume and 0.0 for Pause or Stop.
CastControl cast_control_for(CastControl::Kind kind, const CastControlBody& body) {
  switch (kind) {
    case CastControl::Kind::Seek: return {kind, body.position_secs};
    case CastControl::Kind::Volume: return {kind, body.level};
    case CastControl::Kind::Pause:
    case CastControl::Kind::Stop: break;
  }
  // Reached by the kinds that carry no number. The switch has no default, so a compiler that warns
  // about unhandled enumerators points here when a kind is added.
  return {kind, 0.0};
}

// Handlers are coroutines with their state as parameters: the router may copy and drop
// a handler's closure while a call is suspended.
namespace {

asio::awaitable<Response> cast_state_route(std::shared_ptr<CastHub> hub, Request&) {
  co_return http::json_response(200, cast_state_json(hub->snapshot()));
}

asio::awaitable<Response> devices_route(std::shared_ptr<CastHub> hub, Request&) {
  // The request waits for the whole listening window.
  auto op = discover(*hub, DiscoveryOptions{kDiscoveryWindow});
  std::vector<CastDevice> devices = co_await std::move(op);
  json::Writer w;
  w.begin_array();
  // Each device is already JSON text, so it goes in raw; writing it as a string would quote it a
  // second time.
  for (const auto& d : devices) w.raw(cast_device_json(d));
  w.end_array();
  co_return http::json_response(200, w.take());
}

asio::awaitable<Response> select_route(LanServerState state, Request& req) {
  auto body = co_await http::decode_json_body(req, cast_select_body_decl());
  if (!body) co_return std::move(body).error();
  co_return cast_response(state.hub->select(state.bus, body->device_id));
}

asio::awaitable<Response> play_route(LanServerState state, Request& req) {
  auto body = co_await http::decode_json_body(req, cast_play_body_decl());
  if (!body) co_return std::move(body).error();
  // Read anew for each play. It may be empty, and the hub is called all the same, so the hub
  // settles what happens without an address.
  std::optional<SocketAddrV4> address = lan_address(*state.control);
  // The awaitable is made before the co_await: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto op = state.hub->play(state.db, state.bus, body->device_id, body->movie_id, body->episode, address,
                            state.capabilities.media_capability);
  co_return cast_response(co_await std::move(op));
}

asio::awaitable<Response> control_route(LanServerState state, CastControl::Kind kind, Request& req) {
  auto body = co_await http::decode_json_body(req, cast_control_body_decl());
  if (!body) co_return std::move(body).error();
  auto op = state.hub->control(state.db, state.bus, body->device_id, cast_control_for(kind, *body));
  co_return cast_response(co_await std::move(op));
}

http::Handler control_handler(const LanServerState& state, CastControl::Kind kind) {
  return [state, kind](Request& req) { return control_route(state, kind, req); };
}

}  // namespace

void add_cast_routes(LanRouterOptions& options, const LanServerState& state) {
  using K = CastControl::Kind;
  // The two GET routes keep just the hub; the others copy the whole state, because play and
  // control also need the catalog and the bus, and play the media capability.
  options.api.push_back({"GET", "/api/cast/state", [hub = state.hub](Request& req) { return cast_state_route(hub, req); }});
  options.api.push_back({"GET", "/api/devices", [hub = state.hub](Request& req) { return devices_route(hub, req); }});
  options.api.push_back({"POST", "/api/cast/select", [state](Request& req) { return select_route(state, req); }});
  options.api.push_back({"POST", "/api/cast/play", [state](Request& req) { return play_route(state, req); }});
  options.api.push_back({"POST", "/api/cast/pause", control_handler(state, K::Pause)});
  options.api.push_back({"POST", "/api/cast/stop", control_handler(state, K::Stop)});
  options.api.push_back({"POST", "/api/cast/seek", control_handler(state, K::Seek)});
  options.api.push_back({"POST", "/api/cast/volume", control_handler(state, K::Volume)});
}

}  // namespace vm
