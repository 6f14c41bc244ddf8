/*
 * Turns one DeviceCommand into SOAP requests to a renderer and reads back what the renderer does
 * with them. dlna_command gets the service list from the cache or over HTTP, builds the actions as
 * text, and sends them in order through soap_call_cached, which drops the cached list when a call
 * fails. Three process-wide states sit behind mutexes: the service lists, the last URL loaded on
 * each renderer, and the start timings. The loaded URL must be recorded after a load for later
 * transport commands to tell our track from a foreign one. A load with a start point also spawns a
 * detached coroutine that polls and seeks after the command has been answered.
 */
#include "cast/dlna/control.h"

#include <cmath>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "cast/number_text.h"
#include "cast/xml_text.h"
#include "core/text.h"

namespace vm {

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

}  // namespace

// Hands out a copy made under the lock, so the caller may move from it or keep it while others
// change the cache. A stored empty list is still a hit; only a missing key gives nullopt.
std::optional<std::vector<DlnaService>> DescriptionCache::find(const std::string& location) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(location);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void DescriptionCache::put(const std::string& location, std::vector<DlnaService> services) {
  std::lock_guard lock(mutex_);
  entries_[location] = std::move(services);
}

void DescriptionCache::remove(const std::string& location) {
  std::lock_guard lock(mutex_);
  entries_.erase(location);
}

DescriptionCache& description_cache() {
  static auto* cache = new DescriptionCache;  // lives for the whole process
  return *cache;
}

Result<std::vector<DlnaService>, std::string> parse_device_description(std::string_view xml) {
  pugi::xml_document doc;
  // load_buffer parses a copy of its own, so the view need only stay valid during this call.
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!parsed) return text_failure(parsed.description());
  std::vector<DlnaService> services;
  for (pugi::xml_node n = doc; n; n = xml_next_in_document(n, doc)) {
    if (n.type() != pugi::node_element || xml_local_name(n) != "service") continue;
    auto type = xml_child_text(n, "serviceType");
    auto control = xml_child_text(n, "controlURL");
    // A service that lacks either text is skipped without failing the document, so the result can
    // be an empty list.
    if (type && control) services.push_back({std::move(*type), std::move(*control)});
  }
  return services;
}

// The client and the URL are checked before the cache is asked, so a location that does not parse
// fails without a lookup. Two callers that miss at the same time both fetch, and the later put
// wins.
boost::asio::awaitable<Result<DlnaDescription, CastError>> fetch_device_description(std::string location) {
  auto client = device_http_client();
  if (!client) co_return fail(std::move(client).error());
  auto url = boost::urls::parse_uri(location);
  if (!url) co_return fail(CastError::protocol(url.error().message()));
  // base owns its text, whereas the parse result is only a view into location.
  DlnaDescription out{location, boost::urls::url(*url), {}, *client};
  if (auto cached = description_cache().find(location)) {
    out.services = std::move(*cached);
    co_return out;
  }
  HttpRequest request;
  request.url = location;
  auto fetched = co_await (*client)->send(std::move(request));
  if (!fetched) co_return fail(renderer_failure("fetch device desc: ", fetched.error()));
  auto text = fetched->text();
  if (!text) co_return fail(CastError::protocol("read device desc: " + text.error()));
  auto services = parse_device_description(*text);
  if (!services) co_return fail(CastError::protocol(services.error()));
  // The cache gets its copy first, because the next line moves the list out.
  description_cache().put(location, *services);
  out.services = std::move(services).value();
  co_return out;
}

// The pointer leads into description.services and is valid only while that description lives
// unchanged. The match is by substring, so "AVTransport" finds a type ending in ":AVTransport:1"
// as well as one ending in ":AVTransport:2".
const DlnaService* find_service(const DlnaDescription& description, std::string_view service) {
  for (const DlnaService& s : description.services)
    if (s.service_type.find(service) != std::string::npos) return &s;
  return nullptr;
}

