// One connection's message layer: request ids, sending and receiving channel messages,
// and the wait for a reply, which sets aside whatever does not answer it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "castv2/byte_stream.h"
#include "castv2/error.h"

namespace vm::castv2 {

inline constexpr std::string_view kConnectionNamespace = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr std::string_view kHeartbeatNamespace = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr std::string_view kReceiverNamespace = "urn:x-cast:com.google.cast.receiver";
inline constexpr std::string_view kMediaNamespace = "urn:x-cast:com.google.cast.media";
inline constexpr std::string_view kSenderId = "sender-0";
inline constexpr std::string_view kReceiverId = "receiver-0";

// Messages nobody waits for are kept for the connection's life; the oldest go first.
inline constexpr size_t kMaxSetAside = 32;

struct MessagePayload {
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string data;  // the text, or the bytes

  static MessagePayload text(std::string s) { return {Kind::Text, std::move(s)}; }
  static MessagePayload binary(std::string b) { return {Kind::Binary, std::move(b)}; }
  bool operator==(const MessagePayload&) const = default;
};

struct ChannelMessage {
  std::string namespace_;
  std::string source;
  std::string destination;
  MessagePayload payload;

  bool operator==(const ChannelMessage&) const = default;
};

bool is_receiver_namespace(std::string_view ns);
bool is_media_namespace(std::string_view ns);

struct MessageOptions {
  // Bounds each send and each wait for a reply.
  std::chrono::milliseconds reply_timeout{15000};
  uint32_t first_request_id = 1;
  // The whole connection's budget: no send or wait lasts beyond it.
  Deadline overall_deadline;
};

class MessageManager {
 public:
  explicit MessageManager(std::unique_ptr<ByteStream> stream, MessageOptions options = {});

  // The next request id: 1, 2, 3... Once 4294967295 has been handed out the ids are spent
  // and this fails with Internal rather than reuse one.
  CastResult<uint32_t> next_request_id();

  // Encodes and writes one frame. Fails with Protobuf or Io.
  CastStatus send_message(ChannelMessage message);
  // Blocks for one whole frame and decodes it. Fails with Io or Protobuf.
  CastResult<ChannelMessage> receive_message();
  void set_aside_message(ChannelMessage message);
  const std::deque<ChannelMessage>& set_aside() const { return message_buffer_; }

  // Replaces the overall deadline (a closing message gets a short grace of its own).
  void set_overall_deadline(Deadline deadline) { options_.overall_deadline = deadline; }
  // now + reply_timeout, or the overall deadline when that comes first.
  std::chrono::steady_clock::time_point step_deadline() const;

  // Receives until `match` ends the wait. Messages whose namespace fails `accepts` are
  // set aside unparsed; a parse error of any other message ends the wait; `match`
  // returns nullopt to decline a reply, which is set aside. The whole wait is bounded
  // by reply_timeout and the overall deadline (Io "timed out"), also while the device
  // keeps sending messages that answer nothing.
  template <class Accepts, class Parse, class Match>
  auto await_reply(Accepts accepts, Parse parse, Match match)
      -> std::remove_cvref_t<decltype(*match(*parse(std::declval<const ChannelMessage&>())))> {
    begin_wait();
    for (;;) {
      if (std::chrono::steady_clock::now() >= wait_deadline_)
        return end_wait(Unexpected{CastClientError{CastErrorKind::Io, "timed out"}});
      auto received = receive_message();
      if (!received) return end_wait(Unexpected{std::move(received).error()});
      ChannelMessage message = std::move(received).value();
      if (!accepts(std::string_view(message.namespace_))) {
        set_aside_message(std::move(message));
        continue;
      }
      auto reply = parse(message);
      if (!reply) return end_wait(Unexpected{std::move(reply).error()});
      auto outcome = match(*reply);
      if (outcome) return end_wait(std::move(*outcome));
      set_aside_message(std::move(message));
    }
  }

 private:
  void begin_wait();
  template <class R>
  R end_wait(R r) {
    stream_->set_deadline(std::nullopt);
    return r;
  }

  std::deque<ChannelMessage> message_buffer_;
  std::unique_ptr<ByteStream> stream_;
  std::chrono::steady_clock::time_point wait_deadline_{};
  uint64_t request_counter_;
  MessageOptions options_;
};

}  // namespace vm::castv2
