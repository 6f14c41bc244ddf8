/*
 * Drives a classic AirPlay receiver with one HTTP request per command and reads its property-list
 * answers. airplay_command checks the command and address, lets airplay_request build the request
 * and airplay_send deliver it and sort the status code into errors. A load with a start point then
 * goes on to airplay_reach_start, which polls /playback-info and scrubs until the receiver is near
 * that point or time runs out. The plist functions each parse the text anew and share no state, so
 * they can be called in any order.
 */
#include "cast/airplay.h"

#include <chrono>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pugixml.hpp>

#include "cast/address.h"
#include "cast/number_text.h"
#include "cast/poller.h"
#include "cast/session_records.h"
#include "cast/xml_text.h"
#include "core/text.h"

namespace vm {

namespace {

// The seek position with three decimals; negative and non-finite values count as 0.
std::string scrub_position(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0) seconds = 0.0;
  return to_fixed(seconds, 3);
}

// The receiver takes the start as a fraction of the file (0 for one past its end);
// without a duration it starts at 0 and is scrubbed right after.
std::string start_fraction(const LoadCommand& load) {
  // The comparisons are negated so that a NaN start or duration also ends in "0", and no division
  // by zero can happen. A start of 600 s in a file of 2400 s gives "0.250000"; a start equal to
  // the duration gives "0".
  if (!(load.start_secs > 0) || !load.duration_secs || !(*load.duration_secs > load.start_secs)) return "0";
  return to_fixed(load.start_secs / *load.duration_secs, 6);
}

}  // namespace

bool airplay_ready_for(const PlaybackStatus& status, std::optional<double> file_duration) {
  // Both values must be present before the caller may read the position, because
  // airplay_reach_start dereferences position_secs as soon as this returns true.
  if (!status.position_secs || !status.duration_secs || !(*status.duration_secs > 0)) return false;
  // An unknown or non-positive file duration cannot be compared, so then any positive reported
  // duration is accepted as ours.
  return !file_duration || !(*file_duration > 0) || std::abs(*status.duration_secs - *file_duration) <= kForeignDurationSecs;
}

