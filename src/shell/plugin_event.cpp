// plugin:event: the page's listeners of its window, and events it emits to every page or
// to the pages of one window.
#include "core/text.h"
#include "shell/bridge_script.h"
#include "shell/plugin_call.h"
#include "shell/shell_impl.h"

namespace vm::shell {
namespace {

// The page picks the listener's id: its handler number is both the key in page_listeners and the
// answer. Handler 7 is stored under 7 and 7 comes back, which event_unlisten later takes as
// eventId. Listening again with the same number replaces the event stored there.
void event_listen(const Call& c) {
  Result<std::string> event = string_arg(c.args, "event");
  const json::Value* handler = json::member(c.args, "handler");
  Result<uint64_t> id = handler ? json::as_u64(*handler) : Result<uint64_t>(fail("missing required key handler"));
  if (!event.ok()) return c.err(event.error().outer());
  if (!id.ok()) return c.err(id.error().outer());
  if (!valid_event_name(*event)) return c.err("invalid event name `" + *event + "`");
  c.caller.page_listeners[*id] = *event;
  c.ok(to_text_u(*id));
}

// Erasing an id that is not present does nothing, so unlistening twice still succeeds.
void event_unlisten(const Call& c) {
  const json::Value* id = json::member(c.args, "eventId");
  Result<uint64_t> n = id ? json::as_u64(*id) : Result<uint64_t>(fail("missing required key eventId"));
  if (!n.ok()) return c.err(n.error().outer());
  c.caller.page_listeners.erase(*n);
  c.ok("null");
}

// The event's name and its payload's JSON ("null" without one).
Result<std::pair<std::string, std::string>> emitted(const Call& c) {
  // VM_TRY returns the error to the caller at once, so event_emit and event_emit_to send nothing
  // for a missing or invalid name.
  VM_TRY(std::string event, string_arg(c.args, "event"));
  if (!valid_event_name(event)) return fail("invalid event name `" + event + "`");
  const json::Value* payload = json::member(c.args, "payload");
  return std::pair{event, payload ? payload->dump() : std::string("null")};
}

void event_emit(const Call& c) {
  auto e = emitted(c);
  if (!e.ok()) return c.err(e.error().outer());
  // The theme event also updates what is kept for the calling window, before the event goes out;
  // it is still emitted like others.
  if (e->first == kPageThemeEvent) keep_page_colour(c.caller);
  c.impl.self->emit(e->first, e->second);
  c.ok("null");
}

void event_emit_to(const Call& c) {
  auto e = emitted(c);
  if (!e.ok()) return c.err(e.error().outer());
  const json::Value* t = json::member(c.args, "target");
  std::string label;
  // The target may be a plain text or an object with a text label: "Main" and {"label":"Main"}
  // reach the same window. Other shapes are an error, whereas a well-formed label without a window
  // succeeds.
  if (t && t->is_string()) label = t->get<std::string>();
  else if (t && t->is_object() && json::member(*t, "label") && json::member(*t, "label")->is_string())
    label = json::member(*t, "label")->get<std::string>();
  else return c.err("invalid emit target");
  if (c.impl.find_window(label)) c.impl.deliver_to_pages(e->first, e->second, &label);
  c.ok("null");  // nobody under an unknown label listens
}

constexpr PluginCommand kEventCommands[] = {
    {"listen", event_listen},
    {"unlisten", event_unlisten},
    {"emit", event_emit},
    {"emit_to", event_emit_to},
};

}  // namespace

std::span<const PluginCommand> event_plugin_commands() { return kEventCommands; }

}  // namespace vm::shell
