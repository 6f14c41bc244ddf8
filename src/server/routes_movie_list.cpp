#include "server/routes_library.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <utility>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "global_state/blocking_pool.h"
#include "server/peer_work.h"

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

// List answers in flight: a few per connection, and a share per peer of what all peers
// have, each holding one piece at most. Past either the answer is "busy".
constexpr size_t kListsPerConnection = 4;
constexpr size_t kListsInFlight = 64;

class ConnectionLists {
 public:
  bool enter(uint64_t connection) {
    std::lock_guard lock(mutex_);
    size_t& n = held_[connection];
    if (n >= kListsPerConnection) return false;
    ++n;
    return true;
  }
  void leave(uint64_t connection) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(connection);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, size_t> held_;
};

ConnectionLists& connection_lists() {
  static auto* lists = new ConnectionLists();
  return *lists;
}

PeerWork& peer_lists() {
  static auto* lists = new PeerWork(kListsInFlight, kListsPerConnection);
  return *lists;
}

// The places of one list answer, given back when the answer ends or its stream goes.
struct ListPlace {
  ListPlace(PeerWork::Place p, std::optional<uint64_t> c) : peer(std::move(p)), connection(c) {}
  ListPlace(ListPlace&& o) noexcept : peer(std::move(o.peer)), connection(std::exchange(o.connection, std::nullopt)) {}
  ListPlace& operator=(ListPlace&&) = delete;
  ~ListPlace() {
    if (connection) connection_lists().leave(*connection);
  }
  PeerWork::Place peer;
  std::optional<uint64_t> connection;
};

std::optional<ListPlace> enter_list(const Request& req) {
  if (!req.scope) return ListPlace(PeerWork::Place(nullptr, {}), std::nullopt);
  auto peer = peer_lists().try_enter(req.scope->peer);
  if (!peer) return std::nullopt;
  if (!connection_lists().enter(req.scope->connection)) return std::nullopt;
  return std::optional<ListPlace>(std::in_place, std::move(*peer), req.scope->connection);
}

// The pieces waiting for the piece thread, per peer, and whose turn is next: one piece
// of each peer with work waiting before the next of any, so that a peer reading many
// long lists slows only itself.
struct PieceTurns {
  std::mutex mutex;
  std::unordered_map<std::string, std::deque<std::function<void()>>> waiting;
  std::deque<std::string> turns;  // peers with work waiting, next first
  bool posted = false;            // a run_turn is on the pool
};

PieceTurns& piece_turns() {
  static auto* turns = new PieceTurns();
  return *turns;
}

// One piece of the peer whose turn it is; posted anew while work waits, so that the
// pool's other work is not held behind a long queue.
void run_turn() {
  PieceTurns& t = piece_turns();
  std::function<void()> work;
  {
    std::lock_guard lock(t.mutex);
    std::string peer = std::move(t.turns.front());
    t.turns.pop_front();
    auto it = t.waiting.find(peer);
    work = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      t.waiting.erase(it);
    } else {
      t.turns.push_back(std::move(peer));
    }
  }
  try {
    work();
  } catch (...) {
    // Its answer is cut short; the other peers' turns go on.
  }
  {
    std::lock_guard lock(t.mutex);
    t.posted = !t.turns.empty();
    if (!t.posted) return;
  }
  asio::post(piece_pool(), run_turn);
}

// Runs `work` on the piece pool in its peer's turn.
void post_piece(const std::string& peer, std::function<void()> work) {
  PieceTurns& t = piece_turns();
  {
    std::lock_guard lock(t.mutex);
    auto& queue = t.waiting[peer];
    if (queue.empty()) t.turns.push_back(peer);
    queue.push_back(std::move(work));
    if (std::exchange(t.posted, true)) return;
  }
  asio::post(piece_pool(), run_turn);
}

