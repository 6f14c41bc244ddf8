// The request table over HTTP/2 by prior knowledge with real clients: node's http2
// module for every row, nghttp for the Host rule, HEAD and CORS; the file and HLS rows
// over both protocols on a real file and a real ffmpeg session, HEAD through nghttp; a
// graceful stop with a stream open. The rows give a plain host header as HTTP/1.1
// clients do (node then sends no :authority); nghttp names the server in :authority.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/subprocess.h"
#include "core/text.h"
#include "media/clips.h"
#include "media/hls_sessions.h"
#include "server/http_client.h"
#include "server/lan_fixture.h"
#include "server/request_table.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;

std::string client_script() { return source_dir() + "/tests/server/h2_client.mjs"; }

// Runs the node client with `requests`; the answers, one per request.
nlohmann::json node_exchange(uint16_t port, const nlohmann::json& requests) {
  const std::string dir = make_temp_dir("h2");
  write_file(dir + "/in.json", requests.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto r = run_process({"/bin/sh", "-c", "exec node \"$0\" \"$1\" < \"$2\"", client_script(), std::to_string(port),
                        dir + "/in.json"});
  if (!r || !r->success()) {
    ADD_FAILURE() << "node client failed: " << (r ? r->output : r.error().chain());
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(r->output, nullptr, false);
}

std::string latin1_to_bytes(const std::string& utf8) {
  // JSON carries latin1 text as code points below 256: back to one byte each.
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
    }
  }
  return out;
}

// The node client's request for each row, capabilities filled in.
nlohmann::json node_requests(const std::vector<Row>& table, const LanCapabilities& caps) {
  nlohmann::json requests = nlohmann::json::array();
  for (const Row& row : table) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : row.headers) headers.push_back({k, fill(v, caps)});
    requests.push_back({{"method", row.method},
                        {"path", fill(row.target, caps)},
                        {"headers", headers},
                        {"body", row.body ? nlohmann::json(*row.body) : nlohmann::json(nullptr)}});
  }
  return requests;
}

void expect_node_answer(const Row& row, const nlohmann::json& a, const LanCapabilities& caps) {
  ASSERT_FALSE(a.contains("error")) << a.dump();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : a.at("headers")) headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  expect_answer(row, a.at("status").get<int>(), headers, latin1_to_bytes(a.at("body").get<std::string>()), caps);
}

TEST(LanHttp2, RequestTableWithNode) {
  VM_REQUIRE_PROGRAM("node");
  LanFixture server;
  const auto& caps = server.state.capabilities;
  const std::vector<Row> table = rows();
  nlohmann::json answers = node_exchange(server.port, node_requests(table, caps));
  ASSERT_EQ(answers.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    if (answers[i].contains("unsendable")) continue;  // a single-value header twice: HTTP/1.1 only
    const bool names_server = std::any_of(table[i].headers.begin(), table[i].headers.end(),
                                          [](const auto& h) { return iequals_ascii(h.first, "host"); });
    if (!names_server) {
      // Sent with an empty :authority: refused by the protocol layer, never served.
      EXPECT_NE(answers[i].value("error", "").find("PROTOCOL_ERROR"), std::string::npos) << answers[i].dump();
      continue;
    }
    expect_node_answer(table[i], answers[i], caps);
  }
}

// nghttp -v prints the received headers as "recv (stream_id=N) name: value".
struct NghttpCase {
  const char* name;
  std::vector<std::string> args;  // after the URL's headers
  std::string path;
  std::vector<std::string> expect_lines;   // substrings of the verbose output
  std::vector<std::string> absent_lines;
};

