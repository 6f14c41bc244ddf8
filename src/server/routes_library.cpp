#include "server/routes_library.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>

#include "core/json_writer.h"
#include "global_state/blocking_pool.h"
#include "library/playability.h"
#include "server/media_files.h"
#include "server/stream.h"

namespace vm {

namespace asio = boost::asio;
using http::Request;
using http::Response;

const http::RecordDecl<MoviesQuery>& movies_query_decl() {
  static const http::RecordDecl<MoviesQuery> decl{
      "MoviesQuery",
      {http::field("offset", &MoviesQuery::offset), http::field("limit", &MoviesQuery::limit),
       http::field("search", &MoviesQuery::search)}};
  return decl;
}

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

int64_t effective_progress_episode(const Movie& movie, int64_t episode) {
  if (episode != 0) return episode;
  return movie.children_json ? 1 : 0;
}

namespace {

Response join_failure(std::string_view context, std::exception_ptr e) {
  std::string what = "task did not complete";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::fprintf(stderr, "api %.*s: %s\n", static_cast<int>(context.size()), context.data(), what.c_str());
  return http::text_response(500, "internal error");
}

// Runs catalog work on the blocking pool; a task that throws is a join failure.
template <class F>
asio::awaitable<Response> on_pool(std::string join_context, F f, asio::thread_pool& pool = blocking_pool()) {
  std::exception_ptr failed;
  try {
    co_return co_await run_blocking(pool, std::move(f));
  } catch (...) {
    failed = std::current_exception();
  }
  co_return join_failure(join_context, failed);
}

Result<std::optional<Movie>, Response> read_movie(const DbHandle& db, int64_t id) {
  std::lock_guard lock(db->mutex);
  auto m = get_movie(db->conn, id);
  if (!m) return fail(api_internal_error("query", m.error()));
  return std::move(*m);
}

}  // namespace

// Handlers are coroutines with their state as parameters: the router may copy and drop
// a handler's closure while a call is suspended.
namespace {

asio::awaitable<Response> movies(DbHandle db, Request& req) {
  auto q = http::decode_query(req, movies_query_decl());
  if (!q) co_return std::move(q).error();
  auto work = [db, q = std::move(*q)]() {
    std::vector<Movie> movies;
    {
      std::lock_guard lock(db->mutex);
      auto rows = list_movies(db->conn, q);
      if (!rows) return api_internal_error("query", rows.error());
      movies = std::move(*rows);
    }
    return http::json_response(200, serialize_movies(movies));
  };
  co_return co_await on_pool("query join", std::move(work));
}

}  // namespace

http::Handler handle_movies(LanServerState state) {
  return [db = state.db](Request& req) { return movies(db, req); };
}

namespace {

asio::awaitable<Response> movie(DbHandle db, Request& req) {
  auto id = http::path_i64(req, "id");
  if (!id) co_return std::move(id).error();
  auto work = [db, id = *id]() {
    auto movie = read_movie(db, id);
    if (!movie) return std::move(movie).error();
    if (!*movie) return http::empty_response(404);
    return http::json_response(200, serialize_movie(**movie));
  };
  co_return co_await on_pool("query join", std::move(work));
}

}  // namespace

http::Handler handle_movie(LanServerState state) {
  return [db = state.db](Request& req) { return movie(db, req); };
}

namespace {

asio::awaitable<Response> playability(DbHandle db, std::string ffprobe, Request& req) {
  auto id = http::path_i64(req, "id");
  if (!id) co_return std::move(id).error();
  auto q = http::decode_query(req, playability_query_decl());
  if (!q) co_return std::move(q).error();
  const int64_t episode = q->episode;
  auto check = [db, id = *id, episode]() {
    auto movie = read_movie(db, id);
    if (!movie) return std::move(movie).error();
    if (!*movie) return http::text_response(404, "movie not found");
    if (!episode_file(**movie, episode)) return http::text_response(404, "episode not found");
    return http::empty_response(0);  // go on
  };
  auto checked = co_await on_pool("query join", std::move(check));
  if (checked.status != 0) co_return checked;
  auto decide = [db, id = *id, episode, ffprobe]() {
    auto p = resolve_playability(db, id, episode, ffprobe);
    if (!p) return api_internal_error("playability", p.error());
    return http::json_response(200, json::quote(*p));
  };
  // A probe can hang for its whole deadline: on the probe pool, never before catalog work.
  co_return co_await on_pool("playability join", std::move(decide), probe_pool());
}

}  // namespace

http::Handler handle_playability(LanServerState state, RouteTools tools) {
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
  auto work = [db, b = *body]() {
    auto movie = read_movie(db, b.movie_id);
    if (!movie) return std::move(movie).error();
    if (!*movie) return bad_request_response("unknown movieId");
    const int64_t episode = effective_progress_episode(**movie, b.episode);
    if (!episode_file(**movie, episode)) return bad_request_response("episode does not exist for movieId");
    std::lock_guard lock(db->mutex);
    if (auto w = upsert_progress(db->conn, b.movie_id, episode, b.position_secs); !w)
      return api_internal_error("query", w.error());
    return http::empty_response(204);
  };
  co_return co_await on_pool("query join", std::move(work));
}

}  // namespace

http::Handler handle_progress(LanServerState state) {
  return [db = state.db](Request& req) { return progress(db, req); };
}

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
