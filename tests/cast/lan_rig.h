// velmarin-testd in a network namespace, driven over the LAN API as the phone drives it,
// and a DLNA renderer's AVTransport asked directly: the parts of the end-to-end casting
// tests that run against real renderers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/subprocess.h"

namespace vm::test {

struct Reply {
  int status = 0;
  std::string body;
};

// One request with curl from inside the namespace.
Reply curl_in(const std::string& ns, const std::string& method, const std::string& url,
              const std::vector<std::string>& headers = {}, const std::string& body = "");

// The file's text, "" when it does not exist.
std::string slurp(const std::string& path);

// velmarin-testd in namespace `ns`, listening on every address of it.
struct Daemon {
  ChildProcess child;
  std::string dir, out, access_log;
  uint16_t port = 0;
  std::string control, media, desktop;
  std::string ns;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  Reply api(const std::string& method, const std::string& path, const std::string& body = "") const;
};

std::optional<Daemon> start_daemon(const std::string& ns, const std::string& place);

// The desktop event stream, read by curl from inside the namespace into a file.
struct EventStream {
  ChildProcess child;
  std::string file;
  std::vector<nlohmann::json> casts() const;
};

EventStream open_events(const Daemon& d);

// A renderer's AVTransport, asked directly from inside the namespace.
struct RendererView {
  std::string ns;
  std::string control_url;
  std::string soap(const std::string& action, const std::string& args = "") const;
  std::string state() const;
  double position() const;  // -1 when the renderer gave none
  std::string track_uri() const;
};

std::optional<RendererView> renderer_view(const std::string& ns, const std::string& description_url);

}  // namespace vm::test