// The list goes out in pieces of about 64 KiB read on the piece pool, each under its
// own hold of the catalog: a long list never sits whole in memory (nor in the pool
// threads' heaps afterwards). A piece is read only when the one before has been sent
// (the connection asks for it then), so a stalled reader holds one piece; the buffer
// of a piece sent is written into again. A list that fits one piece keeps its
// Content-Length.
struct PieceRead {
  std::string text;
  std::optional<Error> error;
  bool last = false;
};

struct MoviePieces {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, PieceRead)>;
  MoviePieces(MoviesQuery q, DbHandle d, std::shared_ptr<http::RequestScope> sc, ListPlace pl,
              const asio::any_io_executor& ex)
      : pieces(std::move(q)), db(std::move(d)), scope(std::move(sc)), place(std::move(pl)), ready(ex, 1) {}
  MovieListPieces pieces;  // used by the one read under way only
  DbHandle db;
  std::shared_ptr<http::RequestScope> scope;
  ListPlace place;
  Channel ready;
  std::mutex spare_mutex;
  std::string spare;  // the last piece sent, written into by the next read
  std::optional<std::string> first;  // read before the answer's head
  bool reading = false;  // a read is posted and its piece not taken yet
  bool finished = false;
};

void read_piece(std::shared_ptr<MoviePieces> p) {
  p->reading = true;
  const std::string peer = p->scope ? p->scope->peer : std::string();
  post_piece(peer, [p] {
    PieceRead r;
    if (p->scope && p->scope->abandoned.load(std::memory_order_relaxed)) {
      // The client left: the piece would go nowhere.
      r.error = Error("client gone");
      p->ready.try_send(boost::system::error_code{}, std::move(r));
      return;
    }
    std::string buffer;
    {
      std::lock_guard lock(p->spare_mutex);
      buffer = std::move(p->spare);
      p->spare = std::string();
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
    } catch (...) {
      r.error = Error("piece read failed");
    }
    p->ready.try_send(boost::system::error_code{}, std::move(r));
  });
}

// The next piece: read now, or taken when a read that an earlier, cancelled wait
// posted ends.
asio::awaitable<PieceRead> take_piece(std::shared_ptr<MoviePieces> p) {
  if (!p->reading) read_piece(p);
  PieceRead r = co_await p->ready.async_receive(asio::use_awaitable);
  p->reading = false;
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
    if (p->scope && p->scope->abandoned.load(std::memory_order_relaxed)) throw std::runtime_error("client gone");
    std::fprintf(stderr, "api query: %s\n", r.error->outer().c_str());
    throw std::runtime_error("movie list cut short");
  }
  p->finished = r.last;
  co_return std::move(r.text);
}

asio::awaitable<Response> movies(DbHandle db, Request& req) {
  auto q = http::decode_query(req, movies_query_decl());
  if (!q) co_return std::move(q).error();
  auto place = enter_list(req);
  if (!place) co_return http::text_response(503, "busy");
  const auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<MoviePieces>(std::move(*q), db, req.scope, std::move(*place), ex);
  std::exception_ptr failed;
  PieceRead first;
  try {
    first = co_await take_piece(p);
  } catch (...) {
    failed = std::current_exception();
  }
  if (req.abandoned()) co_return client_gone_response();
  if (failed) co_return api_internal_error("query join", Error(exception_text(failed)));
  if (first.error) co_return api_internal_error("query", *first.error);
  if (first.last) co_return http::json_response(200, std::move(first.text));
  p->first = std::move(first.text);
  Response res;
  res.add_header("content-type", std::string(http::kApplicationJson));
  auto recycle = [p](std::string sent) {
    std::lock_guard lock(p->spare_mutex);
    if (sent.capacity() > p->spare.capacity()) p->spare = std::move(sent);
  };
  res.body = http::PullStream{[p] { return next_movie_piece(p); }, std::nullopt, std::move(recycle)};
  co_return res;
}

}  // namespace

http::Handler handle_movies(LanServerState state) {
  return [db = state.db](Request& req) { return movies(db, req); };
}

}  // namespace vm