Result<std::string, CastError> control_url_for(const DlnaDescription& description, const DlnaService& service) {
  // A reference may be relative: "/ctl/avt" takes its scheme, host and port from the description
  // URL, while an absolute URL keeps its own. The host can therefore be compared only after
  // resolving.
  auto ref = boost::urls::parse_uri_reference(service.control_url);
  if (!ref) return fail(CastError::protocol(ref.error().message()));
  boost::urls::url resolved;
  auto rc = boost::urls::resolve(description.base, *ref, resolved);
  if (!rc) return fail(CastError::protocol(rc.error().message()));
  // Only the host is compared, ignoring ASCII case. A control URL on another port of the same host
  // passes.
  if (!iequals_ascii(resolved.encoded_host(), description.base.encoded_host()))
    return fail(CastError::protocol("control URL " + std::string(resolved.buffer()) + " is not on the renderer's host " +
                                    std::string(description.base.encoded_host())));
  return std::string(resolved.buffer());
}

// The arguments go in verbatim, so values inside them must already be XML-escaped; dlna_actions
// does this for the URL and the metadata. The action name has to be the same in the opening and
// the closing element.
std::string soap_envelope(std::string_view service_type, std::string_view action, std::string_view arguments) {
  std::string out;
  out.reserve(300 + arguments.size());
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  out += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
  out += "<s:Body><u:";
  out += action;
  out += " xmlns:u=";
  out += quoted(service_type);
  out += '>';
  out += arguments;
  out += "</u:";
  out += action;
  out += "></s:Body></s:Envelope>";
  return out;
}

// The parameters are taken by value so that they live in the coroutine frame across the
// suspension. found points into that copy of the description.
boost::asio::awaitable<Result<std::string, CastError>> soap_call(DlnaDescription description, std::string service,
                                                                 std::string action, std::string arguments) {
  const DlnaService* found = find_service(description, service);
  if (!found) co_return fail(CastError::protocol("service " + service + " not found"));
  auto url = control_url_for(description, *found);
  if (!url) co_return fail(std::move(url).error());
  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.url = std::move(url).value();
  // Both the header and the envelope use the full type the device announced, not the short name
  // searched for. The header value has the form "urn:schemas-upnp-org:service:AVTransport:1#Play",
  // with its double quotes included. The qualified vm::quoted keeps argument-dependent lookup from
  // considering std::quoted for a std::string.
  request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                     {"SOAPACTION", vm::quoted(found->service_type + "#" + action)}};
  request.body = soap_envelope(found->service_type, action, arguments);
  auto sent = co_await description.client->send(std::move(request));
  if (!sent) co_return fail(renderer_failure(action + ": ", sent.error()));
  // The HTTP client returns a response of any status as a success, so an error status such as 500
  // has to be turned into a failure here.
  if (sent->status < 200 || sent->status > 299)
    co_return fail(CastError::protocol(action + " -> HTTP " + to_text(sent->status) + " " +
                                       std::string(http_reason_phrase(sent->status))));
  auto text = sent->text();
  if (!text) co_return fail(CastError::protocol(std::move(text).error()));
  co_return std::move(text).value();
}

boost::asio::awaitable<Result<std::string, CastError>> soap_call_cached(DlnaDescription description,
                                                                        std::string service, std::string action,
                                                                        std::string arguments) {
  // Copied first, because the next line moves the description away and the key is still needed on
  // failure.
  const std::string location = description.location;
  auto reply = co_await soap_call(std::move(description), std::move(service), std::move(action), std::move(arguments));
  // Any failure drops the entry, an HTTP error status included, so the next command fetches the
  // description again and picks up control URLs that have changed.
  if (!reply) description_cache().remove(location);
  co_return reply;
}

