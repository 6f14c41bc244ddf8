/*
 * Turns one call's shared records and JSON arguments into typed values, or into a rejection ready
 * for the page. Record accessors test a pointer in the context; argument accessors go through
 * required or optional, which fetch the member with lookup and hand it to a converter. The payload
 * is parsed at the first lookup and the result, good or bad, is kept for later ones. A payload
 * that fails is read a second time, only to word the reason.
 */
#include "commands/args.h"

#include <optional>

#include "core/json_writer.h"
#include "core/text.h"

namespace vm::commands {

// Texts may carry bytes of the payload: the page gets them as valid UTF-8.
Rejection Rejection::text(std::string_view message) { return {json::quote(lossy_utf8(message))}; }
Rejection Rejection::cast(const CastError& e) { return {e.json_sorted()}; }

namespace {

constexpr std::string_view kMoviesQuery = "struct MoviesQuery";

// A null becomes an empty optional before the converter sees it, so a null member of the filter
// ends up the same as an absent one.
Result<std::optional<int64_t>> optional_i64(const json::Value& v) {
  if (v.is_null()) return std::optional<int64_t>();
  VM_TRY(int64_t i, json::as_i64(v));
  return std::optional<int64_t>(i);
}
Result<std::optional<std::string>> optional_string(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  VM_TRY(std::string s, json::as_string(v));
  return std::optional<std::string>(std::move(s));
}

// Why a payload is not a JSON object of arguments, in plain words, and the member whose
// value the reader was in when it stopped (none before the first member). The strict
// reader's own text is the library's; this second, diagnostic reading runs only for a
// payload that failed.
struct PayloadFault {
  std::optional<std::string> member;
  std::string reason;
};

PayloadFault describe_payload_fault(std::string_view text) {
  PayloadFault out;
  std::optional<std::string> last_key;
  int depth = 0;
  auto callback = [&](int d, nlohmann::json::parse_event_t event, json::Value& parsed) {
    using E = nlohmann::json::parse_event_t;
    depth = d;
    // Depth 1 is the outer object's own keys. In {"a":{"b":1}} the key a arrives at depth 1 and b
    // at depth 2, so b never replaces a.
    if (event == E::key && d == 1) last_key = parsed.get<std::string>();
    return true;
  };
  try {
    const json::Value whole =
        json::Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    (void)whole;
    // Reached when the library accepts text that the strict reader refused; the refusal is then
    // put down to nesting.
    out.reason = "the arguments nest too deeply";
  } catch (const nlohmann::json::out_of_range&) {
    out.reason = "a number is out of range";
  } catch (const nlohmann::json::parse_error& e) {
    const std::string what = e.what();
    // Bad UTF-8 and truncated input arrive as the same exception type as other syntax errors, so
    // the message text is what tells them apart.
    if (what.find("UTF-8") != std::string::npos || what.find("utf-8") != std::string::npos)
      out.reason = "a text is not valid UTF-8";
    else if (what.find("unexpected end of input") != std::string::npos)
      out.reason = "the arguments end too early";
    else
      out.reason = "the arguments are not valid JSON (at byte " + std::to_string(e.byte) + ")";
  } catch (const std::exception&) {
    out.reason = "the arguments are not valid JSON";
  }
  // The end of the outer object is reported at depth 0, so a fault after its closing brace is not
  // blamed on the last member. For {"a":1,"b":x} the last event is key b at depth 1, and b is
  // named.
  if (depth >= 1 && last_key) out.member = std::move(last_key);
  return out;
}

}  // namespace

// Members are converted in the order offset, limit, search, and the first failure ends the reading
// with its reason. The array form goes by position: [0,50,"x"] gives offset 0, limit 50 and search
// x, while [0,50] fails with "invalid length 2".
Result<MoviesQuery> read_movies_query(const json::Value& v) {
  MoviesQuery f;
  if (v.is_object()) {
    if (const auto* m = json::member(v, "offset")) { VM_TRY(f.offset, optional_i64(*m)); }
    if (const auto* m = json::member(v, "limit")) { VM_TRY(f.limit, optional_i64(*m)); }
    if (const auto* m = json::member(v, "search")) { VM_TRY(f.search, optional_string(*m)); }
    return f;
  }
  if (v.is_array()) {
    if (v.size() != 3)
      return fail("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kMoviesQuery) +
                  " with 3 elements");
    VM_TRY(f.offset, optional_i64(v[0]));
    VM_TRY(f.limit, optional_i64(v[1]));
    VM_TRY(f.search, optional_string(v[2]));
    return f;
  }
  return fail("invalid type: " + json::describe(v) + ", expected " + std::string(kMoviesQuery));
}

// Only the command name is copied; the context and the payload are held by reference and must
// outlive this object.
CallInput::CallInput(const CommandContext& ctx, std::string_view command, const Payload& payload)
    : ctx_(ctx), command_(command), payload_(payload) {}

Rejection CallInput::missing_record(std::string_view key) const {
  return Rejection::text("shared record `" + std::string(key) + "` is not available to command `" + command_ + "`");
}

// A missing shell is reported under the key app, just like a missing application handle.
Decoded<std::shared_ptr<DesktopShell>> CallInput::shell() const {
  if (!ctx_.shell) return fail(missing_record("app"));
  return ctx_.shell;
}
Decoded<AppHandlePtr> CallInput::app() const {
  if (!ctx_.app) return fail(missing_record("app"));
  return ctx_.app;
}
Decoded<DbHandle> CallInput::db() const {
  if (!ctx_.db) return fail(missing_record("db"));
  return ctx_.db;
}
Decoded<SseBus> CallInput::bus() const {
  if (!ctx_.bus) return fail(missing_record("bus"));
  return *ctx_.bus;
}
Decoded<ServerControlHandle> CallInput::control() const {
  if (!ctx_.control) return fail(missing_record("control"));
  return ctx_.control;
}
Decoded<CastHubHandle> CallInput::hub() const {
  if (!ctx_.hub) return fail(missing_record("hub"));
  return ctx_.hub;
}

Decoded<std::shared_ptr<const updater::Updater>> CallInput::updater() const {
  if (!ctx_.updater) return fail(missing_record("app"));
  return ctx_.updater;
}

Rejection CallInput::invalid(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command_;
  out += "`: ";
  out += reason;
  return Rejection::text(out);
}

Decoded<const json::Value*> CallInput::lookup(std::string_view key) {
  // Must come before the parse: std::get for a string throws when the variant holds bytes.
  if (std::holds_alternative<BytesPayload>(payload_))
    return fail(invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  // args_ starts out as a successful null value, so the flag is what tells "not parsed yet" from a
  // parsed payload.
  if (!parsed_) {
    args_ = json::parse(std::get<std::string>(payload_));
    parsed_ = true;
  }
  if (!args_.ok()) {
    // Name the member that failed, not the first one asked for.
    PayloadFault fault = describe_payload_fault(std::get<std::string>(payload_));
    return fail(invalid(fault.member ? std::string_view(*fault.member) : key, fault.reason));
  }
  return json::member(*args_, key);
}

// A null is not treated as missing here: it goes to the converter, whose error supplies the
// reason. Only an absent key gives the "missing required key" text.
template <class T>
Decoded<T> CallInput::required(std::string_view key, Result<T> (*convert)(const json::Value&)) {
  VM_TRY(const json::Value* v, lookup(key));
  if (!v) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  auto r = convert(*v);
  if (!r) return fail(invalid(key, r.error().outer()));
  return std::move(r).value();
}

// Null is filtered out before the converter runs. A value that is present but does not convert
// still rejects the call instead of counting as absent.
template <class T>
Decoded<std::optional<T>> CallInput::optional(std::string_view key, Result<T> (*convert)(const json::Value&)) {
  VM_TRY(const json::Value* v, lookup(key));
  if (!v || v->is_null()) return std::optional<T>();
  auto r = convert(*v);
  if (!r) return fail(invalid(key, r.error().outer()));
  return std::optional<T>(std::move(r).value());
}

Decoded<std::string> CallInput::text(std::string_view key) { return required(key, &json::as_string); }
Decoded<std::optional<std::string>> CallInput::optional_text(std::string_view key) {
  return optional(key, &json::as_string);
}
Decoded<int64_t> CallInput::integer(std::string_view key) { return required(key, &json::as_i64); }
Decoded<std::optional<int64_t>> CallInput::optional_integer(std::string_view key) {
  return optional(key, &json::as_i64);
}
Decoded<double> CallInput::number(std::string_view key) { return required(key, &json::as_f64); }
Decoded<bool> CallInput::boolean(std::string_view key) { return required(key, &json::as_bool); }
Decoded<std::optional<MoviesQuery>> CallInput::optional_movies_query(std::string_view key) {
  return optional(key, &read_movies_query);
}

}  // namespace vm::commands
