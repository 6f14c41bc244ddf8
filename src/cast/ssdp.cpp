/*
 * Finds DLNA renderers by multicasting a search on the LAN and fetching the description document
 * each accepted reply points to. ssdp_search sends from one socket per interface, then polls them
 * all until the window closes; a reply passes through ssdp_reply_location, location_fits_source
 * and the count limits before its URL reaches Describer. Fetches start while replies still arrive,
 * and finish() collects them after the sockets are closed. A location becomes a device only when
 * its description was fetched and read as text.
 */
#include "cast/ssdp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <exception>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/url/parse.hpp>

#include "cast/discovery.h"
#include "cast/http_client.h"
#include "cast/xml_text.h"
#include "core/text.h"

namespace vm {

namespace {

// Digits with at most one leading '+', 0 to 65535.
std::optional<uint16_t> parse_status_code(std::string_view s) {
  // The length is tested after the sign is removed, so "+00200" has five digits left and passes
  // that test, while "000200" is refused for having six.
  if (starts_with(s, "+")) s.remove_prefix(1);
  if (s.size() > 5) return std::nullopt;
  const std::optional<uint64_t> v = parse_uint(s, 65535);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// Sole owner of a descriptor. A moved-from object holds -1, which the destructor skips, so each
// descriptor is closed once even as the vector of sockets grows and moves its elements.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Indexes of the interfaces that are up, multicast-capable and carry an IPv4 address.
std::vector<unsigned> multicast_interfaces() {
  // getifaddrs lists an interface once per address; the set reduces that to one search per
  // interface.
  std::set<unsigned> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_MULTICAST)) continue;
    // Index 0 means the name could not be resolved, and it must not be kept because send_search
    // reads 0 as "no interface chosen".
    if (unsigned index = if_nametoindex(it->ifa_name)) found.insert(index);
  }
  freeifaddrs(list);
  return {found.begin(), found.end()};
}

// A socket on an ephemeral port that has sent the search; `interface` 0 leaves the
// outgoing interface to the routing table.
Result<UniqueFd> send_search(unsigned interface) {
  // Non-blocking, so a receive that finds nothing after poll reported the socket ready returns
  // EAGAIN instead of stalling the loop past its deadline.
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(std::string("socket: ") + strerror(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return fail(std::string("bind: ") + strerror(errno));
  if (interface != 0) {
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(interface);
    if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0)
      return fail(std::string("multicast interface: ") + strerror(errno));
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  group.sin_addr.s_addr = inet_addr("239.255.255.250");
  if (sendto(fd.get(), kSsdpSearchRequest.data(), kSsdpSearchRequest.size(), 0, reinterpret_cast<sockaddr*>(&group),
             sizeof group) < 0)
    return fail(std::string("send search: ") + strerror(errno));
  return fd;
}

// One search along each multicast interface: a VPN's default route (or none) must not
// hide the renderers of the LAN. Without any such interface, the routing table decides.
Result<std::vector<UniqueFd>> open_search_sockets() {
  std::vector<UniqueFd> sockets;
  std::optional<Error> last_error;
  for (unsigned index : multicast_interfaces()) {
    auto fd = send_search(index);
    // An interface that cannot send is passed over while others work; its error matters only if no
    // socket opens at all.
    if (fd) sockets.push_back(std::move(fd).value());
    else last_error = fd.error();
  }
  if (sockets.empty()) {
    auto fd = send_search(0);
    // An interface's own error is preferred to that of the fallback, since it tells why the first
    // choice failed.
    if (!fd) return fail(last_error ? *last_error : fd.error());
    sockets.push_back(std::move(fd).value());
  }
  return sockets;
}

struct Description {
  std::string location;
  std::optional<std::string> name;  // nothing: the description could not be fetched
};

// Serves as a thread's body, where an escaping exception would end the process. Every failure
// therefore just leaves the name unset, and finish() drops that entry.
void describe(const DeviceHttpClient& client, Description& d) noexcept {
  try {
    HttpRequest request;
    request.url = d.location;
    auto response = client.perform(request);
    if (!response || response->body_error) return;
    auto text = response->text();
    if (!text) return;
    d.name = description_friendly_name(*text);
  } catch (...) {
    d.name.reset();
  }
}

// Fetches run on threads of their own: one slow host must not hold the others, and
// they must not occupy the shared blocking pool for up to the description limit.
class Describer {
 public:
  explicit Describer(DeviceHttpClientHandle client) : client_(std::move(client)) {}
  // The threads write into descriptions_, so they must end before the members are destroyed, also
  // when the search leaves by an exception. Destroying a thread that is still joinable would
  // terminate the process.
  ~Describer() { join(); }

  void add(std::string location) {
    auto& d = descriptions_.emplace_back(Description{std::move(location), std::nullopt});
    try {
      threads_.emplace_back([client = client_, &d] { describe(*client, d); });
    } catch (const std::exception&) {
      pending_.push_back(&d);  // no thread to spare: described in turn at the end
    }
  }

  // The leftover entries are fetched on the calling thread while the others run. Names are read
  // only after join(), which makes the threads' writes visible here, and the devices come out in
  // the order their locations were added.
  std::vector<CastDevice> finish() {
    for (Description* d : pending_) describe(*client_, *d);
    pending_.clear();
    join();
    std::vector<CastDevice> devices;
    for (auto& d : descriptions_)
      if (d.name) devices.push_back(new_cast_device(CastProtocol::Dlna, std::move(*d.name), d.location));
    return devices;
  }

 private:
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  DeviceHttpClientHandle client_;
  std::deque<Description> descriptions_;  // stable addresses for the threads
  std::vector<Description*> pending_;
  std::vector<std::thread> threads_;
};

}  // namespace

// Accepts a location only if its host is a literal IPv4 address equal to the one the reply came
// from. A host name is refused without a lookup, and so is a reply that points at another machine
// or at one of this machine's own addresses.
bool location_fits_source(std::string_view location, const boost::asio::ip::address_v4& source,
                          const std::vector<boost::asio::ip::address>& own) {
  auto url = boost::urls::parse_uri(location);
  if (!url || url->host_type() != boost::urls::host_type::ipv4) return false;
  const boost::asio::ip::address_v4 host(url->host_ipv4_address().to_uint());
  if (host != source || host.is_loopback() || host.is_unspecified()) return false;
  for (const auto& a : own)
    if (a.is_v4() && a.to_v4() == host) return false;
  return true;
}

std::optional<std::string> ssdp_reply_location(std::string_view datagram) {
  if (!is_valid_utf8(datagram)) return std::nullopt;
  // Without a blank line find gives npos, and the whole datagram is taken as the head.
  std::string_view head = datagram.substr(0, datagram.find("\r\n\r\n"));
  // Lines end with CR LF only: a reply with bare line feeds is one long status line.
  std::vector<std::string_view> lines;
  // At least one line is pushed even for an empty head, so lines.front() below is valid.
  for (size_t start = 0;;) {
    const auto end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }

  // The status is the second piece of the first line split at single spaces.
  const std::string_view status_line = lines.front();
  // For "HTTP/1.1 200 OK" the rest is "200 OK", and its part up to the next space is the code 200.
  const auto first_space = status_line.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  const std::string_view rest = status_line.substr(first_space + 1);
  const auto code = parse_status_code(rest.substr(0, rest.find(' ')));
  if (!code || *code != 200) return std::nullopt;

  for (size_t i = 1; i < lines.size(); ++i) {
    // Only the first colon splits the line, so those inside the URL stay in the value. The first
    // location header wins, in any letter case.
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals_ascii(trim_space(lines[i].substr(0, colon)), "location"))
      return std::string(trim_space(lines[i].substr(colon + 1)));
  }
  return std::nullopt;
}