// Works in one pass over the input, so the '&' of an entity just written is never escaped a second
// time.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Splits at the colons and reads the pieces from the right, a missing one counting as "0".
// "1:02:03.5" gives 3.5 + 2 * 60 + 1 * 3600 = 3723.5. Pieces are not limited to 59, so "90:00" is
// 5400.
std::optional<double> parse_hms(std::string_view text) {
  text = trim_space(text);
  std::vector<std::string_view> parts;
  // The loop pushes a piece before it can end, so there is at least one and parts[n - 1] is valid
  // even for empty text.
  for (size_t start = 0;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  const size_t n = parts.size();
  const auto secs = parse_finite_number(parts[n - 1]);
  const auto mins = parse_finite_number(n >= 2 ? parts[n - 2] : "0");
  const auto hours = parse_finite_number(n >= 3 ? parts[n - 3] : "0");
  if (!secs || !mins || !hours) return std::nullopt;
  const double total = *secs + (*mins * 60.0 + *hours * 3600.0);
  // Finite pieces can still overflow to infinity once multiplied and added.
  if (!std::isfinite(total)) return std::nullopt;
  return total;
}

// Escapes the title and the URL for this document only. Where the result is embedded as text in
// another document, as in dlna_actions, it must be escaped again as a whole.
std::string didl_lite(std::string_view url, std::string_view title) {
  std::string out;
  out += "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
         "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
  out += "<item id=\"0\" parentID=\"-1\" restricted=\"1\">";
  out += "<dc:title>" + xml_escape(title) + "</dc:title>";
  out += "<res protocolInfo=\"http-get:*:video/mp4:*\">" + xml_escape(url) + "</res>";
  out += "<upnp:class>object.item.videoItem</upnp:class>";
  out += "</item></DIDL-Lite>";
  return out;
}

// 3725 seconds give 3725 / 3600 = 1 hour, 125 / 60 = 2 minutes and 5 seconds, so "1:02:05". Hours
// are not padded: 45 seconds become "0:00:45".
std::string dlna_seek_target(double seconds) {
  const uint64_t total = whole_seconds(seconds);
  const uint64_t minutes = (total % 3600) / 60, secs = total % 60;
  std::string out = to_text_u(total / 3600);
  out += ':';
  if (minutes < 10) out += '0';
  out += to_text_u(minutes);
  out += ':';
  if (secs < 10) out += '0';
  out += to_text_u(secs);
  return out;
}

int dlna_volume(double level) {
  // NaN fails both comparisons below and would reach the cast to int, which is undefined for it.
  if (std::isnan(level)) return 0;
  const double clamped = level < 0.0 ? 0.0 : (level > 1.0 ? 1.0 : level);
  // 0.125 becomes 12.5 and rounds to 13; a level of 1.7 is clamped first and gives 100.
  return static_cast<int>(std::round(clamped * 100.0));
}

std::vector<SoapAction> dlna_actions(const DeviceCommand& command) {
  constexpr std::string_view kInstance = "<InstanceID>0</InstanceID>";
  const std::string instance(kInstance);
  if (const auto* load = std::get_if<LoadCommand>(&command)) {
    // The order matters: Play acts on the URI set just before it. The metadata is escaped twice,
    // once inside didl_lite and once as argument text. A title "A & B" is "A &amp; B" in the inner
    // document and "A &amp;amp; B" in the request, and the renderer undoes one level at each
    // parse.
    return {{"AVTransport", "SetAVTransportURI",
             instance + "<CurrentURI>" + xml_escape(load->url) + "</CurrentURI><CurrentURIMetaData>" +
                 xml_escape(didl_lite(load->url, load->title)) + "</CurrentURIMetaData>"},
            {"AVTransport", "Play", instance + "<Speed>1</Speed>"}};
  }
  if (std::holds_alternative<PauseCommand>(command)) return {{"AVTransport", "Pause", instance}};
  if (std::holds_alternative<ResumeCommand>(command)) return {{"AVTransport", "Play", instance + "<Speed>1</Speed>"}};
  if (std::holds_alternative<StopCommand>(command)) return {{"AVTransport", "Stop", instance}};
  if (const auto* seek = std::get_if<SeekCommand>(&command)) {
    return {{"AVTransport", "Seek",
             instance + "<Unit>REL_TIME</Unit><Target>" + dlna_seek_target(seek->seconds) + "</Target>"}};
  }
  // Volume is the one alternative left. A new command type without a branch above would make
  // std::get throw std::bad_variant_access here.
  const auto& volume = std::get<VolumeCommand>(command);
  return {{"RenderingControl", "SetVolume",
           instance + "<Channel>Master</Channel><DesiredVolume>" + to_text(dlna_volume(volume.level)) +
               "</DesiredVolume>"}};
}

namespace {

constexpr std::string_view kInstanceZero = "<InstanceID>0</InstanceID>";

// The renderer's transport state and, when it names them, its track and position.
struct DlnaPlaying {
  std::optional<std::string> state;
  std::optional<std::string> track_uri;
  std::optional<double> position_secs;
};

// Asks for the state and the position separately and leaves a field empty when its call or reading
// fails, so callers must treat empty as unknown. It uses plain soap_call, so a failed reading does
// not drop the cached services. The description is taken by reference and must outlive the
// awaitable.
boost::asio::awaitable<DlnaPlaying> read_playing(const DlnaDescription& description) {
  DlnaPlaying out;
  // Each awaitable is made before its co_await: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto transport_op = soap_call(description, "AVTransport", "GetTransportInfo", std::string(kInstanceZero));
  auto transport = co_await std::move(transport_op);
  if (transport) out.state = read_transport_state(*transport);
  auto position_op = soap_call(description, "AVTransport", "GetPositionInfo", std::string(kInstanceZero));
  auto position = co_await std::move(position_op);
  // A reply without a readable RelTime fails as a whole, so the track URI stays unknown then too.
  if (position)
    if (auto p = read_position_info(*position)) {
      out.track_uri = p->track_uri;
      out.position_secs = p->position_secs;
    }
  co_return out;
}

// An unknown state compares unequal to both names and so counts as not started. The names match
// because read_transport_state upper-cases its result.
bool started(const std::optional<std::string>& state) { return state == "PLAYING" || state == "TRANSITIONING"; }

// The URL of the last load each renderer (by description URL) accepted from us.
class LoadedUrls {
 public:
  std::optional<std::string> find(const std::string& location) {
    std::lock_guard lock(mutex_);
    auto it = urls_.find(location);
    if (it == urls_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& location, std::string url) {
    std::lock_guard lock(mutex_);
    urls_[location] = std::move(url);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> urls_;
};

LoadedUrls& loaded_urls() {
  static auto* urls = new LoadedUrls;  // device requests may still run at exit
  return *urls;
}

std::mutex& start_timings_mutex() {
  static std::mutex m;
  return m;
}
// Read or write the returned object only while holding start_timings_mutex.
DlnaStartTimings& start_timings_value() {
  static DlnaStartTimings t;
  return t;
}

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

// Brings a new play to its start point: once the renderer shows our track playing, a
// seek there, read back and sent again until the position is within kDlnaStartReachedSecs
// (renderers drop or refuse a seek while they open the file). Gives up when a later
// operation superseded the load, when another item replaced ours after it was seen, when
// nothing of ours showed for the open limit, or after the start wait: the poller then
// keeps the resume point until playback passes it.
boost::asio::awaitable<void> reach_start(DlnaDescription description, std::string url, double target,
                                         std::function<bool()> still_current, DlnaStartTimings t) {
  using Clock = std::chrono::steady_clock;
  // The last time our track was seen in a state other than stopped or without media. It starts at
  // the current time, so the open limit also covers a renderer that never names our track.
  Clock::time_point alive = Clock::now();
  // playing_since is set once and not reset by a later pause, so start_wait runs from the first
  // time our track is seen playing.
  std::optional<Clock::time_point> playing_since, seek_at;
  bool seen = false;
  int accepted = 0;
  const std::vector<SoapAction> seek = dlna_actions(SeekCommand{target});
  for (;;) {
    // Checked before each poll, so a superseded load sends no further requests. An empty function
    // counts as still current.
    if (still_current && !still_current()) co_return;
    auto playing_op = read_playing(description);
    const DlnaPlaying now_playing = co_await std::move(playing_op);
    // Taken after the replies, so the time spent on the network counts towards the limits.
    const Clock::time_point now = Clock::now();
    // An unknown track is not ours, but it is no takeover either. Another track ends the loop only
    // once ours has been seen, since the renderer may go on naming its previous item while it
    // opens the new one.
    const bool ours = now_playing.track_uri == url;
    if (ours) {
      seen = true;
      // An unknown state compares unequal to both names, so it also keeps the wait alive.
      if (now_playing.state != "STOPPED" && now_playing.state != "NO_MEDIA_PRESENT") alive = now;
    } else if (seen && now_playing.track_uri) {
      co_return;  // another item took the renderer over
    }
    if (now - alive >= t.open_limit) co_return;
    if (ours && now_playing.state == "PLAYING") {
      if (!playing_since) playing_since = now;
      // True before the first seek, so the position is judged at once. With a target of 3 and
      // playback at 0 the difference is within 5 seconds and no seek is sent. With a target of 120
      // a seek goes out, and positions read during the next 1500 ms (by default) are ignored, as
      // they may predate the jump.
      const bool settled = !seek_at || now - *seek_at >= t.settle;
      const auto& at = now_playing.position_secs;
      if (settled && at && std::abs(*at - target) <= kDlnaStartReachedSecs) co_return;
      // attempts counts accepted seeks only; refused ones are bounded by start_wait alone.
      if (now - *playing_since >= t.start_wait || accepted >= t.attempts) co_return;
      if (settled) {
        // A refusal (UPnP 701 while opening) is tried again at the next check.
        auto seek_op = soap_call(description, seek[0].service, seek[0].action, seek[0].arguments);
        if (co_await std::move(seek_op)) ++accepted;
        // Set after a refused seek too, so the next try comes only once settle has passed again.
        seek_at = Clock::now();
      }
    }
    auto pause_op = pause_for(t.check);
    co_await std::move(pause_op);
  }
}

}  // namespace

boost::asio::awaitable<CastOutcome> dlna_command(CastDevice device, DeviceCommand command) {
  auto description = co_await fetch_device_description(device.address);
  if (!description) co_return fail(std::move(description).error());
  std::vector<SoapAction> actions = dlna_actions(command);
  // Points into command, which the coroutine frame owns, so it stays valid across the awaits
  // below.
  const auto* load = std::get_if<LoadCommand>(&command);
  // True for pause, resume, seek and stop. Volume is left out because it does not touch what is
  // playing, and a load because it replaces it.
  const bool transport = !load && !std::holds_alternative<VolumeCommand>(command);
  const bool resume = std::holds_alternative<ResumeCommand>(command);
  // Without a recorded load from this process there is nothing to compare with, and the command is
  // sent unchecked.
  if (const auto ours = transport ? loaded_urls().find(device.address) : std::nullopt) {
    // The renderer's one transport may now play another sender's file: leave it alone.
    auto playing_op = read_playing(*description);
    const DlnaPlaying now = co_await std::move(playing_op);
    // An unknown track lets the command through; only a track known to differ stops it.
    if (now.track_uri && *now.track_uri != *ours) {
      if (std::holds_alternative<StopCommand>(command)) co_return CastOutcome{};  // nothing of ours plays
      co_return fail(CastError::protocol(std::string(kDlnaForeign)));
    }
    // Play on a stopped transport starts the file from its beginning.
    if (resume && (now.state == "STOPPED" || now.state == "NO_MEDIA_PRESENT"))
      co_return fail(CastError::protocol(std::string(kDlnaNotPaused)));
  }
  for (size_t i = 0; i < actions.size(); ++i) {
    SoapAction& a = actions[i];
    // Looked at only before Play: another load may have arrived while the URI was being sent, and
    // a Play now would act on that one.
    if (i > 0 && load && load->still_current && !load->still_current())
      co_return fail(CastError::protocol(kSupersededPlay));
    // The description is copied for each call because later actions and the follow-up need it. The
    // action's strings can be moved, since each is sent once.
    auto reply = co_await soap_call_cached(*description, std::move(a.service), std::move(a.action),
                                           std::move(a.arguments));
    if (reply) continue;
    if (!load || i == 0) co_return fail(std::move(reply).error());
    // The URI was accepted and Play failed: what the renderer plays now decides.
    auto playing_op = read_playing(*description);
    const DlnaPlaying now = co_await std::move(playing_op);
    // A failed Play counts as success only if both hold: the state is playing or transitioning,
    // and the track is exactly the URL just sent. Otherwise the error of Play itself is returned.
    if (!started(now.state) || now.track_uri != load->url) co_return fail(std::move(reply).error());
  }
  // Reached only when the whole load succeeded, so a failed load leaves the earlier URL on record.
  if (load) loaded_urls().put(device.address, load->url);
  if (!load || load->start_secs <= 0) co_return CastOutcome{};
  // The load is answered now; the start point is reached while the poller follows.
  auto ex = co_await boost::asio::this_coro::executor;
  // reach_start takes its parameters by value, so the detached coroutine depends on nothing in
  // this frame. The timings are read once here, and later changes do not affect a run already
  // started.
  auto reach = reach_start(*description, load->url, load->start_secs, load->still_current, dlna_start_timings());
  boost::asio::co_spawn(ex, std::move(reach), boost::asio::detached);
  co_return CastOutcome{};
}

void set_dlna_start_timings(DlnaStartTimings timings) {
  std::lock_guard lock(start_timings_mutex());
  start_timings_value() = timings;
}

DlnaStartTimings dlna_start_timings() {
  std::lock_guard lock(start_timings_mutex());
  return start_timings_value();
}

// An unreadable document and a missing or unreadable RelTime give the same error. Duration and
// track are optional and do not fail the reading.
Result<DlnaPosition, CastError> read_position_info(std::string_view reply) {
  const auto missing = [] { return fail(CastError::protocol("no RelTime in position info")); };
  pugi::xml_document doc;
  if (!doc.load_buffer(reply.data(), reply.size(), pugi::parse_default)) return missing();
  const auto time_of = [&](std::string_view name) -> std::optional<double> {
    const pugi::xml_node e = xml_find_element(doc, [&](std::string_view local) { return iequals_ascii(local, name); });
    if (!e) return std::nullopt;
    const char* text = xml_first_text(e);
    if (!text) return std::nullopt;
    return parse_hms(text);
  };
  const auto position = time_of("RelTime");
  if (!position) return missing();
  DlnaPosition out{*position, time_of("TrackDuration"), std::nullopt};
  const pugi::xml_node track =
      xml_find_element(doc, [](std::string_view local) { return iequals_ascii(local, "TrackURI"); });
  if (const char* text = track ? xml_first_text(track) : nullptr) {
    // Copies the text out of the document, which is destroyed on return.
    std::string uri(trim_space(text));
    // A blank URI is left absent, so callers see an unknown track and not one that differs from
    // ours.
    if (!uri.empty()) out.track_uri = std::move(uri);
  }
  return out;
}

std::optional<std::string> read_transport_state(std::string_view reply) {
  pugi::xml_document doc;
  if (!doc.load_buffer(reply.data(), reply.size(), pugi::parse_default)) return std::nullopt;
  // The response element is matched by its exact name, while the state element inside it is
  // matched ignoring ASCII case.
  const pugi::xml_node response =
      xml_find_element(doc, [](std::string_view local) { return local == "GetTransportInfoResponse"; });
  if (!response) return std::nullopt;
  const pugi::xml_node state = xml_find_element(response, [](std::string_view local) {
    return iequals_ascii(local, "CurrentTransportState") || iequals_ascii(local, "TransportState");
  });
  if (!state) return std::nullopt;
  const char* text = xml_first_text(state);
  if (!text) return std::nullopt;
  std::string out(trim_space(text));
  // Changes a to z only, independent of the locale, so that callers can compare with names such as
  // "PLAYING".
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace vm
