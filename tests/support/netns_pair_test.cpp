/*
 * Checks the namespace pairs that the netns-pair script builds: their addresses, a TCP exchange
 * across the veth, removal with the owning object, and the refusal of bad arguments. Sockets are
 * opened in callbacks on threads that joined a namespace, but the test's own thread can go on
 * using the descriptors, because a socket stays in the namespace it was created in. Each test is
 * skipped without root.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/subprocess.h"
#include "global_state/lan_address.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace vm {
namespace {

bool netns_exists(const std::string& name) { return access(("/run/netns/" + name).c_str(), F_OK) == 0; }

// Gives "none" when the lookup finds no address, and an empty string when the namespace could not
// be joined. EXPECT is used because gtest's fatal assertions need a function that returns void.
std::string lan_address_in(const std::string& ns) {
  ServerControl control;
  control.set_running({}, 6600);
  std::string out;
  EXPECT_EQ(test::run_in_netns(ns, [&] {
              auto a = lan_address(control);
              out = a ? a->ip.text() : "none";
            }),
            "");
  return out;
}

TEST(NetnsPair, JoinsTwoNamespacesThatReachEachOther) {
  VM_REQUIRE_ROOT();
  // Declared outside the block so that the names outlive the pair and can be looked up after its
  // destructor has run.
  std::string a, b;
  {
    test::NetnsPair pair("np");
    ASSERT_EQ(pair.error(), "");
    a = pair.a();
    b = pair.b();
    EXPECT_TRUE(netns_exists(a));
    EXPECT_TRUE(netns_exists(b));
    // The default route through the veth makes each side's LAN address its veth address.
    EXPECT_EQ(lan_address_in(a), "10.231.0.1");
    EXPECT_EQ(lan_address_in(b), "10.231.0.2");

    int listener = -1;
    uint16_t port = 0;
    ASSERT_EQ(test::run_in_netns(b, [&] {
                listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa{};
                // sin_port stays zero, so the kernel picks a free port on bind and getsockname
                // reads it back. `port` remains 0 if a step fails, which the assertion after the
                // callback catches.
                sa.sin_family = AF_INET;
                inet_pton(AF_INET, "10.231.0.2", &sa.sin_addr);
                socklen_t len = sizeof sa;
                if (bind(listener, reinterpret_cast<sockaddr*>(&sa), len) == 0 && listen(listener, 4) == 0 &&
                    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
                  port = ntohs(sa.sin_port);
              }),
              "");
    ASSERT_NE(port, 0) << "listener in " << b;
    std::string sent_from;
    // The client can connect, write and close before accept() is called: the kernel completes the
    // handshake for a listening socket and queues the connection with its five bytes.
    ASSERT_EQ(test::run_in_netns(a, [&] {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(port);
                inet_pton(AF_INET, "10.231.0.2", &sa.sin_addr);
                if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && write(fd, "hello", 5) == 5)
                  sent_from = "a";
                close(fd);
              }),
              "");
    EXPECT_EQ(sent_from, "a");
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int conn = accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
    ASSERT_GE(conn, 0);
    // Five bytes read into eight zeroed ones leave a terminator for the string comparison.
    char buf[8] = {};
    EXPECT_EQ(read(conn, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    char peer_text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
    EXPECT_STREQ(peer_text, "10.231.0.1");
    close(conn);
    close(listener);
  }
  EXPECT_FALSE(netns_exists(a)) << "destroyed with the pair";
  EXPECT_FALSE(netns_exists(b));
}

TEST(NetnsPair, GivenAddresses) {
  VM_REQUIRE_ROOT();
  // Addresses from another subnet than the defaults show that the arguments reach the script.
  test::NetnsPair pair("npg", "192.168.77.10/24", "192.168.77.20/24");
  ASSERT_EQ(pair.error(), "");
  EXPECT_EQ(lan_address_in(pair.a()), "192.168.77.10");
  EXPECT_EQ(lan_address_in(pair.b()), "192.168.77.20");
}

TEST(NetnsPair, RefusesBadRequestsAndLeavesNothingBehind) {
  VM_REQUIRE_ROOT();
  const std::string script = test::source_dir() + "/scripts/netns-pair";
  const std::string a = test::unique_netns_name("npx"), b = test::unique_netns_name("npy");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // Exit code 2 stands for requests refused for their form: a missing name, a space or a path in a
  // name, the same name twice, an address without prefix length, one address alone, an unknown
  // command. The last case has the right form and fails with 1 when `ip` meets the octet 999.
  const Case cases[] = {
      {{"create", a}, 2},
      {{"create", "a b", b}, 2},
      {{"create", "../etc", b}, 2},
      {{"create", a, a}, 2},
      {{"create", a, b, "10.0.0.1", "10.0.0.2/24"}, 2},
      {{"create", a, b, "10.0.0.1/24"}, 2},
      {{"frobnicate", a, b}, 2},
      {{"create", a, b, "10.0.0.1/24", "10.0.0.999/24"}, 1},  // ip refuses it midway
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{script};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(argv);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, c.exit_code) << c.args[0] << " " << c.args.size() << ": " << r->output;
    // Checked after each case, since the cases share both names and a leftover would disturb the
    // next one. For the last case it shows that a half-made pair is undone.
    EXPECT_FALSE(netns_exists(a)) << r->output;
    EXPECT_FALSE(netns_exists(b)) << r->output;
  }

  // An existing namespace is neither reused nor removed.
  test::ScopedNetns existing("npz");
  ASSERT_EQ(existing.error(), "");
  auto r = run_process({script, "create", existing.name(), b});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->output.find("already exists"), std::string::npos) << r->output;
  EXPECT_TRUE(netns_exists(existing.name()));
  // The refusal of the first name must not leave the second one behind.
  EXPECT_FALSE(netns_exists(b));
}

}  // namespace
}  // namespace vm
