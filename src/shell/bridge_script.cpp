/*
 * Produces the JavaScript that links a page to the shell, and checks page addresses and event
 * names. The injected object's invoke posts a command with the token and unwraps the JSON reply,
 * and its listen keeps each callback in a table under an id the page picks itself. dispatch_script
 * later builds the call that brings an event and a list of those ids back to that table.
 */
#include "shell/bridge_script.h"

#include <boost/url/parse.hpp>

#include "core/json_writer.h"
#include "shell/context.h"

namespace vm::shell {

std::string bridge_script(std::string_view token) {
  // listen stores the callback before it sends the command, so an event arriving ahead of the
  // reply still finds it; a rejected command takes it out again. An error thrown by a callback is
  // rethrown from a timer, so the remaining listeners still run.
  std::string s = R"JS((function () {
  "use strict";
  if (window.top !== window || window.__VELMARIN_BRIDGE__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmarin;
  if (!handler) return;
  var token = @TOKEN@;
  var callbacks = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return handler.postMessage({ token: token, cmd: String(cmd), args: text }).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.value;
    });
  }
  function listen(event, cb) {
    if (typeof cb !== "function") return Promise.reject("listener is not a function");
    var id = nextId++;
    callbacks.set(id, cb);
    return invoke("plugin:event|listen", { event: String(event), target: { kind: "Any" }, handler: id }).then(
      function () {
        return function () {
          callbacks.delete(id);
          return invoke("plugin:event|unlisten", { event: String(event), eventId: id });
        };
      },
      function (err) {
        callbacks.delete(id);
        throw err;
      });
  }
  function convertFileSrc(path, protocol) {
    return (protocol || "asset") + "://localhost/" + encodeURIComponent(String(path));
  }
  function dispatch(msg) {
    for (var i = 0; i < msg.ids.length; i++) {
      var cb = callbacks.get(msg.ids[i]);
      if (!cb) continue;
      try {
        cb({ event: msg.event, id: msg.ids[i], payload: msg.payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }
  }
  Object.defineProperty(window, "__VELMARIN_BRIDGE__", {
    value: Object.freeze({ invoke: invoke, listen: listen, convertFileSrc: convertFileSrc, __dispatch: dispatch }),
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";
  std::string quoted = json::quote(token);
  // 7 is the length of @TOKEN@. The marker stands without quotes in the script because the quoted
  // token brings its own.
  s.replace(s.find("@TOKEN@"), 7, quoted);
  return s;
}

// payload_json and ids_json go in unescaped and must be valid JSON. Event `a` with payload `1` and
// ids `[3]` passes {"event":"a","payload":1,"ids":[3]} to __dispatch; the leading test makes the
// script do nothing in a page without the bridge.
std::string dispatch_script(std::string_view event, std::string_view payload_json, std::string_view ids_json) {
  json::Writer w;
  w.begin_object().member("event", event).key("payload").raw(payload_json).key("ids").raw(ids_json).end_object();
  return std::string("window.") + kBridgeGlobal + " && window." + kBridgeGlobal + ".__dispatch(" + w.str() + ");";
}

bool is_app_page_uri(std::string_view uri) {
  auto u = boost::urls::parse_uri(uri);
  if (!u) return false;
  // Whole parsed parts are compared, not a prefix, so a host such as localhost.example fails.
  return u->scheme() == kPageScheme && u->has_authority() && !u->has_userinfo() && !u->has_port() &&
         u->encoded_host() == "localhost";
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Plain ASCII ranges do not depend on the locale: `media/scan:done` passes, while `scan.done`
    // or a name with a space or a non-ASCII byte fails.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vm::shell
