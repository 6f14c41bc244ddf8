// DLNA/UPnP renderers: the device description with its process-wide service cache, SOAP
// calls to AVTransport and RenderingControl, the texts every command sends, and the
// readers of the position and transport replies.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "cast/device_command.h"
#include "cast/http_client.h"

namespace vm {

struct DlnaService {
  std::string service_type;  // as found, e.g. urn:schemas-upnp-org:service:AVTransport:1
  std::string control_url;   // as found; resolved against the description URL per call
  bool operator==(const DlnaService&) const = default;
};

struct DlnaDescription {
  std::string location;  // the description URL as the device's address holds it
  boost::urls::url base;
  std::vector<DlnaService> services;  // document order
  DeviceHttpClientHandle client;
};

// Services by description URL (exact text), for the whole process: filled by each
// parsed description (an empty list too), emptied for a renderer whose call failed.
class DescriptionCache {
 public:
  std::optional<std::vector<DlnaService>> find(const std::string& location);
  void put(const std::string& location, std::vector<DlnaService> services);
  void remove(const std::string& location);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<DlnaService>> entries_;
};
DescriptionCache& description_cache();

// The services of a description document: every element named "service" (local name)
// with both a serviceType and a controlURL. Fails with the XML reader's description.
Result<std::vector<DlnaService>, std::string> parse_device_description(std::string_view xml);

// From the cache, else GET `location` (Protocol "fetch device desc: {}", "read device
// desc: {}", or the URL parser's or the XML reader's description).
boost::asio::awaitable<Result<DlnaDescription, CastError>> fetch_device_description(std::string location);

// The first service whose type contains `service` (case-sensitive): Protocol "service
// {} not found" when none. Its controlURL resolved against the description URL; a URL
// on another host than the description's is refused, so that a LAN sender cannot aim
// the SOAP requests at any other machine.
Result<std::string, CastError> control_url_for(const DlnaDescription& description, const DlnaService& service);
const DlnaService* find_service(const DlnaDescription& description, std::string_view service);

// The one-line SOAP envelope of `action` on `service_type` around `arguments`.
std::string soap_envelope(std::string_view service_type, std::string_view action, std::string_view arguments);

// POSTs the action and answers the reply body: Protocol "{action}: {}" when the request
// fails, "{action} -> HTTP {status} {reason}" outside 200–299 (the body unread).
boost::asio::awaitable<Result<std::string, CastError>> soap_call(DlnaDescription description, std::string service,
                                                                 std::string action, std::string arguments);
// soap_call, forgetting the description's cache entry when it fails.
boost::asio::awaitable<Result<std::string, CastError>> soap_call_cached(DlnaDescription description,
                                                                        std::string service, std::string action,
                                                                        std::string arguments);

// & < > " ' as entities, '&' first.
std::string xml_escape(std::string_view text);
// "[[H:]M:]S" with decimal pieces, trimmed: seconds; nothing when a piece does not
// parse or is not finite.
std::optional<double> parse_hms(std::string_view text);

// The texts of the commands (service, action, argument text), in the order sent.
struct SoapAction {
  std::string service;
  std::string action;
  std::string arguments;
  bool operator==(const SoapAction&) const = default;
};
std::vector<SoapAction> dlna_actions(const DeviceCommand& command);
std::string didl_lite(std::string_view url, std::string_view title);
// "H:MM:SS" of the whole seconds (negative and NaN as 0).
std::string dlna_seek_target(double seconds);
// 0–100: the level clamped to 0..1, times 100, rounded half away from zero; NaN as 0.
int dlna_volume(double level);

// How a load from a start point gets there: the read-back interval, the time a seek is
// given before its read-back counts, how long after our track first plays it keeps
// trying, how many accepted seeks it sends, and how long it waits for any sign of our
// track (the poller's load limit).
struct DlnaStartTimings {
  std::chrono::milliseconds check{500};
  std::chrono::milliseconds settle{1500};
  std::chrono::milliseconds start_wait{15000};
  int attempts = 5;
  std::chrono::milliseconds open_limit{20000};
};
// Process-wide; tests scale them down.
void set_dlna_start_timings(DlnaStartTimings timings);
DlnaStartTimings dlna_start_timings();
// A start point read back this close counts as reached.
inline constexpr double kDlnaStartReachedSecs = 5.0;

// The DLNA arm of send_device_command: the description, then each action in order
// through soap_call_cached; the first error ends it (a failed SetAVTransportURI sends
// no Play, and neither does a load that is no longer current, see LoadCommand). A Play
// that fails after the URI was accepted is judged by what the renderer then plays: a
// load whose URI it reports as playing (or transitioning) succeeded. A load from a
// start point answers once Play was accepted and goes on, apart, to reach it (seek once
// our track plays, read back, seek again; see DlnaStartTimings).
// Pause, resume, seek and stop act only on what the renderer's last load from this
// process sent: while it names another track, a stop is done already and the others
// fail with Protocol kDlnaForeign. A resume of a transport that stopped meanwhile fails
// with kDlnaNotPaused (the caller plays anew from the resume point).
inline constexpr std::string_view kDlnaForeign = "dlna: another sender's media is playing";
inline constexpr std::string_view kDlnaNotPaused = "dlna: the renderer stopped; nothing of ours is paused";
boost::asio::awaitable<CastOutcome> dlna_command(CastDevice device, DeviceCommand command);

// GetPositionInfo reply: RelTime (Protocol "no RelTime in position info" when missing
// or unreadable), TrackDuration (absent when missing or unreadable) and TrackURI. Local names
// compared ignoring ASCII case.
struct DlnaPosition {
  double position_secs = 0.0;
  std::optional<double> duration_secs;
  std::optional<std::string> track_uri;  // TrackURI, trimmed; absent when missing or empty
};
Result<DlnaPosition, CastError> read_position_info(std::string_view reply);
// GetTransportInfo reply: the CurrentTransportState (or TransportState) inside
// GetTransportInfoResponse, trimmed and upper-cased; nothing when absent.
std::optional<std::string> read_transport_state(std::string_view reply);

}  // namespace vm
