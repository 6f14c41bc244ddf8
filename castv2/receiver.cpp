/*
 * Builds receiver requests as JSON, sends them and turns the replies into typed records. Each
 * exchange takes a fresh request id, hands the JSON to run_exchange and supplies a matcher that
 * picks out its own reply by that id. Incoming text passes through parse_receiver_reply, which
 * chooses a record reader by the reply's type and yields a variant. The record readers nest, from
 * the reply down through status and application to namespace, and the first field that fails ends
 * the whole read with its error.
 */
#include "castv2/receiver.h"

#include <algorithm>

#include "castv2/json_float.h"
#include "core/json_writer.h"

namespace vm::castv2 {

namespace {

CastResult<AppNamespace> read_app_namespace(const JsonAt& at) {
  VM_TRY(auto r, RecordReader::open(at, "AppNamespace", {"name"}));
  AppNamespace n;
  VM_TRY(n.name, r.required(0, read_string));
  return n;
}

CastResult<Application> read_application(const JsonAt& at) {
  // The numbers passed to the reader below are positions in this name list, so reordering or
  // inserting a name means renumbering the calls.
  VM_TRY(auto r, RecordReader::open(at, "Application",
                                    {"appId", "sessionId", "transportId", "namespaces", "displayName", "statusText"}));
  Application a;
  VM_TRY(a.app_id, r.required(0, read_string));
  VM_TRY(a.session_id, r.required(1, read_string));
  VM_TRY(a.transport_id, r.with_default(2, read_string, std::string()));
  // Binds the element reader to read_list, giving a one-argument reader of the shape that
  // with_default takes.
  auto namespaces = [](const JsonAt& list) { return read_list(list, read_app_namespace); };
  VM_TRY(a.namespaces, r.with_default(3, namespaces, std::vector<AppNamespace>()));
  VM_TRY(a.display_name, r.required(4, read_string));
  VM_TRY(a.status_text, r.required(5, read_string));
  return a;
}

CastResult<Volume> read_volume(const JsonAt& at) {
  VM_TRY(auto r, RecordReader::open(at, "Volume", {"level", "muted"}));
  Volume v;
  // Both fields are optional, so a volume object without a level is still read, and callers must
  // test before using either value.
  VM_TRY(v.level, r.optional(0, read_f32));
  VM_TRY(v.muted, r.optional(1, read_bool));
  return v;
}

CastResult<ReceiverStatus> read_receiver_status(const JsonAt& at) {
  VM_TRY(auto r, RecordReader::open(at, "Status", {"applications", "isActiveInput", "isStandBy", "volume"}));
  ReceiverStatus s;
  auto applications = [](const JsonAt& list) { return read_list(list, read_application); };
  VM_TRY(s.applications, r.with_default(0, applications, std::vector<Application>()));
  VM_TRY(s.is_active_input, r.with_default(1, read_bool, false));
  VM_TRY(s.is_stand_by, r.with_default(2, read_bool, false));
  // Volume has no default: a status without it fails, although applications and the two flags may
  // be missing.
  VM_TRY(s.volume, r.required(3, read_volume));
  return s;
}

CastResult<ReceiverStatusReply> read_status_reply(const JsonAt& at) {
  VM_TRY(auto r, RecordReader::open(at, "StatusReply", {"requestId", "type", "status"}, false));
  ReceiverStatusReply reply;
  VM_TRY(reply.request_id, r.required(0, read_u32));
  // The value is dropped because the caller has already chosen this reader by type; the read still
  // insists that the field is present and is a string.
  VM_TRY([[maybe_unused]] std::string type, r.required(1, read_string));
  VM_TRY(reply.status, r.required(2, read_receiver_status));
  return reply;
}

// Shared by the launch error and the invalid request, which have the same fields; `name` tells the
// reader which record is being read.
CastResult<ReasonReply> read_reason_reply(const JsonAt& at, std::string_view name) {
  VM_TRY(auto r, RecordReader::open(at, name, {"requestId", "type", "reason"}, false));
  ReasonReply reply;
  VM_TRY(reply.request_id, r.required(0, read_u32));
  VM_TRY([[maybe_unused]] std::string type, r.required(1, read_string));
  VM_TRY(reply.reason, r.optional(2, read_string));
  return reply;
}

// Sends one receiver request and waits for the reply that `match` accepts.
template <class Match>
auto run_exchange(CastConnection& c, std::string json, Match match)
    -> std::remove_cvref_t<decltype(*match(std::declval<const ReceiverReply&>()))> {
  // A failed send returns at once, since without a request there is no reply to wait for.
  auto sent = c.manager->send_message(ChannelMessage{std::string(kReceiverNamespace), std::string(kSenderId),
                                                     std::string(kReceiverId), MessagePayload::text(std::move(json))});
  if (!sent) return Unexpected{std::move(sent).error()};
  return c.manager->await_reply(is_receiver_namespace, parse_receiver_reply, match);
}

// Returns a pointer into `reply`, valid only while that variant lives, so the matchers copy what
// they need. A status with another id gives null and is thereby declined; for request 7, a status
// carrying id 0 does not count.
const ReceiverStatusReply* status_for(const ReceiverReply& reply, uint32_t id) {
  const auto* s = std::get_if<ReceiverStatusReply>(&reply);
  return s && s->request_id == id ? s : nullptr;
}

}  // namespace

CastResult<InvalidRequestReply> read_invalid_request(const JsonAt& at) {
  VM_TRY(ReasonReply r, read_reason_reply(at, "InvalidRequestReply"));
  return InvalidRequestReply{r};
}

std::string receiver_get_status_json(uint32_t request_id) {
  json::Writer w;
  w.begin_object().member("requestId", request_id).member("type", "GET_STATUS").end_object();
  return w.take();
}

std::string set_volume_json(uint32_t request_id, float level) {
  json::Writer w;
  w.begin_object().member("requestId", request_id).member("type", "SET_VOLUME");
  // The level goes in as preformatted text, so its digits are those format_f32 picks for the
  // 32-bit value.
  w.key("volume").begin_object().key("level").raw(format_f32(level)).key("muted").null().end_object();
  w.end_object();
  return w.take();
}

std::string launch_json(uint32_t request_id, std::string_view app_id) {
  json::Writer w;
  w.begin_object().member("requestId", request_id).member("type", "LAUNCH").member("appId", app_id).end_object();
  return w.take();
}

CastResult<ReceiverReply> parse_receiver_reply(const ChannelMessage& message) {
  if (message.payload.kind == MessagePayload::Kind::Binary)
    return cast_fail(CastErrorKind::Internal, "Binary payload is not supported!");
  VM_TRY(JsonDoc doc, parse_json_doc(message.payload.data));
  const JsonAt at{doc, doc.value, ""};
  // An empty type matches none of the branches below and ends up as NotImplementedReply, not as an
  // error.
  const std::string type = reply_type(doc.value);
  if (type == "RECEIVER_STATUS") {
    VM_TRY(auto r, read_status_reply(at));
    return ReceiverReply(std::move(r));
  }
  if (type == "LAUNCH_ERROR") {
    VM_TRY(ReasonReply r, read_reason_reply(at, "LaunchErrorReply"));
    return ReceiverReply(LaunchErrorReply{r});
  }
  if (type == "INVALID_REQUEST") {
    VM_TRY(auto r, read_invalid_request(at));
    return ReceiverReply(std::move(r));
  }
  // The JSON value can be moved out here because the record readers that go through `at` are no
  // longer needed on this path.
  return ReceiverReply(NotImplementedReply{type, std::move(doc.value)});
}

CastResult<ReceiverStatus> get_receiver_status(CastConnection& c) {
  VM_TRY(uint32_t id, c.manager->next_request_id());
  // The matcher's two layers mean different things: nullopt declines the reply and the wait goes
  // on, while a CastResult, good or failed, ends it.
  return run_exchange(c, receiver_get_status_json(id),
                                      [id](const ReceiverReply& reply) -> std::optional<CastResult<ReceiverStatus>> {
                                        if (const auto* s = status_for(reply, id)) return s->status;
                                        return std::nullopt;
                                      });
}

CastResult<Volume> set_receiver_volume(CastConnection& c, double level) {
  VM_TRY(uint32_t id, c.manager->next_request_id());
  // Bounded as a double before narrowing: 1.7 becomes 1.0 and -0.2 becomes 0.0.
  const auto bounded = to_f32(std::min(std::max(level, 0.0), 1.0));
  return run_exchange(c, set_volume_json(id, bounded),
                              [id](const ReceiverReply& reply) -> std::optional<CastResult<Volume>> {
                                // Hands back the volume the device reports, which may differ from
                                // the level requested.
                                if (const auto* s = status_for(reply, id)) return s->status.volume;
                                return std::nullopt;
                              });
}

CastResult<Application> launch_app(CastConnection& c, std::string_view app_id) {
  VM_TRY(uint32_t id, c.manager->next_request_id());
  return run_exchange(
      c, launch_json(id, app_id), [id](const ReceiverReply& reply) -> std::optional<CastResult<Application>> {
        if (const auto* s = status_for(reply, id)) {
          // Must come before front(), which is undefined on an empty vector. The failure is
          // returned as a matched outcome, so the wait ends here and does not run into its
          // timeout.
          if (s->status.applications.empty())
            return CastResult<Application>(cast_fail(CastErrorKind::Internal, "launch reply lists no application"));
          return s->status.applications.front();
        }
        // The id has to match here too, so a launch error for another request is set aside.
        // Without a reason the text reads "Could not run application (Unknown).".
        if (const auto* e = std::get_if<LaunchErrorReply>(&reply); e && e->request_id == id)
          return CastResult<Application>(cast_fail(
              CastErrorKind::Internal, "Could not run application (" + e->reason.value_or("Unknown") + ")."));
        return std::nullopt;
      });
}

}  // namespace vm::castv2