std::string description_friendly_name(std::string_view body) {
  pugi::xml_document doc;
  // Whitespace-only text is kept, so a blank name reads as blank, not as missing.
  const auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                      pugi::encoding_utf8);
  // A document that was fetched but does not parse still yields a device, under the default name.
  if (!parsed) return std::string(kDefaultDlnaName);
  const pugi::xml_node element =
      xml_find_element(doc, [](std::string_view local) { return iequals_ascii(local, "friendlyName"); });
  const char* text = element ? xml_first_text(element) : nullptr;
  if (!text) return std::string(kDefaultDlnaName);
  return std::string(trim_space(text));
}

// Blocks its thread for up to the window, and then until the last description fetch has ended.
Result<std::vector<CastDevice>> ssdp_search(const SsdpOptions& options) {
  VM_TRY(auto sockets, open_search_sockets().context("ssdp search"));
  // Fixed once, after the searches are sent, so a steady stream of replies cannot extend the
  // window.
  const auto deadline = std::chrono::steady_clock::now() + options.window;
  auto client = build_device_http_client(DeviceHttpOptions{options.description_timeout});
  if (!client) return fail("description client: " + client.error());
  Describer describer(std::move(client).value());

  std::vector<char> buffer(kSsdpReceiveBuffer, 0);
  std::unordered_set<std::string> seen;
  std::unordered_map<uint32_t, size_t> per_source;  // LOCATIONs taken from each address
  const std::vector<boost::asio::ip::address> own = own_addresses().value_or(std::vector<boost::asio::ip::address>{});
  std::vector<pollfd> waiting;
  for (const auto& s : sockets) waiting.push_back({s.get(), POLLIN, 0});

  while (!waiting.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down would pass 0 and end the
    // search early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(left));
    if (ready == 0) break;
    if (ready < 0) {
      // A signal is no end of the search; the loop works out the remaining time afresh.
      if (errno == EINTR) continue;
      break;
    }
    // Takes one datagram from each ready socket per round. Further ones stay queued and make the
    // next poll return at once. An error condition also sets revents, and the receive then reports
    // it.
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(it->fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      it->revents = 0;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          ++it;
        } else {
          it = waiting.erase(it);  // this socket is done; the others listen on
        }
        continue;
      }
      // Moves on before the filters, so each continue below goes to the next socket.
      ++it;
      // Once the limit is reached replies are still read but discarded, until the deadline.
      if (from.sin_family != AF_INET || seen.size() >= kMaxDescribedLocations) continue;
      auto location = ssdp_reply_location(std::string_view(buffer.data(), static_cast<size_t>(n)));
      const boost::asio::ip::address_v4 source(ntohl(from.sin_addr.s_addr));
      if (!location || !location_fits_source(*location, source, own)) continue;
      // A new source starts at 0. A repeated location is skipped before the count rises, so a
      // renderer heard on two interfaces uses up one place, not two.
      size_t& taken = per_source[source.to_uint()];
      if (taken >= kMaxLocationsPerSource || seen.count(*location)) continue;
      ++taken;
      // Copied into the set first, because the next line moves the string away.
      seen.insert(*location);
      describer.add(std::move(*location));
    }
  }
  // The sockets and the buffer are released before finish(), which can wait for slow hosts. The
  // swap gives the memory back, which clear() would not do.
  waiting.clear();
  sockets.clear();
  std::vector<char>().swap(buffer);
  return describer.finish();
}

}  // namespace vm
