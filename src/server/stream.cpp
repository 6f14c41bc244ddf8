/*
 * Starts HLS sessions and serves their files. A start decodes the body, waits for the peer's share
 * of probe work, then runs on the probe pool: catalog lookup, playability, mode, session. File
 * requests from the phone and from renderers meet in one coroutine, which hands the lookup, path
 * check and open to the blocking pool; the renderer route checks its capability first. Both paths
 * pass the peer's address to the session manager, which ties a session to the clients using it.
 */
#include "server/stream.h"

#include <cstdio>
#include <exception>
#include <mutex>

#include "core/json_writer.h"
#include "core/text.h"
#include "global_state/blocking_pool.h"
#include "library/catalog.h"
#include "library/playability.h"
#include "media/hls_error.h"
#include "media/hls_sessions.h"
#include "server/access.h"
#include "server/peer_work.h"

namespace vm {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

// Only `t` and `episode` may be left out: {"movieId":7} starts movie 7 at 0 seconds with episode
// 0.
const http::RecordDecl<StreamBody>& stream_body_decl() {
  static const http::RecordDecl<StreamBody> decl{
      "StreamBody",
      {http::field("movieId", &StreamBody::movie_id), http::field("t", &StreamBody::t, http::Presence::Default),
       http::field("episode", &StreamBody::episode, http::Presence::Default)}};
  return decl;
}

StreamAnswer stream_internal_error(std::string_view context, std::string_view message) {
  // A string_view need not end in a null byte, so the length goes along as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "stream %.*s: %.*s\n", static_cast<int>(context.size()), context.data(),
               static_cast<int>(message.size()), message.data());
  return {500, HlsError::spawn("internal error").json()};
}

namespace {

StreamAnswer hls_error_answer(const HlsError& e) { return {e.http_status(), e.json()}; }

Response to_response(StreamAnswer a) { return http::json_response(a.status, std::move(a.json)); }

}  // namespace

StreamAnswer stream_start_blocking_task(const DbHandle& db, const StreamBody& body, const RouteTools& tools,
                                        const std::string& client) {
  std::string source;
  bool hw_accel = true;
  // One hold of the catalog covers the movie, its file and the switch, so they agree with each
  // other. The lambda returns an answer only to refuse; nullopt means that `source` and `hw_accel`
  // have been filled in.
  std::optional<StreamAnswer> refused = with_catalog(db, [&](db::Connection& c) -> std::optional<StreamAnswer> {
    auto movie = get_movie(c, body.movie_id);
    // The outer result is the query's failure (500), the inner optional a missing row (404);
    // testing them in this order keeps a database error from being reported as an unknown movie.
    if (!movie) return stream_internal_error("query movie", movie.error().outer());
    if (!*movie) {
      json::Writer w;
      w.begin_object().member("id", body.movie_id).member("kind", "movieNotFound").end_object();
      return StreamAnswer{404, w.take()};
    }
    auto file = episode_file(**movie, body.episode);
    if (!file) {
      json::Writer w;
      w.begin_object()
          .member("episode", body.episode)
          .member("kind", "episodeNotFound")
          .member("movieId", body.movie_id)
          .end_object();
      return StreamAnswer{404, w.take()};
    }
    source = std::move(*file);
    hw_accel = hw_accel_enabled(c);
    return std::nullopt;
  });
  if (refused) return std::move(*refused);
  // Takes the handle rather than the connection and runs after the hold above has ended, so a slow
  // ffprobe does not keep other catalog users waiting.
  auto playability = resolve_playability(db, body.movie_id, body.episode, tools.ffprobe_program());
  if (!playability) return stream_internal_error("playability", playability.error().outer());
  // The probe result and the switch together decide whether to transcode. A refusal here is an HLS
  // error with its own status and body, not the internal 500, and no session has been started yet.
  auto transcode = parse_stream_mode(*playability, hw_accel);
  if (!transcode) return hls_error_answer(transcode.error());

  HlsRequest request;
  request.source = std::move(source);
  request.ffmpeg = tools.ffmpeg_program();
  request.movie_id = body.movie_id;
  request.start_secs = body.t;
  request.transcode = *transcode;
  request.client = client;
  auto started = tools.sessions().start(std::move(request));
  if (!started) return hls_error_answer(started.error());
  json::Writer w;
  w.begin_object().member("sessionId", started->session_id).member("playlistUrl", started->playlist_url).end_object();
  return {200, w.take()};
}

