/*
 * Finds cast receivers through avahi and turns them into CastDevice values. create() connects and
 * starts avahi's thread, start() registers a browse, on_browse opens a resolver for a new service,
 * on_resolve merges the answer into that Browse, and collect() waits and converts what was
 * gathered. Two locks are involved: the poll lock covers calls into avahi, Impl::mutex covers the
 * results. The callbacks take the mutex while the poll lock is held, so code holding the mutex
 * must not go on to take the poll lock.
 */
#include "cast/mdns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "cast/discovery.h"
#include "cast/renderer_driver.h"
#include "core/text.h"

namespace vm {

namespace {

bool is_link_local(Ipv4 a) { return (a.host_order >> 16) == 0xa9fe; }

// "_googlecast._tcp.local." -> "_googlecast._tcp" and "local".
std::pair<std::string, std::string> split_service_type(std::string_view full) {
  if (!full.empty() && full.back() == '.') full.remove_suffix(1);
  const auto first = full.find('.');
  const auto second = first == std::string_view::npos ? first : full.find('.', first + 1);
  // With fewer than two dots the whole text is the type; start() turns the empty domain into null,
  // which selects avahi's default domain.
  if (second == std::string_view::npos) return {std::string(full), std::string()};
  return {std::string(full.substr(0, second)), std::string(full.substr(second + 1))};
}

}  // namespace

std::string mdns_instance_name(std::string_view full_name) {
  return std::string(full_name.substr(0, full_name.find("._")));
}

std::optional<Ipv4> choose_service_ipv4(std::vector<Ipv4> addresses) {
  if (addresses.empty()) return std::nullopt;
  std::sort(addresses.begin(), addresses.end(), [](Ipv4 a, Ipv4 b) { return a.host_order < b.host_order; });
  std::stable_partition(addresses.begin(), addresses.end(), [](Ipv4 a) { return !is_link_local(a); });
  return addresses.front();
}

std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
  for (const std::string& item : txt) {
    const auto eq = item.find('=');
    // Without a '=' eq is npos and the whole item is compared as the key. The split is at the
    // first '=', so "fn=Den=2" has the value "Den=2".
    if (std::string_view(item).substr(0, eq) != key) continue;
    if (eq == std::string::npos) return std::string();
    std::string_view value = std::string_view(item).substr(eq + 1);
    // An unreadable value counts as present but empty, so device_from_service does not fall back
    // to the instance name for it.
    return is_valid_utf8(value) ? std::string(value) : std::string();
  }
  return std::nullopt;
}

std::optional<CastDevice> device_from_service(CastProtocol protocol, const ResolvedService& service) {
  const auto ip = choose_service_ipv4(service.ipv4);
  if (!ip) return std::nullopt;
  const std::string_view name_key = renderer_driver(protocol).mdns_name_key;
  std::optional<std::string> name;
  if (!name_key.empty()) name = txt_value(service.txt, name_key);
  if (!name) name = mdns_instance_name(service.full_name);
  return new_cast_device(protocol, std::move(*name), ip->text() + ":" + std::to_string(service.port));
}

// avahi holds a raw pointer to this as callback data, so Impl::browses keeps a reference even when
// the caller drops its handle. `owner` is not owning: a handle may outlive the browser, but
// `owner` must not be followed after that.
struct MdnsBrowser::Browse {
  CastProtocol protocol = CastProtocol::Chromecast;
  MdnsBrowser::Impl* owner = nullptr;
  bool ended = false;                               // the daemon ended the browse
  std::map<std::string, ResolvedService> services;  // by full name
};

// The avahi objects live on the threaded poll's thread: every call into them holds the
// poll's lock, and the callbacks below run there with it held.
struct MdnsBrowser::Impl {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  std::mutex mutex;  // guards `failed` and every Browse's results
  std::condition_variable changed;
  bool failed = false;
  std::vector<std::shared_ptr<Browse>> browses;  // kept until the client is freed

