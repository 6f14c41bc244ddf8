// A raw-frame HTTP/2 client for the hostile-client tests: frames written byte by byte
// (header blocks in plain HPACK, no Huffman), and the server's frames read back, its
// header blocks decoded with nghttp2's inflater. It sends what no well-behaved client
// would: endless CONTINUATION frames, DATA on refused streams, a window kept shut.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_client.h"

namespace vm::test::h2 {

enum FrameType : uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7, kWindowUpdate = 8,
                           kContinuation = 9 };
enum Flags : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum Setting : uint16_t { kInitialWindowSize = 4 };

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// The client preface and its SETTINGS.
std::string preface(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {});
std::string window_update(uint32_t stream, uint32_t increment);

// HPACK pieces: an indexed field, and a literal (added to the dynamic table when `index`).
std::string hpack_indexed(uint32_t index);
std::string hpack_literal(std::string_view name, std::string_view value, bool index = false);
// A request's header block: the pseudo-headers, then `headers` as literals.
std::string request_block(std::string_view method, std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& headers);

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// What came for one stream so far.
struct Seen {
  int status = 0;                 // the answer's :status; 0 before it came
  std::optional<uint32_t> reset;  // the code of the server's RST_STREAM
  size_t body = 0;                // DATA bytes received
  bool ended = false;             // END_STREAM received
};

// One connection: send frames, read the server's. Every frame read is kept track of:
// SETTINGS acknowledged, answers recorded per stream, the server's flow-control windows
// followed, so that a test can send bodies as a well-behaved client would.
class Client {
 public:
  // `source`: the loopback address to connect from (RawConnection).
  explicit Client(uint16_t port, int receive_buffer = 0, const char* source = nullptr);
  ~Client();
  bool send(std::string_view bytes) { return conn_.send(bytes); }
  // The next frame within the timeout; none on timeout or close.
  std::optional<Frame> next(std::chrono::milliseconds timeout);
  // Reads frames until the stream's answer: its :status, or 0 when the stream was reset
  // (RST_STREAM, its code in `reset`) or nothing came.
  int status_of(uint32_t stream, std::chrono::milliseconds timeout, uint32_t* reset = nullptr);
  bool peer_closed(std::chrono::milliseconds timeout) { return conn_.peer_closed(timeout); }
  int fd() const { return conn_.fd(); }

  const Seen& seen(uint32_t stream) { return seen_[stream]; }
  // The DATA bytes that the server's windows (the connection's and the stream's) admit
  // on `stream` now.
  int64_t sendable(uint32_t stream) const;
  // DATA frames on `stream` (at most sendable() bytes), counted against the windows;
  // data_frames only makes them, for a test that sends them with other frames.
  bool send_data(uint32_t stream, std::string_view bytes, bool end_stream) {
    return send(data_frames(stream, bytes, end_stream));
  }
  std::string data_frames(uint32_t stream, std::string_view bytes, bool end_stream);
  // Reads one frame; false on timeout or close.
  bool pump(std::chrono::milliseconds timeout) { return next(timeout).has_value(); }

 private:
  void absorb(const Frame& f);
  RawConnection conn_;
  std::string buffer_;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  std::map<uint32_t, Seen> seen_;
  bool goaway_ = false;
  int64_t connection_window_ = 65535;
  int64_t initial_window_ = 65535;           // the server's SETTINGS_INITIAL_WINDOW_SIZE
  std::map<uint32_t, int64_t> stream_delta_;  // updates less bytes sent, per stream
};

}  // namespace vm::test::h2