TEST(LanHttp2, HostRuleHeadAndCorsWithNghttp) {
  VM_REQUIRE_PROGRAM("nghttp");
  LanFixture server;
  const std::string bearer = "authorization: Bearer " + server.state.capabilities.control_capability;
  const std::string authority = "127.0.0.1:" + std::to_string(server.port);
  const NghttpCase cases[] = {
      {"authority only admits", {}, "/", {":status: 200", "content-type: text/html"}, {}},
      {"authority localhost", {"-H", ":authority: localhost:6600"}, "/", {":status: 200"}, {}},
      {"authority refused for an API path", {"-H", ":authority: mybox:6600", "-H", bearer}, "/api/probe-query",
       {":status: 421"}, {"vary:"}},
      {"host header beside the same authority", {"-H", "host: " + authority}, "/", {":status: 200"}, {}},
      {"host header beside another authority", {"-H", "host: localhost"}, "/", {":status: 421"}, {}},
      {"foreign host header beside our authority", {"-H", "host: mybox:6600"}, "/", {":status: 421"}, {}},
      {"CORS allowed origin",
       {"-H", "origin: http://127.0.0.1:5810", "-H", bearer},
       "/api/probe-query",
       {":status: 200", "access-control-allow-origin: http://127.0.0.1:5810"},
       {}},
      {"CORS other origin", {"-H", "origin: http://127.0.0.1:3000", "-H", bearer},
       "/api/probe-query", {":status: 200"}, {"access-control-allow-origin"}},
      {"access needed", {}, "/api/probe-query", {":status: 401"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/nghttp", "-v", "-t", "5"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(server.port) + c.path);
    auto r = run_process(argv);
    ASSERT_TRUE(r.ok());
    for (const auto& line : c.expect_lines) EXPECT_NE(r->output.find(line), std::string::npos) << line << "\n" << r->output;
    for (const auto& line : c.absent_lines) EXPECT_EQ(r->output.find(line), std::string::npos) << line;
  }
}

// A place with a file of pseudo-random bytes (several body pieces, more than a peer's
// initial window) and a finished remux session of a real clip, under the real routes.
struct FileWorld : HlsRoutesWorld {
  // Fills `table`; fails the test when the session does not finish.
  void build(FileTable& table) {
    namespace fs = std::filesystem;
    const std::string dir = fs::canonical(make_temp_dir("h2files")).string();
    std::mt19937 rng(7);
    std::string bytes(1234567, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    write_file(dir + "/film.mkv", bytes);
    fs::create_symlink(clip({"stream.mkv"}), dir + "/clip.mkv");
    fixture.add_place(dir);
    fixture.exec("INSERT INTO config (key, value) VALUES ('hw_accel', 'off')");
    fixture.exec("INSERT INTO movie (id, title, relative_path, place_id, playability) VALUES "
                 "(1, 'c', '/clip.mkv', 1, 'remux')");
    table.file = bytes;
    table.media = "/media" + encode_path(dir + "/film.mkv");
    table.cast_media = "/cast-media/{media}" + encode_path(dir + "/film.mkv");

    auto started = fixture.request("POST", "/api/stream", {{"Content-Type", "application/json"}}, R"({"movieId":1})");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = nlohmann::json::parse(started.body).at("sessionId");
    table.playlist = "/stream/" + id + "/master.m3u8";
    // The remux of a short clip ends soon; its files are final once the playlist has
    // its end mark.
    const std::string session = hls.root() + "/" + id;
    const bool finished = wait_until(
        [&] { return read_file(session + "/master.m3u8").find("#EXT-X-ENDLIST") != std::string::npos; }, 60s, 50ms);
    ASSERT_TRUE(finished) << "the session did not finish";
    table.playlist_bytes = read_file(session + "/master.m3u8");
    for (const auto& e : fs::directory_iterator(session)) {
      const std::string n = e.path().filename().string();
      if (n.ends_with(".m4s") && (table.segment.empty() || n < table.segment.substr(table.segment.rfind('/') + 1))) {
        table.segment = "/stream/" + id + "/" + n;
        table.segment_bytes = read_file(e.path().string());
      }
    }
    ASSERT_FALSE(table.segment.empty());
  }
};

// The same rows over HTTP/1.1 and over HTTP/2 (node): every route answers the same.
TEST(LanHttp2, FileAndHlsRowsOverBothProtocols) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  VM_REQUIRE_PROGRAM("node");
  FileWorld w;
  FileTable t;
  ASSERT_NO_FATAL_FAILURE(w.build(t));
  const auto& caps = w.fixture.state.capabilities;
  const std::vector<Row> table = file_rows(t);
  for (const Row& row : table) {
    SCOPED_TRACE(std::string("HTTP/1.1: ") + row.name);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [k, v] : row.headers) headers.emplace_back(k, fill(v, caps));
    const bool head = std::string_view(row.method) == "HEAD";
    auto reply = http_exchange(w.fixture.port, raw_request(row.method, fill(row.target, caps), headers), head);
    ASSERT_TRUE(reply.has_value());
    expect_answer(row, reply->status, reply->headers, reply->body, caps);
  }
  nlohmann::json answers = node_exchange(w.fixture.port, node_requests(table, caps));
  ASSERT_EQ(answers.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(std::string("HTTP/2: ") + table[i].name);
    ASSERT_FALSE(answers[i].contains("unsendable")) << answers[i].dump();
    expect_node_answer(table[i], answers[i], caps);
  }
}

// HEAD through nghttp: the answer's headers, and no body bytes in any DATA frame.
TEST(LanHttp2, HeadWithNghttp) {
  VM_REQUIRE_PROGRAM("ffmpeg");
  VM_REQUIRE_PROGRAM("nghttp");
  FileWorld w;
  FileTable t;
  ASSERT_NO_FATAL_FAILURE(w.build(t));
  const std::string bearer = "authorization: Bearer " + w.fixture.state.capabilities.control_capability;
  const std::string size = std::to_string(t.file.size());
  const NghttpCase cases[] = {
      {"fallback page", {}, "/", {":status: 200", "content-type: text/html"}, {}},
      {"file", {"-H", bearer}, t.media, {":status: 200", "content-length: " + size + "\n", "accept-ranges: bytes"}, {}},
      {"file range", {"-H", bearer, "-H", "range: bytes=-5"}, t.media,
       {":status: 206", "content-range: bytes " + std::to_string(t.file.size() - 5) + "-" +
                            std::to_string(t.file.size() - 1) + "/" + size, "content-length: 5\n"},
       {}},
      {"file without access", {}, t.media, {":status: 401"}, {"content-length: " + size}},
      {"playlist", {"-H", bearer}, t.playlist, {":status: 200", "content-type: application/vnd.apple.mpegurl"}, {}},
      {"segment", {"-H", bearer}, t.segment,
       {":status: 200", "content-type: video/mp4", "content-length: " + std::to_string(t.segment_bytes.size()) + "\n"}, {}},
  };
  const std::regex body_bytes(R"(recv DATA frame <length=[1-9])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/nghttp", "-v", "-t", "10", "-H", ":method: HEAD"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(w.fixture.url(c.path));
    auto r = run_process(argv);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->success()) << r->output;
    for (const auto& line : c.expect_lines) EXPECT_NE(r->output.find(line), std::string::npos) << line << "\n" << r->output;
    for (const auto& line : c.absent_lines) EXPECT_EQ(r->output.find(line), std::string::npos) << line;
    EXPECT_FALSE(std::regex_search(r->output, body_bytes)) << r->output;
  }
}

}  // namespace
}  // namespace vm::test

