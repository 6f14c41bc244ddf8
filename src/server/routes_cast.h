// The cast part of the JSON API: the session, the discovery, and select, play, pause,
// stop, seek and volume. Each decodes its request and calls one hub operation; the hub
// publishes every change, the routes publish nothing.
#pragma once

#include <cstdint>
#include <string>

#include "global_state/cast_records.h"
#include "server/http/extract.h"
#include "server/lan_server.h"

namespace vm {

struct CastSelectBody {
  std::string device_id;
};
struct CastPlayBody {
  std::string device_id;
  int64_t movie_id = 0;
  int64_t episode = 0;
};
struct CastControlBody {
  std::string device_id;
  double position_secs = 0.0;
  double level = 0.0;
};

const http::RecordDecl<CastSelectBody>& cast_select_body_decl();
const http::RecordDecl<CastPlayBody>& cast_play_body_decl();
const http::RecordDecl<CastControlBody>& cast_control_body_decl();

// 200 with the session, or the CastError object (`kind` first) with its status.
http::Response cast_response(const Result<CastState, CastError>& outcome);

// The control a route asks for, from the route and the body's matching number.
CastControl cast_control_for(CastControl::Kind kind, const CastControlBody& body);

// Registers the eight routes into the API group, in the route table's order.
void add_cast_routes(LanRouterOptions& options, const LanServerState& state);

}  // namespace vm
