// The page bridge's script, injected at document start in the main frame of the
// application's own pages. It publishes window.__VELMARIN_BRIDGE__:
//   invoke(cmd, args) -> Promise resolving with the JSON result, rejecting with the error value
//   listen(event, cb) -> Promise of an unlisten function; cb gets {event, id, payload}
//   convertFileSrc(path) -> the asset-protocol URL of a local file
// Commands travel through the script message handler `kBridgeHandler` with a per-window
// token that frames without the script never see.
#pragma once

#include <string>
#include <string_view>

namespace vm::shell {

inline constexpr const char* kBridgeHandler = "velmarin";
inline constexpr const char* kBridgeGlobal = "__VELMARIN_BRIDGE__";

std::string bridge_script(std::string_view token);

// The script that hands one event to the page's listeners `ids_json` (a JSON array).
std::string dispatch_script(std::string_view event, std::string_view payload_json, std::string_view ids_json);

// True when `uri` is a page of the application's own page scheme origin.
bool is_app_page_uri(std::string_view uri);
// Event names: letters, digits and "-", "/", ":", "_"; not empty.
bool valid_event_name(std::string_view name);

}  // namespace vm::shell
