/*
 * Replaces a response body with a compressed one when its type, size and status allow it and the
 * client accepts the coding. compress_answer makes the decision and then takes one of three ways:
 * static bytes come from a cache filled on first use, text is gzipped in one go, and a stream
 * without a promised length is wrapped so that each piece is compressed when pulled. Brotli is
 * used only for static bytes. The cache is shared under a mutex, while the streaming coder belongs
 * to its thread. A coder failure is thrown as std::runtime_error.
 */
#include "server/http/compress.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/text.h"

namespace vm::http {

namespace {

// Shorter answers gain less than their headers cost.
constexpr size_t kMinCompressed = 1024;

// The q-value of one Accept-Encoding member ("gzip;q=0.5"): 1 without one.
double quality(std::string_view params) {
  // Other parameters are skipped until a q is found.
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = trim_ows(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      // from_chars, not stod: the process locale may write a decimal comma.
      const std::string_view v = p.substr(2);
      double q = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
      // A malformed weight counts as 0, which refuses the coding: "q=0.5x" stops before the x and
      // is rejected.
      return ec == std::errc() && end == v.data() + v.size() ? q : 0;
    }
  }
  return 1;
}

// Extends an existing Vary header instead of adding a second one, and leaves it alone when it
// already names the request header.
void add_vary(Response& res) {
  for (auto& h : res.headers) {
    if (!iequals_ascii(h.name, "vary")) continue;
    if (ascii_lower(h.value).find("accept-encoding") == std::string::npos) h.value += ", accept-encoding";
    return;
  }
  res.add_header("vary", "accept-encoding");
}

// Raw deflate of one piece, ended on a byte boundary by a sync flush and never final:
// pieces so made, one after another, are one deflate stream. The coder is the
// thread's, reset for every piece.
void deflate_piece(std::string_view in, std::string& out) {
  struct Coder {
    z_stream z{};
    bool ok = false;
    // Negative window bits select raw deflate. With a wrapper, every reset would start a new
    // header in the middle of the stream.
    Coder() { ok = deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Coder() {
      if (ok) deflateEnd(&z);
    }
  };
  // Sharing one coder among all streams of a thread works because nothing is carried from piece to
  // piece and this function never suspends between the reset and the end of the piece.
  thread_local Coder coder;
  if (!coder.ok || deflateReset(&coder.z) != Z_OK) throw std::runtime_error("deflate unavailable");
  const size_t at = out.size();
  // Room for the worst case plus the flush marker, so a single deflate call can take the whole
  // piece; the unused rest is cut off below.
  out.resize(at + deflateBound(&coder.z, static_cast<uLong>(in.size())) + 16);
  coder.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  coder.z.avail_in = static_cast<uInt>(in.size());
  coder.z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
  coder.z.avail_out = static_cast<uInt>(out.size() - at);
  const int rv = deflate(&coder.z, Z_SYNC_FLUSH);
  if (rv != Z_OK || coder.z.avail_in != 0) throw std::runtime_error("deflate failed");
  out.resize(out.size() - coder.z.avail_out);
}

// The length is given because the literal holds zero bytes; without it the view would end after
// three.
constexpr std::string_view kGzipHeader{"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10};

// Shifts make the byte order the same on every machine: 0x01020304 is written as 04 03 02 01.
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A streamed body as one gzip stream, each piece compressed as it comes.
struct GzipPieces {
  // The checksum and size cover the uncompressed bytes and grow with each piece, for the trailer
  // that closes the stream.
  PullStream inner;
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t size = 0;
  bool started = false;
  bool ended = false;
};

// Holds the state by shared pointer, so it outlives a suspension even if the response is dropped.
// Each call pulls one inner piece. The end of the inner stream still yields a last piece with the
// trailer, and only the call after that returns none.
boost::asio::awaitable<std::optional<std::string>> next_gzip_piece(std::shared_ptr<GzipPieces> g) {
  if (g->ended) co_return std::nullopt;
  auto op = g->inner.next();
  std::optional<std::string> piece = co_await std::move(op);
  std::string out;
  if (!std::exchange(g->started, true)) out = kGzipHeader;
  if (!piece) {
    g->ended = true;
    out.append("\x03\x00", 2);  // an empty final block
    put_le32(out, static_cast<uint32_t>(g->crc));
    // The gzip trailer holds the size modulo 2^32, so the cut to 32 bits is intended.
    put_le32(out, static_cast<uint32_t>(g->size));
    co_return out;
  }
  // An empty piece is not compressed, as it would only add a flush marker; the result may then be
  // empty too, which does not mean the end.
  if (!piece->empty()) {
    out.reserve(out.size() + piece->size() / 4 + 64);
    deflate_piece(*piece, out);
    g->crc = crc32(g->crc, reinterpret_cast<const Bytef*>(piece->data()), static_cast<uInt>(piece->size()));
    g->size += piece->size();
  }
  // The buffer goes back to the source only after the compressor and the checksum have read it.
  if (g->inner.recycle) g->inner.recycle(std::move(*piece));
  co_return out;
}

std::string brotli_bytes(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  size_t size = out.size();
  // The bound is 0 when it does not fit size_t, hence the check for an empty buffer.
  if (out.empty() || !BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                                            reinterpret_cast<const uint8_t*>(in.data()), &size,
                                            reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

// The embedded files live as long as the program: each is compressed once per coding.
std::string_view kept_compressed(std::string_view bytes, bool brotli) {
  static std::mutex mutex;
  // Never freed, so the returned views stay valid even during exit. Map nodes do not move, so
  // later insertions leave earlier views intact.
  static auto* kept = new std::map<std::pair<const char*, bool>, std::string>();
  // Held while compressing: a second request for the same file waits and then finds the result
  // instead of doing the work again.
  std::lock_guard lock(mutex);
  // The key is the address, not the content or length, so the bytes at one address must never
  // change.
  auto key = std::make_pair(bytes.data(), brotli);
  auto it = kept->find(key);
  if (it == kept->end()) it = kept->emplace(key, brotli ? brotli_bytes(bytes) : gzip_bytes(bytes, 9)).first;
  return it->second;
}

}  // namespace

AcceptedCodings accepted_codings(const Request& req) {
  AcceptedCodings out;
  // Unset differs from refused: "*" decides only for codings not named. "gzip;q=0, *" gives brotli
  // but no gzip, in either order.
  std::optional<bool> gzip, brotli;
  bool any = false;
  for (const auto& h : req.headers) {
    if (!iequals_ascii(h.name, "accept-encoding")) continue;
    std::string_view list = h.value;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view member = trim_ows(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      const size_t semi = member.find(';');
      const std::string_view coding = trim_ows(member.substr(0, semi));
      // Only zero or not matters; weights are not ranked against each other.
      const bool ok = quality(semi == std::string_view::npos ? std::string_view() : member.substr(semi + 1)) > 0;
      if (iequals_ascii(coding, "gzip") || iequals_ascii(coding, "x-gzip")) {
        gzip = ok;
      } else if (iequals_ascii(coding, "br")) {
        brotli = ok;
      } else if (coding == "*") {
        any = ok;
      }
    }
  }
  out.gzip = gzip.value_or(any);
  out.brotli = brotli.value_or(any);
  return out;
}

bool compressible_type(std::string_view content_type) {
  const std::string type = ascii_lower(trim_ows(content_type.substr(0, content_type.find(';'))));
  return type == "application/json" || type.ends_with("+json") || type == "text/javascript" ||
         type == "application/javascript" || type == "text/css";
}

std::string gzip_bytes(std::string_view bytes, int level) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write the gzip header and trailer itself.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate unavailable");
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rv = deflate(&z, Z_FINISH);
  const size_t size = out.size() - z.avail_out;
  // Released before the result is checked, so the throw leaks nothing.
  deflateEnd(&z);
  if (rv != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(size);
  return out;
}

void compress_answer(const Request& req, Response& res) {
  // A 206 body is a slice counted in uncompressed bytes, and an already encoded body must not be
  // encoded twice.
  if (body_forbidden(res.status) || res.status == 206 || res.header("content-encoding")) return;
  auto type = res.header("content-type");
  if (!type || !compressible_type(*type)) return;
  auto* text = std::get_if<std::string>(&res.body);
  auto* fixed = std::get_if<StaticBytes>(&res.body);
  auto* stream = std::get_if<PullStream>(&res.body);
  if (stream && stream->length) return;  // its length is promised
  if (text && text->size() < kMinCompressed) return;
  if (fixed && fixed->data.size() < kMinCompressed) return;
  if (!text && !fixed && !stream) return;
  // Set even when this client gets the plain body, because a cache must not hand that answer to
  // others regardless of what they accept.
  add_vary(res);
  const AcceptedCodings accepted = accepted_codings(req);
  if (fixed && (accepted.brotli || accepted.gzip)) {
    // Brotli wins whenever it is accepted, whatever the weights say.
    res.body = StaticBytes{kept_compressed(fixed->data, accepted.brotli)};
    res.add_header("content-encoding", accepted.brotli ? "br" : "gzip");
    return;
  }
  if (!accepted.gzip) return;
  if (text) {
    res.body = gzip_bytes(*text);
  } else if (stream) {
    auto g = std::make_shared<GzipPieces>();
    // `stream` points into res.body, so it must be moved out before the body is replaced.
    g->inner = std::move(*stream);
    // No length is given, as the compressed size is unknown until the end.
    res.body = PullStream{[g] { return next_gzip_piece(g); }, std::nullopt, nullptr};
  } else {
    return;
  }
  res.add_header("content-encoding", "gzip");
}

}  // namespace vm::http