namespace vm::test {
namespace {

std::string wait_for_text(const std::string& path, std::string_view needle, std::chrono::milliseconds limit) {
  std::string text;
  wait_until(
      [&] {
        text = read_file(path);
        return text.find(needle) != std::string::npos;
      },
      limit);
  return text;
}

// An event stream over HTTP/2 gets a published event; a graceful stop sends GOAWAY and
// lets the open stream go on until the client leaves.
TEST(LanHttp2, EventStreamAndGracefulStop) {
  VM_REQUIRE_PROGRAM("nghttp");
  LanFixture server;
  const std::string log = make_temp_dir("h2sse") + "/out";
  auto client = ChildProcess::spawn(
      // Line-buffered, so that each event reaches the log as it arrives.
      {"/usr/bin/stdbuf", "-oL", "-eL", "/usr/bin/nghttp", "-v",
       "http://127.0.0.1:" + std::to_string(server.port) +
           "/api/sse?desktop=" + server.state.capabilities.desktop_sse_capability},
      {log, {}});
  ASSERT_TRUE(client.ok()) << client.error().chain();
  wait_until([&] { return server.state.bus.receiver_count() != 0; }, 5s, 10ms);
  ASSERT_EQ(server.state.bus.receiver_count(), 1u) << read_file(log);
  server.state.bus.send("first");
  std::string out = wait_for_text(log, "data: first", 10s);
  EXPECT_NE(out.find("data: first"), std::string::npos) << out;
  EXPECT_NE(out.find("content-type: text/event-stream"), std::string::npos);

  server.stop(0ms);
  out = wait_for_text(log, "GOAWAY", 5s);
  EXPECT_NE(out.find("recv GOAWAY"), std::string::npos) << out;
  EXPECT_FALSE(server.wait_finished(300ms)) << "the stop cut the open stream";
  server.state.bus.send("after stop");
  out = wait_for_text(log, "data: after stop", 10s);
  EXPECT_NE(out.find("data: after stop"), std::string::npos) << out;
  client->kill_and_wait();
  EXPECT_TRUE(server.wait_finished(5s)) << "serving did not end when the client left";
}

}  // namespace
}  // namespace vm::test
