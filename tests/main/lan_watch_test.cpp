// The LAN address watch against the kernel: a namespace with only loopback at first, then
// a link that comes up, a new lease on it and the link going away again.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/lan_watch.h"
#include "support/netns.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm {
namespace {

using std::chrono::milliseconds;
using Cmd = std::vector<std::string>;

TEST(LanAddressWatch, TellsEachNewAddressOnceAsItChanges) {
  VM_REQUIRE_ROOT();
  VM_REQUIRE_PROGRAM("ip");
  test::ScopedNetns ns("lanw");
  test::ScopedNetns phone("lanp");
  ASSERT_EQ(ns.error(), "");
  ASSERT_EQ(phone.error(), "");
  ASSERT_EQ(test::ip_in(ns.name(), {"link", "set", "lo", "up"}), "");

  std::mutex mu;
  std::vector<std::string> told;
  auto said = [&] {
    std::lock_guard lock(mu);
    return told;
  };
  std::unique_ptr<LanAddressWatch> watch;
  // Threads started from a thread in the namespace stay in it: so does the watch's.
  ASSERT_EQ(test::run_in_netns(ns.name(), [&] {
              auto w = LanAddressWatch::start([&](const Ipv4& ip) {
                std::lock_guard lock(mu);
                told.push_back(ip.text());
              });
              ASSERT_TRUE(w.ok()) << w.error().outer();
              watch = std::move(w).value();
            }),
            "");

  struct Step {
    const char* what;
    std::vector<Cmd> commands;
    std::vector<std::string> then;
  } steps[] = {
      {"a link comes up with a lease",
       {{"link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", phone.name()},
        {"addr", "add", "10.95.0.1/24", "dev", "v0"},
        {"link", "set", "v0", "up"}},
       {"10.95.0.1"}},
      {"a new lease replaces the old one",
       // Another subnet: deleting a primary address takes the secondaries of its subnet along.
       {{"addr", "add", "10.95.1.7/24", "dev", "v0"}, {"addr", "del", "10.95.0.1/24", "dev", "v0"}},
       {"10.95.0.1", "10.95.1.7"}},
      {"a change that leaves the address as it was tells nothing",
       {{"addr", "add", "10.96.0.3/24", "dev", "v0"}, {"addr", "del", "10.96.0.3/24", "dev", "v0"}},
       {"10.95.0.1", "10.95.1.7"}},
      {"the link goes away", {{"link", "del", "v0"}}, {"10.95.0.1", "10.95.1.7", "127.0.0.1"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& cmd : step.commands) ASSERT_EQ(test::ip_in(ns.name(), cmd), "");
    EXPECT_TRUE(test::wait_until([&] { return said() == step.then; }, milliseconds(10000)));
    // Nothing more comes after the settle time.
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_EQ(said(), step.then);
  }
  watch.reset();
}

}  // namespace
}  // namespace vm
