// The parts of one HTTP/2 connection (http2.cpp): its streams, the request bodies that
// flow control paces (http2_body.cpp), nghttp2's callbacks (http2_callbacks.cpp) and
// the answers they submit (http2_respond.cpp). Everything here runs on the socket's
// executor, one thread: nothing is locked.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/http/connection.h"
#include "server/http/connection_state.h"
#include "server/http/file_body.h"
#include "server/http/file_share.h"

namespace vm::http::h2 {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kPiece = kUncachedPiece;
// The least a file stream reads at a time, however small its window.
inline constexpr size_t kMinFileRead = 1024;
inline constexpr uint32_t kMaxStreams = 100;
// A route counts against kMaxStreams until it returns, not until its stream closes: a
// reset stream frees no place while its route still works. A connection that resets
// routes still running past one of these bounds is told GOAWAY (ENHANCE_YOUR_CALM).
inline constexpr size_t kResetBurst = 200;
inline constexpr std::chrono::seconds kResetWindow{10};
// ... or more than half its streams, once it has reset this many.
inline constexpr uint64_t kResetFloor = 200;
// Fields of one header list (each costs a record beside its bytes); browsers send a
// few dozen, cookie crumbs included.
inline constexpr size_t kMaxHeaderFields = 256;
// What one connection's request bodies may hold together, read or waiting to be read:
// two bodies at the routes' own limit (2 MiB). Past it only the oldest reader takes
// more (so one body always moves and ends); the others wait, each holding back only
// its own stream's window: their bytes gave the connection's window back on arrival.
inline constexpr size_t kConnectionBodyBound = 4 * 1024 * 1024;
// A body no one reads is dropped as it comes, its window still given, so that a client
// still sending sees the answer, as HTTP/1.1 lingers; past kLingerLimit or kLingerTime
// after the answer the stream is reset.

struct Session;

// A request body as its route reads it. DATA is kept only up to the stream's window,
// which reopens only as the route takes what arrived.
struct H2Body final : BodySource {
  H2Body(std::weak_ptr<Session> s, int32_t id, const boost::asio::any_io_executor& ex)
      : session(std::move(s)), stream_id(id), wake(ex) {}
  boost::asio::awaitable<BodyRead> read_all(size_t limit) override;

  std::weak_ptr<Session> session;
  int32_t stream_id;
  std::string pending;  // received, not taken by a read yet
  size_t held = 0;      // pending plus what the read under way took (counted by the session)
  // Bytes of pending whose connection window is not given back yet: those that came
  // before the route began to read (so that bodies sent before the checks stay under
  // the connection's window).
  size_t unreturned = 0;
  uint64_t received = 0;
  Clock::time_point started{};
  bool ended = false;    // END_STREAM seen
  bool gone = false;     // the stream closed or was reset
  bool discard = false;  // no one will read on: DATA is dropped as it comes
  bool used = false;
  bool reading = false;
  boost::asio::steady_timer wake;
};

struct Stream {
  int32_t id = 0;
  Request req;
  // Its route has been started and has not returned yet (counted in routes_running).
  bool route_running = false;
  std::shared_ptr<RequestScope> scope;  // told when the stream closes
  Clock::time_point progress = Clock::now();
  size_t header_bytes = 0, header_fields = 0;
  bool header_overflow = false;
  bool headers_done = false;
  bool remote_done = false;  // END_STREAM received
  std::shared_ptr<H2Body> body;
  bool answered = false;
  bool closed = false;
  size_t discarded = 0;
  bool reset_sent = false;
  std::optional<Clock::time_point> lingering;  // since the answer ended, the request not
  bool file = false;  // counted among the connection's file streams
  // A file answer past the connection's bound: it waits, its descriptor closed, until
  // one of the connection's file streams ends; then its route runs again.
  std::optional<Clock::time_point> waiting_since;
  std::shared_ptr<FileClaim> claim;  // its place in the peer's share of file answers
  // The answer's body as nghttp2 pulls it.
  Body source;
  std::string owned;  // the piece being sent
  std::string_view view;
  bool source_done = false;
  bool fetching = false;
  // Ends a fetch that waits for an event-stream piece once the stream or session is
  // gone, so that no task outlives its connection until the next keep-alive.
  boost::asio::cancellation_signal cancel;
  uint64_t file_offset = 0, file_left = 0;
};

struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<ConnectionState> c, RouterHandle r, std::shared_ptr<const ConnectionOptions> o);
  ~Session();

  std::shared_ptr<ConnectionState> conn;
  RouterHandle router;
  std::shared_ptr<const ConnectionOptions> options;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams;
  boost::asio::steady_timer wake_timer;
  boost::asio::steady_timer tick_timer;
  bool dirty = false;
  bool dead = false;       // reader saw the end, or a fatal protocol error
  bool finished = false;   // writer done
  bool writing = false;
  bool was_idle = true;
  size_t held_body = 0;    // what every H2Body of the connection holds
  size_t file_streams = 0;
  std::deque<std::weak_ptr<Stream>> waiting_files;  // oldest first
  size_t routes_running = 0;
  // Resets of streams whose route was running: their times within kResetWindow, and
  // the counts over the connection's life.
  std::deque<Clock::time_point> recent_resets;
  uint64_t streams_seen = 0, resets_seen = 0;
  // The header block being received: its bytes on the wire and decoded.
  size_t block_wire = 0, block_decoded = 0;

  void wake() {
    dirty = true;
    wake_timer.cancel();
  }
  Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Session life and deadlines (http2.cpp).
  bool start(std::string_view first);
  bool receive(std::string_view bytes);
  void stop_gracefully();
  // Whether the stream waits for its peer: for the rest of its header block, for body
  // bytes its route is reading, or for window to send its answer.
  bool waits_on_peer(const Stream& s) const;
  bool send_window_shut(const Stream& s) const;
  // A connection whose streams all wait on the peer is idle: evictable, and closed once
  // the read timeout passes without progress.
  void refresh_idle();
  void end_stream(Stream& s);
  // Resets the streams that made no progress within their deadline.
  void check_deadlines();
  boost::asio::awaitable<void> ticker();
  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> writer();

  // Request bodies under flow control (http2_body.cpp).
  void release_body(H2Body& b);
  // Gives back the connection's window for the body's bytes that still hold it.
  void return_connection_window(H2Body& b);
  // The oldest stream whose route is reading its body: it may take more past the bound.
  bool oldest_reader(int32_t id) const;
  // No one reads this body any more: what is kept is dropped, and the connection's
  // window given back (the stream's stays shut, so the peer sends at most its window).
  void discard_body(H2Body& b);

  // Requests to routes and their answers (http2_respond.cpp).
  void dispatch(const std::shared_ptr<Stream>& s);
  // Starts the stream's route as a task of its own, counted until it returns.
  void start_route(const std::shared_ptr<Stream>& s);
  // The peer reset a stream whose route still runs: past the bounds, GOAWAY.
  void note_reset(const Stream& s);  static boost::asio::awaitable<void> run_request(std::shared_ptr<Session> self, std::shared_ptr<Stream> s);
  // Runs the routes of file streams that waited, as places among the connection's file
  // streams free up; each place is taken at once, so that a later stream cannot pass.
  void start_waiting_files();
  void refuse(const Stream& s);
  void submit(const std::shared_ptr<Stream>& s, Response res);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user);
  // The next piece of a paced body; resumes the stream when it is there.
  static boost::asio::awaitable<void> fetch(std::shared_ptr<Session> self, std::shared_ptr<Stream> s);

  // nghttp2's callbacks (http2_callbacks.cpp); `user` is the Session.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user);
};

}  // namespace vm::http::h2
