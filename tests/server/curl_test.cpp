// curl as a real client: chunked request bodies, Expect: 100-continue, and a body over
// the limit (with and without Expect).
#include <gtest/gtest.h>

#include <chrono>

#include "core/subprocess.h"
#include "server/lan_fixture.h"
#include "support/test_env.h"

namespace vm::test {
namespace {

// One run of curl: what is added to the common arguments, and the status and start of the answer
// it must bring. Only a prefix of the answer is compared, so its remaining text may change freely.
struct CurlCase {
  const char* name;
  std::vector<std::string> extra_args;
  size_t body_size;  // the body is a JSON array padded with spaces to this size
  int status;
  const char* body_prefix;
};

TEST(LanCurl, BodiesAsCurlSendsThem) {
  VM_REQUIRE_PROGRAM("curl");
  LanFixture server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/api/probe-body";
  const CurlCase cases[] = {
      {"plain", {}, 100, 200, "{\"movieId\":1"},
      {"chunked", {"-H", "Transfer-Encoding: chunked"}, 200000, 200, "{\"movieId\":1"},
      {"expect 100-continue", {"-H", "Expect: 100-continue"}, 100, 200, "{\"movieId\":1"},
      {"over the limit with expect", {"-H", "Expect: 100-continue"}, 3 * 1024 * 1024, 413, "Failed to buffer"},
      {"over the limit without expect", {"-H", "Expect:"}, 3 * 1024 * 1024, 413, "Failed to buffer"},
      {"over the limit chunked", {"-H", "Transfer-Encoding: chunked", "-H", "Expect:"}, 3 * 1024 * 1024, 413,
       "Failed to buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body_file = make_temp_dir() + "/body.json";
    std::string body = "[1,0,2.5]";
    // The spaces go in right after the bracket, where JSON ignores them, so each size carries the
    // same values. For 100 bytes, 100 - 9 = 91 spaces are inserted. body_size must be at least 9,
    // or the unsigned subtraction wraps around.
    body.insert(1, std::string(c.body_size - body.size(), ' '));
    write_file(body_file, body);
    // The -w format puts a newline and the status code after the body on standard output. An extra
    // "Expect:" with no value stops curl from sending that header of its own accord, which gives
    // the cases without Expect.
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "20", "--expect100-timeout", "8", "-o", "-",
                                     "-w", "\n%{http_code}",
                                     "-H", "Host: localhost", "-H", "Content-Type: application/json",
                                     "-H", "Authorization: Bearer " + server.state.capabilities.control_capability,
                                     "--data-binary", "@" + body_file};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    args.push_back(url);
    const auto start = std::chrono::steady_clock::now();
    auto run = run_process(args);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run.ok()) << run.error().chain();
    const std::string& out = run->output;
    // The last newline is the one from -w, even if the body contains newlines itself.
    auto nl = out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(nl + 1), std::to_string(c.status)) << out;
    EXPECT_EQ(out.substr(0, std::string_view(c.body_prefix).size()), c.body_prefix) << out;
    // Without our "100 Continue" curl would wait out its 8 s expect timeout.
    EXPECT_LT(took, std::chrono::seconds(4));
  }
}

}  // namespace
}  // namespace vm::test
