#include "server/routes_library.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "cast/episode.h"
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

int64_t effective_progress_episode(const Movie& movie, int64_t episode) { return effective_episode(movie, episode); }

namespace {

Response join_failure(std::string_view context, std::string_view what) {
  std::fprintf(stderr, "api %.*s: %.*s\n", static_cast<int>(context.size()), context.data(),
               static_cast<int>(what.size()), what.data());
  return http::text_response(500, "internal error");
}

// Catalog work on a pool answers join_failure(context, …) when it throws.
auto join_failed(std::string context) {
  return [context = std::move(context)](std::string_view what) { return join_failure(context, what); };
}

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

// The list goes out in pieces read on the piece pool, each under its own hold of the
// catalog: a long list never sits whole in memory (nor in the pool threads' heaps
// afterwards). The next piece is read while the current one is sent, so at most two
// are held. A list that fits one piece keeps its Content-Length.
struct PieceRead {
  std::string text;
  std::optional<Error> error;
  bool last = false;
};

struct MoviePieces {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, PieceRead)>;
  MoviePieces(MoviesQuery q, DbHandle d, const asio::any_io_executor& ex)
      : pieces(std::move(q)), db(std::move(d)), ready(ex, 1) {}
  MovieListPieces pieces;  // used by the one read under way only
  DbHandle db;
  Channel ready;
  // Pieces already sent, written into again: a long list then reuses two buffers
  // instead of taking new ones from whichever pool thread's heap.
  std::mutex spare_mutex;
  std::vector<std::string> spare;
  std::optional<std::string> first;  // read before the answer's head
  bool finished = false;
};

void read_ahead(std::shared_ptr<MoviePieces> p) {
  asio::post(piece_pool(), [p] {
    PieceRead r;
    std::string buffer;
    {
      std::lock_guard lock(p->spare_mutex);
      if (!p->spare.empty()) {
        buffer = std::move(p->spare.back());
        p->spare.pop_back();
      }
    }
    try {
      with_catalog(p->db, [&](db::Connection& c) {
        auto piece = p->pieces.next(c, std::move(buffer));
        if (piece) {
          r.text = std::move(*piece);
        } else {
          r.error = std::move(piece).error();
        }
        r.last = p->pieces.done();
      });
    } catch (const std::exception& e) {
      r.error = Error(e.what());
    }
    p->ready.try_send(boost::system::error_code{}, std::move(r));
  });
}

// Takes the piece read ahead and starts reading the one after it.
asio::awaitable<PieceRead> take_piece(std::shared_ptr<MoviePieces> p) {
  PieceRead r = co_await p->ready.async_receive(asio::use_awaitable);
  if (!r.error && !r.last) read_ahead(p);
  co_return r;
}

// A failure after the head can only end the answer early: the connection closes (or
// the stream is reset) and the client sees a cut list, never a complete-looking one.
asio::awaitable<std::optional<std::string>> next_movie_piece(std::shared_ptr<MoviePieces> p) {
  if (p->first) {
    std::optional<std::string> out = std::move(p->first);
    p->first.reset();
    co_return out;
  }
  if (p->finished) co_return std::nullopt;
  PieceRead r = co_await take_piece(p);
  if (r.error) {
    std::fprintf(stderr, "api query: %s\n", r.error->outer().c_str());
    throw std::runtime_error("movie list cut short");
  }
  p->finished = r.last;
  co_return std::move(r.text);
}

asio::awaitable<Response> movies(DbHandle db, Request& req) {
  auto q = http::decode_query(req, movies_query_decl());
  if (!q) co_return std::move(q).error();
  const auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<MoviePieces>(std::move(*q), db, ex);
  read_ahead(p);
  std::exception_ptr failed;
  PieceRead first;
  try {
    first = co_await take_piece(p);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return join_failure("query join", exception_text(failed));
  if (first.error) co_return api_internal_error("query", *first.error);
  if (first.last) co_return http::json_response(200, std::move(first.text));
  p->first = std::move(first.text);
  Response res;
  res.add_header("content-type", std::string(http::kApplicationJson));
  auto recycle = [p](std::string sent) {
    std::lock_guard lock(p->spare_mutex);
    if (p->spare.size() < 2) p->spare.push_back(std::move(sent));
  };
  res.body = http::PullStream{[p] { return next_movie_piece(p); }, std::nullopt, std::move(recycle)};
  co_return res;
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
  auto op = run_blocking_or(blocking_pool(), std::move(work), join_failed("query join"));
  co_return co_await std::move(op);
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
  auto checking = run_blocking_or(blocking_pool(), std::move(check), join_failed("query join"));
  auto checked = co_await std::move(checking);
  if (checked.status != 0) co_return checked;
  auto decide = [db, id = *id, episode, ffprobe]() {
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
