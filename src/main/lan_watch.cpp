/*
 * A background thread sleeps in poll on a stop eventfd and, when available, a routing netlink
 * socket. Netlink traffic is only a wake-up: the address comes from machine_lan_address() and is
 * compared with last_, and the callback runs only on a difference. The destructor signals the
 * eventfd and joins the thread before it closes either descriptor.
 */
#include "main/lan_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/json_writer.h"

namespace vm {

namespace {

int open_route_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what is queued; the messages themselves do not matter, only that something changed.
void drain(int fd) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The socket is non-blocking, so an emptied queue ends the loop with an error instead of
    // hanging.
    if (n > 0) continue;
    // ENOBUFS: messages were lost, which the reading afterwards makes up for.
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    return;
  }
}

}  // namespace

std::string lan_address_payload(const Ipv4& ip) { return "{\"address\":" + json::quote(ip.text()) + "}"; }

Result<std::unique_ptr<LanAddressWatch>> LanAddressWatch::start(Changed changed, Options options) {
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return fail(Error(std::strerror(errno)).context("lan address watch"));
  // A refused netlink socket arrives as -1 and selects the timed fallback. The object owns both
  // descriptors from here, so they are closed even if the thread fails to start.
  std::unique_ptr<LanAddressWatch> watch(new LanAddressWatch(open_route_socket(), stop_fd, std::move(changed), options));
  try {
    watch->thread_ = std::thread([w = watch.get()] { w->run(); });
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("lan address watch"));
  }
  return watch;
}

LanAddressWatch::LanAddressWatch(int netlink_fd, int stop_fd, Changed changed, Options options)
    : netlink_fd_(netlink_fd), stop_fd_(stop_fd), changed_(std::move(changed)), options_(options),
      last_(machine_lan_address()) {}

LanAddressWatch::~LanAddressWatch() {
  // run() never reads the eventfd, so it stays readable for whichever poll comes next. The join
  // also waits for a callback in progress.
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (netlink_fd_ >= 0) ::close(netlink_fd_);
  ::close(stop_fd_);
}

void LanAddressWatch::run() {
  pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {netlink_fd_, POLLIN, 0}};
  const nfds_t count = netlink_fd_ >= 0 ? 2 : 1;
  const int idle = netlink_fd_ >= 0 ? -1 : static_cast<int>(options_.fallback_period.count());
  for (;;) {
    int n = ::poll(fds, count, idle);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN)) return;
    if (count == 2 && (fds[1].revents & POLLIN)) {
      // Let the burst settle, taking whatever else arrives meanwhile.
      drain(netlink_fd_);
      for (;;) {
        // Each message restarts the wait: with 300 ms, messages at 0, 200 and 400 ms give one
        // reading at about 700 ms.
        n = ::poll(fds, count, static_cast<int>(options_.settle.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[0].revents & POLLIN)) return;
        if (n == 0) break;
        drain(netlink_fd_);
      }
    }
    const Ipv4 now = machine_lan_address();
    if (now == last_) continue;
    last_ = now;
    changed_(now);
  }
}

}  // namespace vm