Response serve_hls_file(HlsManager& hls, const std::string& session_id, const std::string& file,
                        const FileConditions& cond, const std::string& client) {
  // Looks the session up and notes the client in one step, before the file is checked: a request
  // that ends in 403 still counts as use of the session.
  auto paths = hls.touch(session_id, client);
  if (!paths) return http::empty_response(404);
  const fs::path root = paths->canonical_dir;
  // Joining is no check by itself: "../x" climbs out of the directory and an absolute `file`
  // replaces it altogether. The canonical result must lie under the session's canonical directory,
  // which also catches symbolic links. A segment not written yet has no canonical path and gets
  // the same 403.
  auto canonical = resolve_under_roots(std::span(&root, 1), fs::path(paths->dir) / file);
  if (!canonical) return http::empty_response(403);
  Response r = open_file_response(*canonical, mime_type_for(*canonical), cond);
  // The requested name decides, not the canonical one: players key on the playlist
  // and segment names they asked for.
  if (ends_with(file, ".m3u8")) {
    r.set_header("content-type", "application/vnd.apple.mpegurl");
  } else if (ends_with(file, ".m4s") || ends_with(file, ".mp4")) {
    r.set_header("content-type", "video/mp4");
  }
  return r;
}

namespace {

// A phone is told apart by its address: its connections come and go, and every phone
// holds the same access cookie.
std::string client_of(const Request& req) { return req.scope ? req.scope->peer : std::string(); }

// Handlers are coroutines with their state as parameters: the router may copy and drop
// a handler's closure while a call is suspended.
asio::awaitable<Response> stream_file(RouteTools tools, const Request& req) {
  auto session = http::path_file_text(req, "session");
  if (!session) co_return std::move(session).error();
  auto file = http::path_file_text(req, "file");
  if (!file) co_return std::move(file).error();
  // The closure takes the manager's address, not `tools`, so the manager must outlive the pool
  // job.
  HlsManager* hls = &tools.sessions();
  // Everything needed from the request is copied out here, on the connection's side; the pool
  // thread never touches `req`.
  auto serve = [hls, session = std::move(*session), file = std::move(*file), cond = file_conditions(req),
                client = client_of(req)]() { return serve_hls_file(*hls, session, file, cond, client); };
  co_return co_await run_blocking(std::move(serve));
}

asio::awaitable<Response> stream_start(DbHandle db, RouteTools tools, Request& req) {
  // The body is read before a place is asked for, so a client that sends it slowly does not use up
  // its share of probe work.
  auto body = co_await http::decode_json_body(req, stream_body_decl());
  if (!body) co_return std::move(body).error();
  // Each start holds a probe thread for seconds: one peer takes only its share of them.
  auto entering = peer_probe_work().enter(req);
  // The place is a local of this coroutine and so stays taken until the start has finished and its
  // answer is built. An empty one means the wait ended without a turn, and nothing is started.
  auto place = co_await std::move(entering);
  if (!place) co_return client_gone_response();
  // Captures copies only, since the job runs on another thread and must not depend on this
  // coroutine's frame.
  auto start = [db, b = *body, tools, client = client_of(req)]() {
    return stream_start_blocking_task(db, b, tools, client);
  };
  // Gives a failed job the same answer type as the start itself, so the line that builds the
  // response serves both.
  auto join_failed = [](std::string_view what) { return stream_internal_error("join", what); };
  // Probes and the wait for the first playlist: the probe pool, never before file reads.
  auto op = run_blocking_or(probe_pool(), std::move(start), join_failed);
  co_return to_response(co_await std::move(op));
}

asio::awaitable<Response> cast_stream_file(std::string media, RouteTools tools, Request& req) {
  // Before any session lookup: a wrong capability learns nothing about sessions.
  if (!admits_media_capability(req, media)) co_return unauthorized_response();
  co_return co_await stream_file(std::move(tools), req);
}

}  // namespace

http::Handler handle_stream(LanServerState state, RouteTools tools) {
  return [db = state.db, tools = std::move(tools)](Request& req) { return stream_start(db, tools, req); };
}

http::Handler handle_stream_file(RouteTools tools) {
  return [tools = std::move(tools)](Request& req) { return stream_file(tools, req); };
}

http::Handler handle_cast_stream_file(LanServerState state, RouteTools tools) {
  // The capability is read from `state` once, when the route is built; each call then gets its own
  // copy in the coroutine's parameters.
  return [media = state.capabilities.media_capability, tools = std::move(tools)](Request& req) {
    return cast_stream_file(media, tools, req);
  };
}

}  // namespace vm
