// Which answers are compressed, how, and that each decodes to what it was: a table of
// answers and Accept-Encoding headers; a streamed answer decoded piece by piece.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/compress.h"

namespace vm::http {
namespace {

// Decodes in one call into a fixed buffer of 1 MiB. Failures come back as marker texts instead of
// exceptions, so the caller's comparison with the expected body fails and prints them.
std::string gunzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper only, so a bare
  // zlib stream would fail.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<init>";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rv = inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  // Both conditions are needed: the stream must reach its end, trailer checked, and no input may
  // be left over. A second gzip member behind the first would therefore be reported as a failure.
  const bool whole = rv == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<not one whole gzip stream>";
}

std::string unbrotli(std::string_view in) {
  std::string out(1 << 20, '\0');
  // Goes in as the room available and comes back as the number of bytes decoded.
  size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "<not brotli>";
  out.resize(size);
  return out;
}

Request asking(std::optional<std::string> accept) {
  Request r;
  r.method = "GET";
  r.target = "/";
  // With nullopt the header is left out altogether, which is a different case from an empty
  // header.
  if (accept) r.headers.push_back({"Accept-Encoding", *accept});
  return r;
}

// JSON of many titles: compressible as the real list is.
std::string titles(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) out += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"title":"Film )" +
                                      std::to_string(i) + R"(","path":"/media/Films/Film )" + std::to_string(i) + ".mkv\"}";
  return out + "]";
}

