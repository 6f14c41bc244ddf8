/*
 * Runs the daemon and curl inside a network namespace and reads back what they print, so a test
 * can drive the daemon and question a renderer over the same network. start_daemon comes first,
 * because the Daemon it returns carries the port, bearer token and desktop id that api and
 * open_events need. Long-running children write to files in the daemon's temporary directory, and
 * these are read again from the start whenever a test wants the current state. renderer_view turns
 * a description URL into a control URL, and the SOAP calls then go straight to the renderer,
 * bypassing the daemon.
 */
#include "cast/lan_rig.h"

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cast/dlna/control.h"
#include "cast/xml_text.h"
#include "core/text.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string& testd_path() {
  static const std::string path = binary_dir() + "/tests/support/velmarin-testd/velmarin-testd";
  return path;
}

}  // namespace

// A missing file counts as empty, so callers can poll an output file without checking first that
// it is there.
std::string slurp(const std::string& path) { return fs::exists(path) ? read_file(path) : ""; }

// Status 0 means that no HTTP answer was obtained; the body may then hold error text instead of a
// response.
Reply curl_in(const std::string& ns, const std::string& method, const std::string& url,
              const std::vector<std::string>& headers, const std::string& body) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns, "curl", "-sS", "-m", "20", "-X", method, "-w", "\n%{http_code}"};
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  // A POST passes its body even when empty, so curl sends a zero-length one. --data-binary keeps
  // line breaks as they are.
  if (!body.empty() || method == "POST") {
    argv.push_back("--data-binary");
    argv.push_back(body);
  }
  argv.push_back(url);
  // curl gives up after 20 s, before the 30 s limit here, so a timeout normally ends with curl's
  // own report. Stderr is kept apart because the status must be the last thing in the output.
  auto r = run_process(argv, {.timeout = 30000ms, .separate_stderr = true});
  if (!r) return {0, r.error().chain()};
  // The -w format puts a newline and the status after the body, so the last newline is the
  // divider: "a\nb\n200" gives body "a\nb" and status 200.
  const auto nl = r->output.rfind('\n');
  if (nl == std::string::npos) return {0, r->output + r->error_output};
  return {static_cast<int>(parse_i64(r->output.substr(nl + 1)).value_or(0)), r->output.substr(0, nl)};
}

Reply Daemon::api(const std::string& method, const std::string& path, const std::string& body) const {
  std::vector<std::string> h{"Authorization: Bearer " + control};
  if (!body.empty()) h.push_back("Content-Type: application/json");
  return curl_in(ns, method, url(path), h, body);
}

// Binding to port 0 lets the system pick a free port, which the daemon's first output line then
// tells. A failure is recorded in the running test and also returned as nullopt, so the caller
// must check before using the result.
std::optional<Daemon> start_daemon(const std::string& ns, const std::string& place) {
  Daemon d;
  d.ns = ns;
  d.dir = make_temp_dir("testd");
  d.out = d.dir + "/out";
  d.access_log = d.dir + "/access";
  auto child = ChildProcess::spawn({"ip", "netns", "exec", ns, testd_path(), "--data-dir", d.dir + "/data", "--place",
                                    place, "--refresh", "--bind", "0.0.0.0:0", "--access-log", d.access_log},
                                   {d.out, {}});
  if (!child) {
    ADD_FAILURE() << child.error().chain();
    return std::nullopt;
  }
  d.child = std::move(*child);
  nlohmann::json line;
  // Parsing waits for the newline, so a half-written line is never taken. A complete line that is
  // not JSON ends the wait at once and is rejected by the is_object check, because parsing here
  // does not throw.
  if (!wait_until(
          [&] {
            const std::string text = slurp(d.out);
            const auto nl = text.find('\n');
            if (nl == std::string::npos) return false;
            line = nlohmann::json::parse(text.substr(0, nl), nullptr, false);
            return true;
          },
          30000ms, 20ms) ||
      !line.is_object()) {
    ADD_FAILURE() << "no line from velmarin-testd: " << slurp(d.out);
    return std::nullopt;
  }
  d.port = line["port"].get<uint16_t>();
  d.control = line["control"];
  d.media = line["media"];
  d.desktop = line["desktop"];
  return d;
}

// Each call reads the whole file, so the result holds every cast event since the stream opened, in
// order of arrival. A last line still being written does not parse and is skipped; a later call
// picks it up.
std::vector<nlohmann::json> EventStream::casts() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(slurp(file));
  for (std::string line; std::getline(lines, line);) {
    if (!starts_with(line, "data: ")) continue;
    auto j = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (j.is_object() && j.value("type", "") == "cast") out.push_back(std::move(j));
  }
  return out;
}

// -N turns off curl's output buffering, so events reach the file as they arrive.
EventStream open_events(const Daemon& d) {
  EventStream s;
  s.file = d.dir + "/sse";
  auto child = ChildProcess::spawn(
      {"ip", "netns", "exec", d.ns, "curl", "-sN", d.url("/api/sse?desktop=" + d.desktop)}, {s.file, {}});
  EXPECT_TRUE(child.ok());
  if (child) s.child = std::move(*child);
  // The stream is open once its first comment or event has arrived.
  std::this_thread::sleep_for(500ms);
  return s;
}

// Only the body is returned: an HTTP error shows up as text in which the readers below find no
// value.
std::string RendererView::soap(const std::string& action, const std::string& args) const {
  const std::string type = "urn:schemas-upnp-org:service:AVTransport:1";
  Reply r = curl_in(ns, "POST", control_url,
                    {"Content-Type: text/xml; charset=\"utf-8\"", "SOAPACTION: \"" + type + "#" + action + "\""},
                    soap_envelope(type, action, "<InstanceID>0</InstanceID>" + args));
  return r.body;
}

std::string RendererView::state() const { return read_transport_state(soap("GetTransportInfo")).value_or("?"); }

double RendererView::position() const {
  auto p = read_position_info(soap("GetPositionInfo"));
  return p ? p->position_secs : -1.0;
}

// An unreadable answer and one without a TrackURI both give "".
std::string RendererView::track_uri() const {
  pugi::xml_document doc;
  if (!doc.load_string(soap("GetPositionInfo").c_str())) return "";
  return xml_child_text(doc, "TrackURI").value_or("");
}

std::optional<RendererView> renderer_view(const std::string& ns, const std::string& description_url) {
  Reply desc = curl_in(ns, "GET", description_url);
  auto services = parse_device_description(desc.body);
  if (!services) return std::nullopt;
  for (const auto& s : *services) {
    if (s.service_type.find("AVTransport") == std::string::npos) continue;
    std::string control = s.control_url;
    if (!starts_with(control, "http")) {
      const auto host_end = description_url.find('/', 7);
      control = description_url.substr(0, host_end) + (starts_with(control, "/") ? "" : "/") + control;
    }
    return RendererView{.ns = ns, .control_url = control};
  }
  return std::nullopt;
}

}  // namespace vm::test
