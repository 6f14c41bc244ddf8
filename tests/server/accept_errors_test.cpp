// Accept failures of every kind, injected through accept4 itself: this binary's own
// accept4 comes before the C library's. After each, the next request is answered, and
// a run of resource failures is logged once.
#include <dlfcn.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "server/http_client.h"
#include "server/lan_fixture.h"
#include "support/wait.h"

namespace {

std::atomic<int> g_errno{0};
std::atomic<int> g_failures_left{0};

}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = reinterpret_cast<Accept4>(::dlsym(RTLD_NEXT, "accept4"));
  if (g_failures_left.load() > 0) {
    g_failures_left.fetch_sub(1);
    errno = g_errno.load();
    return -1;
  }
  return real(fd, address, length, flags);
}

namespace vm::test {
namespace {

using namespace std::chrono_literals;

struct AcceptCase {
  int error;
  int times;    // failures in a row
  bool logged;  // a resource running short (or an error the loop does not know): one line
};

const AcceptCase kCases[] = {
    {EMFILE, 3, true},        {ENFILE, 1, true},       {ENOBUFS, 2, true},    {ENOMEM, 1, true},
    {EINVAL, 1, true},        {ECONNABORTED, 1, false}, {EPROTO, 3, false},   {ENETDOWN, 1, false},
    {EHOSTUNREACH, 1, false}, {ENETUNREACH, 1, false}, {ETIMEDOUT, 1, false}, {EPERM, 1, false},
};

int status_of_request(uint16_t port) {
  auto reply = http_exchange(port, raw_request("GET", "/", {{"Host", "localhost"}}));
  return reply ? reply->status : 0;
}

TEST(AcceptErrors, ServingGoesOnAfterEachKind) {
  LanFixture server;
  ASSERT_EQ(status_of_request(server.port), 200);
  for (const AcceptCase& c : kCases) {
    SCOPED_TRACE(std::strerror(c.error));
    testing::internal::CaptureStderr();
    g_errno = c.error;
    g_failures_left = c.times;
    // The request's own connection meets the failures first, and is still answered.
    const int status = status_of_request(server.port);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_failures_left.load(), 0) << "the injected failures were not met";
    g_failures_left = 0;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(status_of_request(server.port), 200) << "the request after the failure";
    const std::string line = std::string("accept failed: ") + std::strerror(c.error);
    size_t lines = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, c.logged ? 1u : 0u) << err;
  }
  EXPECT_TRUE(server.stop()) << "the stop did not end serving";
}

}  // namespace
}  // namespace vm::test
