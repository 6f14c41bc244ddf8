/*
 * Serves single titles, their playability and progress reports, and registers the content routes.
 * Each of the three routes here checks its input first, then waits for its peer's place in the
 * catalog work, and only then queues a job on the blocking pool, so bad input costs no place and
 * one peer cannot fill the queue. The place lives in the coroutine and is given back when it ends,
 * or earlier where the route resets it. Jobs hold copies of what they need and return a finished
 * response, with a thrown exception turned into a 500-style answer by the join handler.
 */
#include "server/routes_library.h"

#include <cmath>

#include "core/json_writer.h"
#include "global_state/blocking_pool.h"
#include "library/episode.h"
#include "library/playability.h"
#include "server/media_files.h"
#include "server/peer_work.h"
#include "server/stream.h"

namespace vm {

namespace asio = boost::asio;
using http::Request;
using http::Response;

const http::RecordDecl<PlayabilityQuery>& playability_query_decl() {
  static const http::RecordDecl<PlayabilityQuery> decl{
      "PlayabilityQuery", {http::field("episode", &PlayabilityQuery::episode, http::Presence::Default)}};
  return decl;
}

const http::RecordDecl<ProgressBody>& progress_body_decl() {
  static const http::RecordDecl<ProgressBody> decl{
      "ProgressBody",
      {http::field("movieId", &ProgressBody::movie_id),
       http::field("episode", &ProgressBody::episode, http::Presence::Default),
       http::field("positionSecs", &ProgressBody::position_secs)}};
  return decl;
}

int64_t effective_progress_episode(const Movie& movie, int64_t episode) { return effective_episode(movie, episode); }

namespace {

// Catalog work on a pool answers api_internal_error(context, …) when it throws.
auto join_failed(std::string context) {
  // The closure owns its context string, because it is called only after the job has failed, long
  // after join_failed returned.
  return [context = std::move(context)](std::string_view what) {
    return api_internal_error(context, Error(std::string(what)));
  };
}

// Three outcomes: a ready error response when the query fails, an empty optional when no title has
// this id, or the title. Callers test them in that order, since each gives a different answer to
// the absent title. It blocks on the catalog, so it is called from pool jobs only.
Result<std::optional<Movie>, Response> read_movie(const DbHandle& db, int64_t id) {
  return with_catalog(db, [&](db::Connection& c) -> Result<std::optional<Movie>, Response> {
    auto m = get_movie(c, id);
    if (!m) return fail(api_internal_error("query", m.error()));
    return std::move(*m);
  });
}

}  // namespace

// Handlers are coroutines with their state as parameters: the router may copy and drop
// a handler's closure while a call is suspended.
namespace {

asio::awaitable<Response> movie(DbHandle db, Request& req) {
  auto id = http::path_i64(req, "id");
  if (!id) co_return std::move(id).error();
  auto entering = peer_catalog_work().enter(req);
  auto place = co_await std::move(entering);
  if (!place) co_return client_gone_response();
  auto work = [db, id = *id, scope = req.scope]() {
    // Tested again on the pool thread: a client may have left while the job sat in the queue, and
    // then the query is skipped.
    if (scope && scope->abandoned) return client_gone_response();
    auto movie = read_movie(db, id);
    if (!movie) return std::move(movie).error();
    if (!*movie) return http::empty_response(404);
    return http::json_response(200, serialize_movie(**movie));
  };
  auto op = run_blocking_or(blocking_pool(), std::move(work), join_failed("query join"));
  co_return co_await std::move(op);
}

}  // namespace

http::Handler handle_movie(LanServerState state) {
  return [db = state.db](Request& req) { return movie(db, req); };
}

namespace {

// Runs in two stages on two pools. A short catalog job rules out unknown titles and episodes with
// a 404, so those never take a probe thread; only then does the route wait for a probe place and
// resolve the playability.
asio::awaitable<Response> playability(DbHandle db, std::string ffprobe, Request& req) {
  auto id = http::path_i64(req, "id");
  if (!id) co_return std::move(id).error();
  auto q = http::decode_query(req, playability_query_decl());
  if (!q) co_return std::move(q).error();
  const int64_t episode = q->episode;
  auto entering = peer_catalog_work().enter(req);
  auto place = co_await std::move(entering);
  if (!place) co_return client_gone_response();
  auto check = [db, id = *id, episode, scope = req.scope]() {
    if (scope && scope->abandoned) return client_gone_response();
    auto movie = read_movie(db, id);
    if (!movie) return std::move(movie).error();
    if (!*movie) return http::text_response(404, "movie not found");
    if (!episode_file(**movie, episode)) return http::text_response(404, "episode not found");
    // Status 0 is no HTTP status, so it marks "checks passed" within this coroutine and is never
    // sent. Any other status, such as 404, is returned as the answer below.
    return http::empty_response(0);  // go on
  };
  auto checking = run_blocking_or(blocking_pool(), std::move(check), join_failed("query join"));
  auto checked = co_await std::move(checking);
  // Given back before the wait for a probe place. Held any longer, it would count against the
  // peer's catalog share during a slow probe and keep that peer's other catalog requests waiting.
  place.reset();
  if (checked.status != 0) co_return checked;
  auto probing = peer_probe_work().enter(req);
  auto probe_place = co_await std::move(probing);
  if (!probe_place) co_return client_gone_response();
  // A reset while the probe waited for its thread skips it.
  auto decide = [db, id = *id, episode, ffprobe, scope = req.scope]() {
    if (scope && scope->abandoned) return client_gone_response();
    // Takes the id rather than the title read in the first stage, so a title that changed between
    // the two jobs is not judged from the old copy.
    auto p = resolve_playability(db, id, episode, ffprobe);
    if (!p) return api_internal_error("playability", p.error());
    return http::json_response(200, json::quote(*p));
  };
  // A probe can hang for its whole deadline: on the probe pool, never before catalog work.
  auto deciding = run_blocking_or(probe_pool(), std::move(decide), join_failed("playability join"));
  co_return co_await std::move(deciding);
}

}  // namespace

http::Handler handle_playability(LanServerState state, RouteTools tools) {
  // The program name is asked for at each request, not once at registration; the coroutine then
  // holds its own copy.
  return
      [db = state.db, tools = std::move(tools)](Request& req) { return playability(db, tools.ffprobe_program(), req); };
}

namespace {

asio::awaitable<Response> progress(DbHandle db, Request& req) {
  auto body = co_await http::decode_json_body(req, progress_body_decl());
  if (!body) co_return std::move(body).error();
  // -0.0 passes (it is not below zero); NaN fails the finite test.
  if (!std::isfinite(body->position_secs) || body->position_secs < 0)
    co_return bad_request_response("positionSecs must be a finite, non-negative number");
  if (body->episode < 0) co_return bad_request_response("episode must be non-negative");
  auto entering = peer_catalog_work().enter(req);
  auto place = co_await std::move(entering);
  if (!place) co_return client_gone_response();
  // Unlike the two reads above, this job does not look at whether the client has left: a position
  // already queued is still stored, as when a player reports its last position and closes.
  auto work = [db, b = *body]() {
    auto movie = read_movie(db, b.movie_id);
    if (!movie) return std::move(movie).error();
    // The id came in the body, not in the path, so an unknown one is a bad request here rather
    // than a 404.
    if (!*movie) return bad_request_response("unknown movieId");
    // The same resolved episode is used for the file check and for the stored row, so progress is
    // not saved under a number that was never checked.
    const int64_t episode = effective_progress_episode(**movie, b.episode);
    if (!episode_file(**movie, episode)) return bad_request_response("episode does not exist for movieId");
    return with_catalog(db, [&](db::Connection& c) {
      if (auto w = upsert_progress(c, b.movie_id, episode, b.position_secs); !w)
        return api_internal_error("query", w.error());
      return http::empty_response(204);
    });
  };
  auto op = run_blocking_or(blocking_pool(), std::move(work), join_failed("query join"));
  co_return co_await std::move(op);
}

}  // namespace

http::Handler handle_progress(LanServerState state) {
  return [db = state.db](Request& req) { return progress(db, req); };
}

// Routes go into three groups: the JSON API, the file routes, and the routes whose path carries a
// capability. A new route must join the group whose handling it needs, since the group and not the
// path pattern is what is chosen here.
void add_content_routes(LanRouterOptions& options, const LanServerState& state, RouteTools tools) {
  options.api.push_back({"GET", "/api/movies", handle_movies(state)});
  options.api.push_back({"GET", "/api/movie/{id}", handle_movie(state)});
  options.api.push_back({"GET", "/api/playability/{id}", handle_playability(state, tools)});
  options.api.push_back({"POST", "/api/progress", handle_progress(state)});
  options.api.push_back({"POST", "/api/stream", handle_stream(state, tools)});
  options.files.push_back({"GET", "/stream/{session}/{*file}", handle_stream_file(tools)});
  options.files.push_back({"GET", "/media/{*path}", handle_media_file(state)});
  options.capability.push_back({"GET", "/cast-media/{capability}/{*path}", handle_cast_media_file(state)});
  options.capability.push_back(
      {"GET", "/cast-stream/{capability}/{session}/{*file}", handle_cast_stream_file(state, tools)});
}

}  // namespace vm
