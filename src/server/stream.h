// Stream start (POST /api/stream) and the HLS file routes (/stream for the phone,
// /cast-stream for renderers, which carry the media capability in the path).
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/extract.h"
#include "server/lan_server.h"
#include "server/media_files.h"
#include "server/routes_tools.h"

namespace vm {

struct StreamBody {
  int64_t movie_id = 0;
  double t = 0;
  int64_t episode = 0;
};
const http::RecordDecl<StreamBody>& stream_body_decl();

// The outcome of a stream start: the status and its JSON body.
struct StreamAnswer {
  int status = 200;
  std::string json;
};

// Writes "stream {context}: {message}" to standard error; the route then answers
// the internal failure, 500 {"kind":"spawn","message":"internal error"}.
StreamAnswer stream_internal_error(std::string_view context, std::string_view message);

// The start itself: catalog checks, the hw_accel switch, playability, mode and the
// session. Blocks (catalog lock, ffprobe, up to 8 s for the playlist): pool only.
// `client` (the peer's address) stops the conversion that client leaves.
StreamAnswer stream_start_blocking_task(const DbHandle& db, const StreamBody& body, const RouteTools& tools,
                                        const std::string& client = {});

// Serves one file of a session: 404 for an unknown session, 403 outside the session
// directory or not written yet, then the file response with the HLS content types.
// Blocks (canonicalisation, open): pool only. `client` is noted as fetching from it.
http::Response serve_hls_file(HlsManager& hls, const std::string& session_id, const std::string& file,
                              const FileConditions& cond, const std::string& client = {});

http::Handler handle_stream(LanServerState state, RouteTools tools = {});
http::Handler handle_stream_file(RouteTools tools = {});
http::Handler handle_cast_stream_file(LanServerState state, RouteTools tools = {});

}  // namespace vm
