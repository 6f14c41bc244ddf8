/*
 * Builds HTTP/2 frames and HPACK header blocks as plain byte strings, and runs a client connection
 * that reads the server's frames back. The builders check nothing, so a test can send what the
 * protocol forbids. On the reading side, next() cuts one frame from the buffered bytes and hands
 * it to absorb(), which updates the per-stream records, the flow-control windows and the GOAWAY
 * flag before the caller sees the frame. That state moves only while frames are read, so
 * status_of() pumps frames itself, and sendable() is only as fresh as the last read.
 */
#include "server/h2_frames.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>

namespace vm::test::h2 {

namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// RFC 7541, 5.1: an integer with an N-bit prefix, the first byte's high bits in `first`.
std::string hpack_int(uint32_t v, int prefix_bits, uint8_t first) {
  std::string out;
  const uint32_t max = (1u << prefix_bits) - 1;
  // A value equal to max must take the long form, since an all-ones prefix means more bytes
  // follow. With 7 bits, 126 is the single byte 7e, 127 is 7f 00, and 300 leaves 173 and becomes
  // 7f ad 01.
  if (v < max) {
    out += static_cast<char>(first | v);
    return out;
  }
  out += static_cast<char>(first | max);
  v -= max;
  while (v >= 128) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// The 0 leaves the top bit of the length byte clear, which marks the bytes as raw rather than
// Huffman-coded.
std::string hpack_string(std::string_view s) { return hpack_int(static_cast<uint32_t>(s.size()), 7, 0) + std::string(s); }

}  // namespace

// The length field has 24 bits, so a payload must stay below 16 MiB. The stream's top bit is
// reserved and masked off.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const uint32_t len = static_cast<uint32_t>(payload.size());
  out += static_cast<char>((len >> 16) & 0xff);
  out += static_cast<char>((len >> 8) & 0xff);
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put_u32(out, stream & 0x7fffffff);
  out += payload;
  return out;
}

// Each setting takes six bytes, id then value: {4, 0} becomes 00 04 00 00 00 00. With no settings
// an empty SETTINGS frame still follows, as the protocol requires one there.
std::string preface(const std::vector<std::pair<uint16_t, uint32_t>>& settings) {
  std::string payload;
  for (auto [id, value] : settings) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id & 0xff);
    put_u32(payload, value);
  }
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, payload);
}

std::string window_update(uint32_t stream, uint32_t increment) {
  std::string payload;
  put_u32(payload, increment);
  return frame(kWindowUpdate, 0, stream, payload);
}

std::string hpack_indexed(uint32_t index) { return hpack_int(index, 7, 0x80); }

std::string hpack_literal(std::string_view name, std::string_view value, bool index) {
  // With incremental indexing: 01000000; without: 00000000 (new name both times).
  return std::string(1, index ? '\x40' : '\x00') + hpack_string(name) + hpack_string(value);
}

// Pseudo-headers must precede the ordinary ones. No field is indexed, so the block leaves the
// server's dynamic table unchanged. The caller still has to wrap it in a frame.
std::string request_block(std::string_view method, std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = hpack_literal(":method", method) + hpack_literal(":scheme", "http") +
                    hpack_literal(":path", path) + hpack_literal(":authority", "localhost");
  for (const auto& [n, v] : headers) out += hpack_literal(n, v);
  return out;
}

// Lives as long as the connection, because later header blocks may refer to table entries set by
// earlier ones.
struct Client::Inflater {
  nghttp2_hd_inflater* hd = nullptr;
  Inflater() { nghttp2_hd_inflate_new(&hd); }
  ~Inflater() { nghttp2_hd_inflate_del(hd); }
};

Client::Client(uint16_t port, int receive_buffer, const char* source)
    : conn_(port, receive_buffer, source), inflater_(std::make_unique<Inflater>()) {}

// Defined here, where Inflater is complete; unique_ptr could not delete it from the header.
Client::~Client() = default;

std::optional<Frame> Client::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is tried before the clock, so a frame already received is returned even with a
    // zero timeout. An incomplete one stays in buffer_ for the next call.
    if (buffer_.size() >= 9) {
      const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
      const size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
      if (buffer_.size() >= 9 + len) {
        Frame f;
        f.type = b[3];
        f.flags = b[4];
        f.stream = ((uint32_t{b[5]} << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8]) & 0x7fffffff;
        f.payload = buffer_.substr(9, len);
        buffer_.erase(0, 9 + len);
        absorb(f);
        return f;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!conn_.read_available(buffer_, left)) return std::nullopt;
  }
}