  ~Impl() {
    // Stopping first ends the thread, so no callback runs while the client is being freed. The
    // poll goes last because the client still uses it during its own release. The null checks let
    // create() drop a half-built Impl.
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);  // frees its browsers and resolvers
    if (poll) avahi_threaded_poll_free(poll);
  }

  static void on_client(AvahiClient*, AvahiClientState state, void* self) {
    if (state != AVAHI_CLIENT_FAILURE) return;
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard lock(impl->mutex);
    // Nothing resets this flag, so later collect() calls return at once with what their browse has
    // gathered.
    impl->failed = true;
    impl->changed.notify_all();
  }

  static void on_browse(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* data) {
    auto* browse = static_cast<Browse*>(data);
    if (event == AVAHI_BROWSER_FAILURE) {
      std::lock_guard lock(browse->owner->mutex);
      // Ends the wait for this browse only; other waiters wake, find their own condition unmet and
      // go on waiting.
      browse->ended = true;
      browse->owner->changed.notify_all();
      return;
    }
    // Removals are ignored, so a service that vanishes during the scan stays in the results. The
    // "all for now" event is ignored too and does not shorten the wait.
    if (event != AVAHI_BROWSER_NEW) return;
    // Services of this very host are not skipped here: the own-address rule of the
    // discovery decides about them. Only IPv4 addresses are of use.
    (void)avahi_service_resolver_new(avahi_service_browser_get_client(b), interface, protocol, name, type, domain,
                                     AVAHI_PROTO_INET, AvahiLookupFlags(0), on_resolve, browse);
  }

  static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char*,
                         const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                         void* data) {
    auto* browse = static_cast<Browse*>(data);
    if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET && name && type && domain) {
      // Built from the raw parts: avahi's own joining escapes spaces and dots.
      std::string full = lossy_utf8(std::string(name) + "." + type + "." + domain + ".");
      std::vector<std::string> items;
      // TXT strings may contain NUL bytes, so they are copied by size. The list belongs to avahi
      // and is valid only during this callback.
      for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l))
        items.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)), avahi_string_list_get_size(l));
      // avahi delivers network byte order, while the sorting and the link-local test work on host
      // order.
      const Ipv4 ip{ntohl(address->data.ipv4.address)};
      std::lock_guard lock(browse->owner->mutex);
      // The same service can resolve several times, for example once per interface. Port and TXT
      // are overwritten by the latest answer, while addresses accumulate without duplicates.
      ResolvedService& service = browse->services[full];
      service.full_name = std::move(full);
      service.port = port;
      service.txt = std::move(items);
      // One resolution carries one address: the choice is made over all of them.
      if (std::find(service.ipv4.begin(), service.ipv4.end(), ip) == service.ipv4.end()) service.ipv4.push_back(ip);
    }
    // Both outcomes, found and failed, reach this line, which releases the resolver opened in
    // on_browse. An early return above it would keep the resolver until the client is freed.
    avahi_service_resolver_free(r);
  }
};

MdnsBrowser::MdnsBrowser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsBrowser::~MdnsBrowser() {
  // Freeing the client makes blocking D-Bus calls to the daemon: never wait for them.
  try {
    // The closure takes over the Impl, so the detached thread needs nothing from this object. If
    // the thread cannot be started, the Impl is freed on the calling thread instead.
    std::thread([impl = std::move(impl_)]() mutable { impl.reset(); }).detach();
  } catch (...) {
    impl_.reset();
  }
}

Result<std::shared_ptr<MdnsBrowser>> MdnsBrowser::create() {
  auto impl = std::make_unique<Impl>();
  impl->poll = avahi_threaded_poll_new();
  if (!impl->poll) return fail("mdns: cannot create the event loop");
  int error = 0;
  // The event loop is not running yet, so no lock is needed here. avahi may call on_client from
  // inside this call, before `client` is assigned. The raw pointer stays valid later because
  // moving the unique_ptr does not move the Impl.
  impl->client =
      avahi_client_new(avahi_threaded_poll_get(impl->poll), AvahiClientFlags(0), Impl::on_client, impl.get(), &error);
  if (!impl->client) return fail(std::string("mdns: ") + avahi_strerror(error));
  if (avahi_threaded_poll_start(impl->poll) < 0) return fail("mdns: cannot start the event loop");
  return std::shared_ptr<MdnsBrowser>(new MdnsBrowser(std::move(impl)));
}

std::shared_ptr<MdnsBrowser::Browse> MdnsBrowser::start(std::string_view service_type, CastProtocol protocol) {
  auto browse = std::make_shared<Browse>();
  browse->protocol = protocol;
  browse->owner = impl_.get();
  const auto [type, domain] = split_service_type(service_type);
  // The loop is already running. Holding its lock until the Browse is stored also keeps callbacks
  // from running before `browses` owns it.
  avahi_threaded_poll_lock(impl_->poll);
  AvahiServiceBrowser* b =
      avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0), Impl::on_browse,
                                browse.get());
  if (b) impl_->browses.push_back(browse);
  avahi_threaded_poll_unlock(impl_->poll);
  if (!b) return nullptr;
  return browse;
}

std::vector<CastDevice> MdnsBrowser::collect(const std::shared_ptr<Browse>& browse,
                                             std::chrono::steady_clock::time_point deadline) {
  std::vector<CastDevice> devices;
  if (!browse) return devices;
  std::unique_lock lock(impl_->mutex);
  // New services do not end the wait, so slow receivers have until the deadline to answer. Whether
  // it ends by timeout or by failure, the services gathered so far are returned. The mutex stays
  // held for the loop below because on_resolve may still be writing.
  impl_->changed.wait_until(lock, deadline, [&] { return impl_->failed || browse->ended; });
  for (const auto& [full_name, service] : browse->services)
    if (auto device = device_from_service(browse->protocol, service)) devices.push_back(std::move(*device));
  return devices;
}

}  // namespace vm
