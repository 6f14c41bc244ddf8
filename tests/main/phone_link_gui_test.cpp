// The phone link in the real window, in a network namespace of this process that has only
// loopback at first: a link that comes up and a new lease on it while the dialog is open
// redraw the code, and a phone in a namespace of its own gets the page from its address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/subprocess.h"
#include "gui_session.h"
#include "page_app.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using test::page_js;

// The origin the dialog's code reads as, decoded from its canvas by jsQR, or "" while it
// holds none that reads.
std::string decoded_link(shell::Shell& app) {
  Result<std::string> pixels = page_js(app, R"(
    const canvas = document.querySelector('.qr-code canvas');
    if (!canvas) return null;
    const img = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    return { width: img.width, height: img.height, data: Array.from(img.data) };)");
  if (!pixels.ok() || *pixels == "null") return "";
  const std::string dir = test::make_temp_dir("qr");
  test::write_file(dir + "/pixels.json", *pixels);
  const std::string script =
      "const jsQR = require(process.argv[1]);"
      "const p = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));"
      "const c = jsQR(Uint8ClampedArray.from(p.data), p.width, p.height);"
      "process.stdout.write(c ? c.data : '');";
  auto run = run_process({VELMARIN_NODE, "-e", script, VELMARIN_UI_SOURCE "/node_modules/jsqr", dir + "/pixels.json"},
                         {.timeout = 30s});
  return run.ok() && run->success() ? run->output : "";
}

std::string origin_of(const std::string& link) {
  const size_t slash = link.find('/', link.find("//") + 2);
  return link.substr(0, slash);
}

std::string wait_origin(shell::Shell& app, const std::string& want, std::chrono::seconds limit) {
  std::string seen;
  test::pump_until([&] {
    seen = origin_of(decoded_link(app));
    return seen == want;
  }, limit);
  return seen;
}

// The status line of GET / at `origin` ("http://a.b.c.d:port"), asked from namespace `ns`.
std::string status_from(const std::string& ns, const std::string& origin) {
  const std::string hostport = origin.substr(7);
  const std::string host = hostport.substr(0, hostport.find(':'));
  const int port = std::stoi(hostport.substr(hostport.find(':') + 1));
  std::string line;
  std::string err = test::run_in_netns(ns, [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const std::string req = "GET / HTTP/1.1\r\nHost: " + hostport + "\r\nConnection: close\r\n\r\n";
      (void)!write(fd, req.data(), req.size());
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) line.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
  });
  if (!err.empty()) return err;
  return line.substr(0, line.find("\r\n"));
}

TEST(PhoneLinkWindow, TheCodeFollowsTheMachinesAddress) {
  VM_REQUIRE_ROOT();
  VM_REQUIRE_PROGRAM("ip");
  // Before anything starts: the display, the bus, the app and its threads all live here.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  ASSERT_TRUE(run_process({"ip", "link", "set", "lo", "up"}).value().success());
  VM_REQUIRE_GUI();
  test::ScopedNetns phone("phone");
  ASSERT_EQ(phone.error(), "");
  shell::Shell* app = test::started_app();
  ASSERT_NE(app, nullptr);
  // A start without folders shows the onboarding view, which has no top bar; settings has.
  ASSERT_EQ(test::wait_page_js(*app, R"(
    if (window.location.hash !== '#/settings') window.location.hash = '#/settings';
    const button = document.querySelector('.topbar [title="Watch on your phone"]');
    if (button && !document.querySelector('.qr-code')) button.click();
    return !!document.querySelector('.qr-code');)", "true", 60s),
            "true")
      << page_js(*app, "return location.hash + ' ' + document.body.innerText.slice(0, 300);").value_or("?");
  const std::string first = wait_origin(*app, "http://127.0.0.1:6600", 30s);
  ASSERT_EQ(first.rfind("http://127.0.0.1:", 0), 0u) << first;
  const std::string port = first.substr(first.rfind(':'));

  struct Step {
    const char* what;
    std::vector<std::vector<std::string>> commands;
    std::string origin;
  } steps[] = {
      {"a link comes up",
       {{"link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", phone.name()},
        {"addr", "add", "10.95.0.1/24", "dev", "v0"},
        {"link", "set", "v0", "up"}},
       "http://10.95.0.1" + port},
      {"a new lease",
       {{"addr", "add", "10.95.1.7/24", "dev", "v0"}, {"addr", "del", "10.95.0.1/24", "dev", "v0"}},
       "http://10.95.1.7" + port},
  };
  ASSERT_EQ(test::ip_in(phone.name(), {"link", "set", "lo", "up"}), "");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    for (auto cmd : step.commands) {
      cmd.insert(cmd.begin(), "ip");
      ASSERT_TRUE(run_process(cmd).value().success());
    }
    EXPECT_EQ(wait_origin(*app, step.origin, 10s), step.origin);
  }
  // The phone on the new lease's network reaches the page at the address the code holds.
  ASSERT_EQ(test::ip_in(phone.name(), {"addr", "add", "10.95.1.2/24", "dev", "v1"}), "");
  ASSERT_EQ(test::ip_in(phone.name(), {"link", "set", "v1", "up"}), "");
  EXPECT_EQ(status_from(phone.name(), "http://10.95.1.7" + port), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace vm