namespace {

// Needs four bytes from `at`; callers check the payload's size first. The unsigned cast keeps
// bytes above 7f from being sign-extended.
uint32_t u32_at(std::string_view p, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(p.data() + at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

void Client::absorb(const Frame& f) {
  switch (f.type) {
    case kSettings:
      // An acknowledgement must not be acknowledged in turn.
      if (f.flags & kAck) break;
      for (size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
        const uint16_t id = static_cast<uint16_t>((static_cast<unsigned char>(f.payload[at]) << 8) |
                                                  static_cast<unsigned char>(f.payload[at + 1]));
        // Kept apart from stream_delta_, so a new value shifts the window of every stream at once,
        // those already open included.
        if (id == kInitialWindowSize) initial_window_ = u32_at(f.payload, at + 2);
      }
      send(frame(kSettings, kAck, 0, ""));
      break;
    case kWindowUpdate:
      if (f.payload.size() != 4) break;
      if (f.stream == 0) {
        connection_window_ += u32_at(f.payload, 0) & 0x7fffffff;
      } else {
        stream_delta_[f.stream] += u32_at(f.payload, 0) & 0x7fffffff;
      }
      break;
    case kHeaders: {
      // Every block is inflated, whoever it is for: the table is the connection's.
      int status = 0;
      std::string_view in = f.payload;
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        // Each call yields at most one header field and returns the bytes it used, hence the loop.
        // The last argument says that no more input follows for this block.
        const ssize_t n = nghttp2_hd_inflate_hd2(inflater_->hd, &nv, &flags,
                                                 reinterpret_cast<const uint8_t*>(in.data()), in.size(), 1);
        if (n < 0) break;
        in.remove_prefix(static_cast<size_t>(n));
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
          if (name == ":status") status = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inflater_->hd);
          break;
        }
        // After an emitted field one more call is made even with no input left, because the final
        // flag may come only then.
        if (in.empty() && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
      }
      Seen& s = seen_[f.stream];
      // The first status stays; a later block without one, such as trailers, does not overwrite
      // it.
      if (s.status == 0) s.status = status;
      if (f.flags & kEndStream) s.ended = true;
      break;
    }
    case kData: {
      Seen& s = seen_[f.stream];
      // No WINDOW_UPDATE is sent for received DATA, so the server's window stays used up until the
      // test opens it.
      s.body += f.payload.size();
      if (f.flags & kEndStream) s.ended = true;
      break;
    }
    case kRstStream:
      if (f.payload.size() == 4) seen_[f.stream].reset = u32_at(f.payload, 0);
      break;
    case kGoaway:
      goaway_ = true;
      break;
    default:
      break;
  }
}

int Client::status_of(uint32_t stream, std::chrono::milliseconds timeout, uint32_t* reset) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const Seen& s = seen_[stream];
    // Status is looked at before reset, so a stream answered and then reset still reports its
    // answer.
    if (s.status != 0) return s.status;
    if (s.reset) {
      if (reset) *reset = *s.reset;
      return 0;
    }
    if (goaway_) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!pump(std::max(left, std::chrono::milliseconds(1)))) return 0;
  }
}

// May be negative: after 1000 bytes sent on a stream, a server setting of 0 gives 0 - 1000 =
// -1000.
int64_t Client::sendable(uint32_t stream) const {
  auto it = stream_delta_.find(stream);
  const int64_t stream_window = initial_window_ + (it == stream_delta_.end() ? 0 : it->second);
  return std::min(connection_window_, stream_window);
}

std::string Client::data_frames(uint32_t stream, std::string_view bytes, bool end_stream) {
  // The windows are charged when the frames are made, sent or not, so each result should be sent
  // once.
  connection_window_ -= static_cast<int64_t>(bytes.size());
  stream_delta_[stream] -= static_cast<int64_t>(bytes.size());
  std::string out;
  // Runs at least once, so empty `bytes` still give a frame that can carry END_STREAM. 40000 bytes
  // become 16384, 16384 and 7232, with the flag on the last alone.
  do {
    const std::string_view piece = bytes.substr(0, 16384);
    bytes.remove_prefix(piece.size());
    out += frame(kData, bytes.empty() && end_stream ? kEndStream : 0, stream, piece);
  } while (!bytes.empty());
  return out;
}

}  // namespace vm::test::h2
