// A raw HTTP/1.1 client over a blocking loopback socket: the tests send exact bytes
// (repeated headers, odd Host values) and read the answer with Beast's parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::test {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  int count(std::string_view name) const;
};

class RawConnection {
 public:
  // `receive_buffer`: SO_RCVBUF set before connecting (0: the system's), so that a test
  // can stall a reader after a few kilobytes. `source`: the loopback address to connect
  // from (127.0.0.2 and up stand for other peers), none: the system's choice.
  explicit RawConnection(uint16_t port, int receive_buffer = 0, const char* source = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes);
  // Reads one answer; `head_request` for answers without a body. Nothing on timeout
  // or when the peer closed first.
  std::optional<HttpReply> read_reply(bool head_request = false,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads raw bytes until the predicate holds on everything read so far.
  bool read_until(std::string& acc, std::string_view needle, std::chrono::milliseconds timeout);
  // Appends what arrives within the timeout; false on timeout or EOF.
  bool read_available(std::string& out, std::chrono::milliseconds timeout);
  // True when the peer closed the connection (reads EOF) within the timeout.
  bool peer_closed(std::chrono::milliseconds timeout);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;  // bytes read past the last answer
};

// One request on a fresh connection, from `source` as RawConnection takes it.
std::optional<HttpReply> http_exchange(uint16_t port, std::string_view raw, bool head_request = false,
                                       const char* source = nullptr);

// Builds a request text: "{method} {target} HTTP/1.1", the headers, Content-Length
// when a body is given, and the body.
std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::optional<std::string_view> body = std::nullopt);

// Decodes a chunked body incrementally: feed bytes, take the decoded data.
class ChunkDecoder {
 public:
  void feed(std::string_view bytes);
  std::string& data() { return data_; }
  bool finished() const { return finished_; }

 private:
  std::string raw_;
  std::string data_;
  bool finished_ = false;
};

}  // namespace vm::test
