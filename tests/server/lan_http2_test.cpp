// The request table over HTTP/2 by prior knowledge with real clients: node's http2
// module for every row, nghttp for the Host rule, HEAD and CORS; a graceful stop with a
// stream open. HTTP/2 clients send their authority only in :authority, which the Host
// rule refuses; the rows give a plain host header as HTTP/1.1 clients do.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/subprocess.h"
#include "server/http_client.h"
#include "server/lan_fixture.h"
#include "server/request_table.h"
#include "support/test_env.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;

std::string client_script() { return std::string(VELMARIN_SOURCE_DIR) + "/tests/server/h2_client.mjs"; }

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

TEST(LanHttp2, RequestTableWithNode) {
  VM_REQUIRE_PROGRAM("node");
  LanFixture server;
  const auto& caps = server.state.capabilities;
  const std::vector<Row> table = rows();
  nlohmann::json requests = nlohmann::json::array();
  for (const Row& row : table) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : row.headers) headers.push_back({k, fill(v, caps)});
    requests.push_back({{"method", row.method},
                        {"path", fill(row.target, caps)},
                        {"headers", headers},
                        {"body", row.body ? nlohmann::json(*row.body) : nlohmann::json(nullptr)}});
  }
  nlohmann::json answers = node_exchange(server.port, requests);
  ASSERT_EQ(answers.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    const auto& a = answers[i];
    SCOPED_TRACE(row.name);
    if (a.contains("unsendable")) continue;  // a single-value header twice: HTTP/1.1 only
    ASSERT_FALSE(a.contains("error")) << a.dump();
    EXPECT_EQ(a.at("status").get<int>(), row.status);
    auto header = [&](const std::string& name) -> std::optional<std::string> {
      for (const auto& h : a.at("headers"))
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
      return std::nullopt;
    };
    for (const auto& [name, value] : row.expect_headers) {
      if (value) {
        EXPECT_EQ(header(name).value_or("<absent>"), fill(*value, caps)) << name;
      } else {
        EXPECT_FALSE(header(name).has_value()) << name;
      }
    }
    const std::string body = latin1_to_bytes(a.at("body").get<std::string>());
    if (row.expect_body) {
      EXPECT_EQ(body, fill(*row.expect_body, caps));
    }
    if (row.body_prefix) {
      EXPECT_EQ(body.substr(0, row.body_prefix->size()), *row.body_prefix) << body;
    }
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
  const NghttpCase cases[] = {
      {"authority only is refused", {}, "/", {":status: 421"}, {}},
      {"host header admits", {"-H", "host: localhost"}, "/", {":status: 200", "content-type: text/html"}, {}},
      {"host refused for an API path", {"-H", "host: mybox:6600", "-H", bearer}, "/api/probe-query", {":status: 421"},
       {"vary:"}},
      {"CORS allowed origin",
       {"-H", "host: localhost", "-H", "origin: http://127.0.0.1:5810", "-H", bearer},
       "/api/probe-query",
       {":status: 200", "access-control-allow-origin: http://127.0.0.1:5810"},
       {}},
      {"CORS other origin", {"-H", "host: localhost", "-H", "origin: http://127.0.0.1:3000", "-H", bearer},
       "/api/probe-query", {":status: 200"}, {"access-control-allow-origin"}},
      {"access needed", {"-H", "host: localhost"}, "/api/probe-query", {":status: 401"}, {}},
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

}  // namespace
}  // namespace vm::test

namespace vm::test {
namespace {

std::string wait_for_text(const std::string& path, std::string_view needle, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (std::chrono::steady_clock::now() < end) {
    text = read_file(path);
    if (text.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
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
      {"/usr/bin/stdbuf", "-oL", "-eL", "/usr/bin/nghttp", "-v", "-H", "host: 127.0.0.1",
       "http://127.0.0.1:" + std::to_string(server.port) +
           "/api/sse?desktop=" + server.state.capabilities.desktop_sse_capability},
      {log, {}});
  ASSERT_TRUE(client.ok()) << client.error().chain();
  for (int i = 0; i < 500 && server.state.bus.receiver_count() == 0; ++i) std::this_thread::sleep_for(10ms);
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