TEST(Compress, WhichAnswersAndHow) {
  // Static storage, so the bytes outlive each answer that refers to them.
  static const std::string script(8192, 'x');
  const std::string json = titles(200);
  struct Case {
    const char* name;
    std::optional<std::string> accept;
    std::function<Response()> make;
    const char* encoding;  // "" for none
    std::string body;      // decoded
    const char* vary;      // expected Vary; "" for none
  };
  // Returns a maker that owns copies of its arguments, so the response is built only when the case
  // runs. Extra headers go in before the content type.
  auto answer = [](int status, std::string type, Body body, std::vector<Header> extra = {}) {
    return [=] {
      Response r;
      r.status = status;
      r.headers = extra;
      r.add_header("content-type", type);
      r.body = body;
      return r;
    };
  };
  // Vary tells whether the answer could have been compressed, not whether it was: JSON sent plain
  // still carries it, while small, partial, plain text, picture and already encoded answers do
  // not. An existing Vary is extended, giving "origin, accept-encoding". Embedded bytes may go out
  // as brotli, but JSON held in a string is gzip or nothing, even when the client takes only
  // brotli.
  const Case cases[] = {
      {"json, gzip", "gzip, deflate, br", answer(200, "application/json", json), "gzip", json, "accept-encoding"},
      {"json, brotli only: per request answers are gzip", "br", answer(200, "application/json", json), "", json,
       "accept-encoding"},
      {"json, nothing asked", std::nullopt, answer(200, "application/json", json), "", json, "accept-encoding"},
      {"json, gzip refused by weight", "gzip;q=0", answer(200, "application/json", json), "", json, "accept-encoding"},
      {"json, any", "*;q=0.3", answer(200, "application/json", json), "gzip", json, "accept-encoding"},
      {"json, CORS vary kept", "GZIP",
       answer(200, "application/json; charset=utf-8", json, {{"vary", "origin"}}), "gzip", json,
       "origin, accept-encoding"},
      {"small json", "gzip", answer(200, "application/json", "[1,2]"), "", "[1,2]", ""},
      {"plain text", "gzip", answer(500, "text/plain; charset=utf-8", std::string(4096, 'e')), "",
       std::string(4096, 'e'), ""},
      {"partial content", "gzip", answer(206, "application/json", json), "", json, ""},
      {"already encoded", "gzip", answer(200, "application/json", json, {{"content-encoding", "identity"}}), "identity", json,
       ""},
      {"embedded script, brotli", "gzip, br", answer(200, "text/javascript", StaticBytes{script}), "br", script,
       "accept-encoding"},
      {"embedded style, gzip", "gzip", answer(200, "text/css", StaticBytes{script}), "gzip", script,
       "accept-encoding"},
      {"embedded picture", "gzip, br", answer(200, "image/svg+xml", StaticBytes{script}), "", script, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = c.make();
    compress_answer(asking(c.accept), res);
    EXPECT_EQ(res.header("content-encoding").value_or(""), c.encoding);
    EXPECT_EQ(res.header("vary").value_or(""), c.vary);
    // The body may hold either kind of bytes after the call. With any other kind, sent stays empty
    // and the comparison below fails.
    std::string sent;
    if (auto* s = std::get_if<std::string>(&res.body)) sent = *s;
    if (auto* b = std::get_if<StaticBytes>(&res.body)) sent = std::string(b->data);
    const std::string_view enc = c.encoding;
    const std::string decoded = enc == "gzip" ? gunzip(sent) : enc == "br" ? unbrotli(sent) : sent;
    EXPECT_TRUE(decoded == c.body) << decoded.substr(0, 80);
    if (enc == "gzip" || enc == "br") {
      // Compressed output must be under a quarter of the original: for the 8192-byte script, fewer
      // than 2048 bytes.
      EXPECT_LT(sent.size() * 4, c.body.size());
    }
  }
}

// A streamed answer goes out as one gzip stream, a compressed piece for each piece (the
// reader's buffers given back); a file range is never touched.
TEST(Compress, StreamedPiecesAndFiles) {
  // The pieces join into one JSON array: the opening bracket, 300 titles whose closing bracket
  // becomes a comma on the next line, an empty piece, then five titles with their closing bracket.
  // The empty piece shows that only nullopt ends the stream.
  std::vector<std::string> pieces = {"[", titles(300).substr(1), std::string(), titles(5).substr(1)};
  pieces[1].back() = ',';
  std::string whole;
  for (auto& p : pieces) whole += p;
  // The reader consumes this shared copy, which leaves pieces intact for the counts at the end.
  auto left = std::make_shared<std::vector<std::string>>(pieces);
  auto recycled = std::make_shared<int>(0);
  Response res;
  res.add_header("content-type", "application/json");
  // The captures live in the lambda object, not in the coroutine's frame, so the stored callable
  // has to outlive each awaitable it returns.
  res.body = PullStream{[left]() -> boost::asio::awaitable<std::optional<std::string>> {
                          if (left->empty()) co_return std::nullopt;
                          std::string p = left->front();
                          left->erase(left->begin());
                          co_return p;
                        },
                        std::nullopt, [recycled](std::string) { ++*recycled; }};
  compress_answer(asking("gzip"), res);
  ASSERT_EQ(res.header("content-encoding").value_or(""), "gzip");
  // Fetched after compress_answer, so this is the stream as it would be sent; std::get throws if
  // the body had become another kind.
  auto& stream = std::get<PullStream>(res.body);
  boost::asio::io_context ioc;
  auto all = boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto p = co_await stream.next()) out.push_back(*p);
        co_return out;
      },
      boost::asio::use_future);
  // co_spawn only queues the coroutine; it runs here, on this thread, until no work is left.
  // Calling all.get() before this would wait forever.
  ioc.run();
  const auto sent = all.get();
  EXPECT_EQ(sent.size(), pieces.size() + 1);  // the trailer after the last
  std::string joined;
  for (const auto& p : sent) joined += p;
  EXPECT_TRUE(gunzip(joined) == whole) << gunzip(joined).substr(0, 80);
  // One call for each of the four source pieces, the empty one included.
  EXPECT_EQ(*recycled, static_cast<int>(pieces.size()));

  Response file;
  file.status = 200;
  file.add_header("content-type", "application/json");
  // Status and type match JSON answers that are gzipped above, so the difference lies in the body
  // being a file range. The descriptor is -1 because no file needs to be open for this check.
  file.body = FileRange{own_fd(-1), 0, 4096};
  compress_answer(asking("gzip"), file);
  EXPECT_FALSE(file.header("content-encoding"));
  EXPECT_TRUE(std::holds_alternative<FileRange>(file.body));
}

}  // namespace
}  // namespace vm::http
