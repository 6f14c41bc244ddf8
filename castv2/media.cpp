/*
 * Builds the JSON requests of the media channel, sends them through the connection's manager and
 * waits for the reply that settles each one. A request function draws a fresh id, puts it in the
 * payload, sends it, then gives the manager a namespace test, the parser and a matcher that knows
 * the same id. The matcher sees typed replies and returns nullopt to decline one, or an engaged
 * result, success or failure, to settle the call. The functions keep no state of their own; the
 * connection is passed in each time.
 */
#include "castv2/media.h"

#include "castv2/json_float.h"
#include "core/json_writer.h"

namespace vm::castv2 {

namespace {

// Binary payloads and refusals by the device share this error kind, so only the text tells them
// apart.
Unexpected<CastClientError> internal(std::string text) { return cast_fail(CastErrorKind::Internal, std::move(text)); }

// requestId is required here, so a refusal without one fails to parse, whereas a status without
// one gets 0. The array form is turned off because the caller has already found the type as a
// member of an object.
CastResult<uint32_t> read_request_id_only(const JsonAt& at, std::string_view name) {
  VM_TRY(auto r, RecordReader::open(at, name, {"requestId"}, false));
  return r.required(0, read_u32);
}

// The whole list is read into records first and converted afterwards. One entry that fails either
// stage fails the entire reply, even when the other entries are good.
CastResult<MediaStatusReply> read_status_reply(const JsonAt& at) {
  VM_TRY(auto r, RecordReader::open(at, "StatusReply", {"requestId", "type", "status"}, false));
  MediaStatusReply reply;
  // The default covers only an absent member; a null still goes to read_u32.
  VM_TRY(reply.request_id, r.with_default(0, read_u32, uint32_t{0}));
  // The value is dropped because the caller has already dispatched on it. Naming it as a known
  // member makes a second "type" in the object an error.
  VM_TRY([[maybe_unused]] std::string type, r.required(1, read_string));
  VM_TRY(auto records, r.required(2, [](const JsonAt& list) { return read_list(list, read_media_status); }));
  reply.entries.reserve(records.size());
  for (const MediaStatusRecord& record : records) {
    VM_TRY(MediaStatusEntry entry, convert_media_status(record));
    reply.entries.push_back(std::move(entry));
  }
  return reply;
}

// Reports only whether the send worked; the device's answer has to be awaited separately.
CastStatus send_media(CastConnection& c, const std::string& destination, std::string json) {
  return c.manager->send_message(ChannelMessage{std::string(kMediaNamespace), std::string(kSenderId), destination,
                                                MessagePayload::text(std::move(json))});
}

// Match takes a MediaReply and returns an optional CastResult. Its result type decides what the
// wait yields, so each caller spells it out on its lambda.
template <class Match>
auto await_media(CastConnection& c, Match match) {
  return c.manager->await_reply(is_media_namespace, parse_media_reply, match);
}

// Wraps the error in an engaged optional, since an empty one would mean "not my reply" instead of
// "failed". T appears only in the return type, so callers must name it.
template <class T>
std::optional<CastResult<T>> failure(std::string text) {
  return CastResult<T>(internal(std::move(text)));
}

// Null means either another kind of reply or another request's id. The pointer refers into
// `reply`, so matchers copy out what they return.
template <class Reply>
const Reply* reply_for(const MediaReply& reply, uint32_t id) {
  const auto* r = std::get_if<Reply>(&reply);
  return r && r->request_id == id ? r : nullptr;
}

}  // namespace

// Without a session id the member is left out, not sent as null: request 7 then carries just
// requestId 7 and the type.
std::string media_get_status_json(uint32_t request_id, std::optional<int32_t> media_session_id) {
  json::Writer w;
  w.begin_object().member("requestId", request_id).member("type", "GET_STATUS");
  if (media_session_id) w.member("mediaSessionId", *media_session_id);
  w.end_object();
  return w.take();
}

// The media object is closed before currentTime is written, so currentTime, customData and
// autoplay belong to the request itself. The stream and content types are fixed, whatever the url
// points to.
std::string load_json(uint32_t request_id, std::string_view session_id, std::string_view url, float current_time) {
  json::Writer w(256);
  w.begin_object().member("requestId", request_id).member("sessionId", session_id).member("type", "LOAD");
  w.key("media").begin_object().member("contentId", url).member("streamType", "BUFFERED");
  w.member("contentType", "video/mp4").end_object();
  // format_f32 has already produced the number's text, so it goes in raw; writing it as a string
  // member would quote it.
  w.key("currentTime").raw(format_f32(current_time));
  w.key("customData").begin_object().end_object();
  w.member("autoplay", true).end_object();
  return w.take();
}

// resumeState is sent as an explicit null. The last two end_object calls close customData and then
// the request.
std::string seek_json(uint32_t request_id, int32_t media_session_id, float position) {
  json::Writer w;
  w.begin_object().member("requestId", request_id).member("mediaSessionId", media_session_id);
  w.member("type", "SEEK").key("resumeState").null().key("currentTime").raw(format_f32(position));
  w.key("customData").begin_object().end_object().end_object();
  return w.take();
}

std::string playback_json(uint32_t request_id, int32_t media_session_id, std::string_view type) {
  json::Writer w;
  w.begin_object().member("requestId", request_id).member("mediaSessionId", media_session_id);
  w.member("type", type).key("customData").begin_object().end_object().end_object();
  return w.take();
}

// The type is looked up first and decides which record reader checks the rest, so members of
// unhandled types are never checked.
CastResult<MediaReply> parse_media_reply(const ChannelMessage& message) {
  if (message.payload.kind == MessagePayload::Kind::Binary) return internal("Binary payload is not supported!");
  VM_TRY(JsonDoc doc, parse_json_doc(message.payload.data));
  const JsonAt at{doc, doc.value, ""};
  const std::string type = reply_type(doc.value);
  if (type == "MEDIA_STATUS") {
    VM_TRY(auto r, read_status_reply(at));
    return MediaReply(std::move(r));
  }
  if (type == "LOAD_CANCELLED") {
    VM_TRY(uint32_t id, read_request_id_only(at, "LoadCancelledReply"));
    return MediaReply(LoadCancelledReply{id});
  }
  if (type == "LOAD_FAILED") {
    VM_TRY(uint32_t id, read_request_id_only(at, "LoadFailedReply"));
    return MediaReply(LoadFailedReply{id});
  }
  if (type == "INVALID_PLAYER_STATE") {
    VM_TRY(uint32_t id, read_request_id_only(at, "InvalidPlayerStateReply"));
    return MediaReply(InvalidPlayerStateReply{id});
  }
  if (type == "INVALID_REQUEST") {
    VM_TRY(auto r, read_invalid_request(at));
    return MediaReply(std::move(r));
  }
  // An unlisted, absent or non-text type is a successful parse, which the matchers here decline.
  // The document can be moved out because `at`, which refers to it, is no longer used.
  return MediaReply(NotImplementedReply{type, std::move(doc.value)});
}

CastResult<std::vector<MediaStatusEntry>> media_get_status(CastConnection& c, const std::string& destination,
                                                           std::optional<int32_t> media_session_id) {
  using Out = std::vector<MediaStatusEntry>;
  VM_TRY(uint32_t id, c.manager->next_request_id());
  VM_CHECK(send_media(c, destination, media_get_status_json(id, media_session_id)));
  return await_media(c, [id](const MediaReply& reply) -> std::optional<CastResult<Out>> {
    // Only the id is compared, so an empty entry list is a success too.
    if (const auto* s = reply_for<MediaStatusReply>(reply, id)) return CastResult<Out>(s->entries);
    if (const auto* e = reply_for<InvalidRequestReply>(reply, id))
      return failure<Out>("Invalid request (" + e->reason.value_or("Unknown") + ").");
    return std::nullopt;
  });
}

CastResult<MediaStatusReply> load_media(CastConnection& c, const std::string& destination,
                                        const std::string& session_id, const std::string& url,
                                        double current_time) {
  using Out = MediaStatusReply;
  VM_TRY(uint32_t id, c.manager->next_request_id());
  VM_CHECK(send_media(c, destination, load_json(id, session_id, url, to_f32(current_time))));
  // `url` is captured by reference, which holds because the wait ends before this function
  // returns.
  return await_media(c, [id, &url](const MediaReply& reply) -> std::optional<CastResult<Out>> {
    if (const auto* s = std::get_if<MediaStatusReply>(&reply)) {
      // A device may announce the new media under another request id (often 0).
      bool plays_url = false;
      for (const MediaStatusEntry& e : s->entries)
        if (e.media && e.media->content_id == url) plays_url = true;
      // With request 12, a status under id 0 listing this url is accepted, and one under id 0 with
      // other media is declined. A status under id 12 is accepted whatever it lists.
      if (s->request_id == id || plays_url) return CastResult<Out>(*s);
      return std::nullopt;
    }
    // Unlike the status above, the refusals must carry this request's id, so one meant for another
    // load does not end this wait.
    if (reply_for<LoadCancelledReply>(reply, id)) return failure<Out>("Load cancelled by another request.");
    if (reply_for<LoadFailedReply>(reply, id)) return failure<Out>("Failed to load media.");
    if (reply_for<InvalidPlayerStateReply>(reply, id))
      return failure<Out>("Load failed because of invalid player state.");
    if (const auto* e = reply_for<InvalidRequestReply>(reply, id))
      return failure<Out>("Load failed because of invalid media request (reason: " + e->reason.value_or("UNKNOWN") +
                          ").");
    return std::nullopt;
  });
}

// Shared ending of seek, play, pause and stop. Load refusals are not looked at here and are
// declined like any unrelated reply.
CastResult<MediaStatusEntry> await_media_status_entry(CastConnection& c, uint32_t request_id,
                                                      int32_t media_session_id) {
  using Out = MediaStatusEntry;
  return await_media(c, [request_id, media_session_id](const MediaReply& reply) -> std::optional<CastResult<Out>> {
    if (const auto* s = reply_for<MediaStatusReply>(reply, request_id)) {
      for (const MediaStatusEntry& e : s->entries)
        if (e.media_session_id == media_session_id) return CastResult<Out>(e);
      return std::nullopt;
    }
    if (reply_for<InvalidPlayerStateReply>(reply, request_id))
      return failure<Out>("Request failed because of invalid player state.");
    if (const auto* e = reply_for<InvalidRequestReply>(reply, request_id))
      return failure<Out>("Invalid request (" + e->reason.value_or("Unknown") + ").");
    return std::nullopt;
  });
}

CastResult<MediaStatusEntry> seek_media(CastConnection& c, const std::string& destination, int32_t media_session_id,
                                        double position) {
  VM_TRY(uint32_t id, c.manager->next_request_id());
  // The narrowing can shift large positions: near 100000 neighbouring 32-bit floats are 1/128
  // apart, so 100000.001 goes out as 100000.
  VM_CHECK(send_media(c, destination, seek_json(id, media_session_id, to_f32(position))));
  return await_media_status_entry(c, id, media_session_id);
}

CastResult<MediaStatusEntry> play_media(CastConnection& c, const std::string& destination, int32_t media_session_id) {
  VM_TRY(uint32_t id, c.manager->next_request_id());
  VM_CHECK(send_media(c, destination, playback_json(id, media_session_id, "PLAY")));
  return await_media_status_entry(c, id, media_session_id);
}

CastResult<MediaStatusEntry> pause_media(CastConnection& c, const std::string& destination, int32_t media_session_id) {
  VM_TRY(uint32_t id, c.manager->next_request_id());
  VM_CHECK(send_media(c, destination, playback_json(id, media_session_id, "PAUSE")));
  return await_media_status_entry(c, id, media_session_id);
}

CastResult<MediaStatusEntry> stop_media(CastConnection& c, const std::string& destination, int32_t media_session_id) {
  VM_TRY(uint32_t id, c.manager->next_request_id());
  VM_CHECK(send_media(c, destination, playback_json(id, media_session_id, "STOP")));
  return await_media_status_entry(c, id, media_session_id);
}

}  // namespace vm::castv2
