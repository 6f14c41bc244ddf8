// The LAN server: its shared state, the router with every guard in place, the server
// task with its one-shot stop, and the small error answers the routes share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "cast/hub.h"
#include "global_state/db.h"
#include "global_state/server_control.h"
#include "global_state/sse_bus.h"
#include "server/http/connection.h"
#include "server/http/router.h"

namespace vm {

namespace json {
class Writer;
}

// Defined with the library file routes; shared by every copy of the state.
class MediaRootCache;

struct LanServerState {
  DbHandle db;
  SseBus bus;
  std::filesystem::path cover_dir;
  std::shared_ptr<CastHub> hub;
  ServerControlHandle control;
  LanCapabilities capabilities;
  std::shared_ptr<MediaRootCache> media_roots;
};

// One route of a group given to build_lan_router.
struct LanRoute {
  std::string method;
  std::string pattern;
  http::Handler handler;
};

struct LanRouterOptions {
  // Routes of the other server modules, registered in the given order:
  // `api` behind Host, CORS and access (beside /api/sse), `files` behind Host and
  // access, `capability` behind Host only (the handler tests the media capability).
  std::vector<LanRoute> api;
  std::vector<LanRoute> files;
  std::vector<LanRoute> capability;
  std::chrono::steady_clock::duration sse_keep_alive = std::chrono::seconds(15);
};

// The five origins allowed by the cross-origin rules, in order: the window shell's
// pages (kPageOrigins), then the front-end's development server.
std::vector<std::string> lan_allowed_origins();

http::RouterHandle build_lan_router(const LanServerState& state, LanRouterOptions options = {});

// The fallback: the embedded front-end file named by the path, else the phone page.
http::Response serve_embedded_asset(std::string_view path);

// The one-shot stop: fires once when `sender->fire()` runs or when the sender is
// dropped, whichever comes first.
class ShutdownReceiver {
 public:
  struct State;
  explicit ShutdownReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // Completes once the signal fired (at once when it already has).
  boost::asio::awaitable<void> wait();
  bool fired() const;

 private:
  std::shared_ptr<State> state_;
};
struct ShutdownSignal {
  std::shared_ptr<ShutdownSender> sender;
  ShutdownReceiver receiver;
};
ShutdownSignal make_shutdown_signal();

// Binds 0.0.0.0 at the first free port of 6600..6609 (address reuse, backlog 128,
// non-blocking, close-on-exec); fails with "no free port in 6600–6609 for the LAN server".
struct LanListener {
  int fd = -1;
  uint16_t port = 0;
};
Result<LanListener> bind_lan_listener(uint16_t first = 6600, uint16_t last = 6609);

// The server task. Adopts `listener_fd` (closing it and printing "LAN server failed to
// start: {}" when that fails), serves until the signal fires, stops gracefully, and
// ends with control->clear_if_generation(generation). An open event stream keeps the
// task (and its connection) until the client leaves, so the io_context must not be
// destroyed while the task runs: at exit it is left to the process's end.
boost::asio::awaitable<void> run_lan_server(int listener_fd, http::RouterHandle router, ShutdownReceiver shutdown,
                                            ServerControlHandle control, uint64_t generation,
                                            http::ConnectionOptions options = {});

// Error answers shared by the routes.
http::Response api_internal_error(std::string_view context, const Error& error);
http::Response bad_request_response(std::string message);
void serialize_kind_tag(json::Writer& w, std::string_view kind);

}  // namespace vm