namespace {

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace

// Each round checks that the load is still wanted, reads the playback state, scrubs if needed and
// sleeps for timings.check. The deadline is tested after the read, so the receiver is read at
// least once even with a wait of zero. With the default timings, 15000 ms in steps of 500 ms,
// there are about 30 rounds at most, fewer when the requests themselves take long.
boost::asio::awaitable<CastOutcome> airplay_reach_start(DeviceHttpClientHandle client, std::string base,
                                                        std::string device, LoadCommand load,
                                                        AirplayStartTimings timings) {
  const auto until = std::chrono::steady_clock::now() + timings.wait;
  int scrubs = 0;
  for (;;) {
    // Tested at the top of each round, before the read and the scrub, so that an old load stops
    // moving the playback once a newer one has replaced it. An empty still_current counts as still
    // current.
    if (load.still_current && !load.still_current()) co_return fail(CastError::protocol(kSupersededPlay));
    HttpRequest info;
    info.method = HttpRequest::Method::Get;
    info.url = base + "/playback-info";
    auto sent_op = airplay_send(client, std::move(info), device);
    auto sent = co_await std::move(sent_op);
    std::optional<PlaybackStatus> status;
    // A failed request, a body without text and an unreadable list all leave `status` empty, which
    // ends the wait with success below.
    if (sent)
      if (auto body = sent->text())
        if (auto s = airplay_playback_status(*body)) status = std::move(*s);
    // A receiver that tells nothing of its playback cannot be read back: it is left to
    // the Start-Position it was given.
    if (!status) co_return CastOutcome{};
    if (airplay_ready_for(*status, load.duration_secs)) {
      // With a start of 600 s, a position of 596 s counts as reached, while 594 s leads to a
      // scrub.
      if (std::abs(*status->position_secs - load.start_secs) <= kStartReachedSecs) co_return CastOutcome{};
      // Scrubs are counted only once our file is open, so rounds spent waiting for the file do not
      // use them up. When they are spent, the loop goes on reading until the start is reached or
      // the deadline passes.
      if (scrubs < timings.scrubs) {
        ++scrubs;
        // A seek always yields a request, so the result is dereferenced unchecked below. The
        // answer to the scrub is ignored, because the next read of the position shows whether it
        // worked.
        auto scrub = airplay_request(base, SeekCommand{load.start_secs});
        auto scrub_op = airplay_send(client, std::move(*scrub), device);
        (void)co_await std::move(scrub_op);
      }
    }
    // Not there in time: it plays from where it is, and the poller keeps the resume point.
    if (std::chrono::steady_clock::now() >= until) co_return CastOutcome{};
    auto pause_op = pause_for(timings.check);
    co_await std::move(pause_op);
  }
}

boost::asio::awaitable<Result<HttpResponse, CastError>> airplay_send(DeviceHttpClientHandle client,
                                                                    HttpRequest request, std::string device) {
  // A failure here means that no HTTP answer came back; any status code, even an error, arrives as
  // a response and is sorted below.
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return fail(renderer_failure("airplay: ", sent.error()));
  const int status = sent->status;
  if (status == 401 || status == 403 || status == 453) co_return fail(CastError::pairing_required(std::move(device)));
  if (status < 200 || status > 299) co_return fail(CastError::protocol("airplay HTTP " + to_text(status)));
  co_return std::move(sent).value();
}

std::optional<HttpRequest> airplay_request(std::string_view base, const DeviceCommand& command) {
  HttpRequest r;
  r.method = HttpRequest::Method::Post;
  const std::string b(base);
  if (const auto* load = std::get_if<LoadCommand>(&command)) {
    r.url = b + "/play";
    r.headers = {{"Content-Type", "text/parameters"}, {"User-Agent", "MediaControl/1.0"}};
    // The body is lines of "name: value", each ended by a newline. Start-Position is the fraction
    // from start_fraction, not seconds.
    r.body = "Content-Location: " + load->url + "\nStart-Position: " + start_fraction(*load) + "\n";
  } else if (std::holds_alternative<PauseCommand>(command)) {
    r.url = b + "/rate?value=0.0";
  } else if (std::holds_alternative<ResumeCommand>(command)) {
    r.url = b + "/rate?value=1.0";
  } else if (std::holds_alternative<StopCommand>(command)) {
    r.url = b + "/stop";
  } else if (const auto* seek = std::get_if<SeekCommand>(&command)) {
    r.url = b + "/scrub?position=" + scrub_position(seek->seconds);
  } else {
    // Reached for a volume command, the one the header names as having no request; the caller must
    // test the result before using it.
    return std::nullopt;
  }
  return r;
}

boost::asio::awaitable<CastOutcome> airplay_command(CastDevice device, DeviceCommand command) {
  // Refused before the address is parsed or a client is fetched, so a volume command gets this
  // answer even for a device with a bad address.
  if (std::holds_alternative<VolumeCommand>(command))
    co_return fail(CastError::unsupported("AirPlay classic has no volume control"));
  auto addr = parse_device_addr(device);
  if (!addr) co_return fail(std::move(addr).error());
  auto client = device_http_client();
  if (!client) co_return fail(std::move(client).error());
  auto request = airplay_request(device_base_url(addr->host, addr->port), command);
  if (!request) co_return fail(CastError::unsupported("AirPlay classic has no volume control"));
  // The host without its port is what a PairingRequired error will carry as the device.
  auto sent_op = airplay_send(*client, std::move(*request), addr->host);
  auto sent = co_await std::move(sent_op);
  if (!sent) co_return fail(std::move(sent).error());
  const auto* load = std::get_if<LoadCommand>(&command);
  // The receiver has accepted /play by now. Only a superseded load can still turn the outcome into
  // a failure; a start that is never reached counts as success.
  if (load && load->start_secs > 0) {
    auto reach_op = airplay_reach_start(*client, device_base_url(addr->host, addr->port), addr->host, *load);
    co_return co_await std::move(reach_op);
  }
  co_return CastOutcome{};
}

namespace {

// The element after the first <key> whose text is exactly `key`, if any.
pugi::xml_node plist_value(const pugi::xml_document& doc, std::string_view key) {
  pugi::xml_node found;
  // Walks the whole document in document order, so a key inside a nested dictionary is found as
  // well, and the first match wins over later duplicates.
  for (pugi::xml_node n = doc; n && !found; n = xml_next_in_document(n, doc)) {
    if (n.type() != pugi::node_element || xml_local_name(n) != "key") continue;
    const char* t = xml_first_text(n);
    if (t && std::string_view(t) == key) found = n;
  }
  if (!found) return {};
  // Text or other nodes between the key and its value are skipped. A key with no element after it
  // gives a null node, which callers must test.
  pugi::xml_node value = found.next_sibling();
  while (value && value.type() != pugi::node_element) value = value.next_sibling();
  return value;
}

// load_buffer parses a copy of its own, so `text` need not outlive the call. Malformed XML gives
// false.
bool load(pugi::xml_document& doc, std::string_view text) {
  return static_cast<bool>(doc.load_buffer(text.data(), text.size(), pugi::parse_default));
}

}  // namespace

bool plist_readable(std::string_view text) {
  pugi::xml_document doc;
  return load(doc, text) && doc.document_element();
}

std::optional<double> plist_number(std::string_view text, std::string_view key) {
  pugi::xml_document doc;
  if (!load(doc, text)) return std::nullopt;
  pugi::xml_node value = plist_value(doc, key);
  if (!value) return std::nullopt;
  const char* t = xml_first_text(value);
  if (!t) return std::nullopt;
  // White space around the number is trimmed first, so " 12.5 " reads as 12.5.
  return parse_finite_number(trim_space(t));
}

std::optional<bool> plist_bool(std::string_view text, std::string_view key) {
  pugi::xml_document doc;
  if (!load(doc, text)) return std::nullopt;
  pugi::xml_node value = plist_value(doc, key);
  if (!value) return std::nullopt;
  // A property list holds a boolean in the element's name, not in its text.
  const std::string_view name = xml_local_name(value);
  if (name == "true") return true;
  if (name == "false") return false;
  return std::nullopt;
}

}  // namespace vm
