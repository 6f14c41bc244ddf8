#include "server/routes_library.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "global_state/blocking_pool.h"

// GET /api/movies, apart from the other library routes: its read-ahead channel is the
// costliest code of the API to compile.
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
  if (failed) co_return api_internal_error("query join", Error(exception_text(failed)));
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

}  // namespace vm
