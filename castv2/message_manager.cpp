/*
 * Moves channel messages over one byte stream and keeps the deadlines that bound them. Sending
 * wraps a message in a protobuf envelope and writes it as one frame; receiving undoes both steps.
 * The reply wait brackets its receives with begin_wait and a reset of the stream deadline, and
 * puts unrelated messages into a bounded buffer.
 */
#include "castv2/message_manager.h"

#include <limits>

#include "castv2/frame.h"

namespace vm::castv2 {

bool is_receiver_namespace(std::string_view ns) { return ns == kReceiverNamespace; }
bool is_media_namespace(std::string_view ns) { return ns == kMediaNamespace; }

MessageManager::MessageManager(std::unique_ptr<ByteStream> stream, MessageOptions options)
    : stream_(std::move(stream)), request_counter_(options.first_request_id), options_(options) {}

CastResult<uint32_t> MessageManager::next_request_id() {
  // The counter has 64 bits, so after 4294967295 it holds 4294967296 and this test stays true. A
  // 32-bit counter would wrap to 0 and reuse ids.
  if (request_counter_ > std::numeric_limits<uint32_t>::max())
    return cast_fail(CastErrorKind::Internal, "request ids exhausted on this connection");
  return static_cast<uint32_t>(request_counter_++);
}

CastStatus MessageManager::send_message(ChannelMessage message) {
  CastMessage m;
  m.protocol_version = 0;
  m.source_id = std::move(message.source);
  m.destination_id = std::move(message.destination);
  m.namespace_ = std::move(message.namespace_);
  if (message.payload.kind == MessagePayload::Kind::Binary) {
    m.payload_type = static_cast<uint32_t>(PayloadType::Binary);
    m.payload_binary = std::move(message.payload.data);
  } else {
    m.payload_type = static_cast<uint32_t>(PayloadType::Text);
    m.payload_utf8 = std::move(message.payload.data);
  }
  VM_TRY(std::string body, encode_cast_message(m));
  stream_->set_deadline(step_deadline());
  // The result is held back so that the deadline is cleared on failure as well as on success.
  auto written = write_frame(*stream_, body);
  stream_->set_deadline(std::nullopt);
  return written;
}

CastResult<ChannelMessage> MessageManager::receive_message() {
  VM_TRY(std::string body, read_frame(*stream_));
  VM_TRY(CastMessage m, decode_cast_message(body));
  ChannelMessage out;
  // Present: the decoder refuses a message without them.
  out.namespace_ = std::move(m.namespace_).value_or(std::string());
  out.source = std::move(m.source_id).value_or(std::string());
  out.destination = std::move(m.destination_id).value_or(std::string());
  // Any payload type other than binary is read as text.
  if (m.payload_type == static_cast<uint32_t>(PayloadType::Binary))
    out.payload = MessagePayload::binary(m.payload_binary.value_or(std::string()));
  else
    out.payload = MessagePayload::text(m.payload_utf8.value_or(std::string()));
  return out;
}

void MessageManager::set_aside_message(ChannelMessage message) {
  // Dropping the front before the push keeps the buffer at 32 or fewer: the 33rd message pushes
  // out the first.
  if (message_buffer_.size() == kMaxSetAside) message_buffer_.pop_front();
  message_buffer_.push_back(std::move(message));
}

std::chrono::steady_clock::time_point MessageManager::step_deadline() const {
  const auto step = std::chrono::steady_clock::now() + options_.reply_timeout;
  // With a 15 s reply timeout and 4 s left overall, the step ends after 4 s.
  if (options_.overall_deadline && *options_.overall_deadline < step) return *options_.overall_deadline;
  return step;
}

void MessageManager::begin_wait() {
  // Fixed once per wait: unrelated messages do not extend it.
  wait_deadline_ = step_deadline();
  stream_->set_deadline(wait_deadline_);
}

}  // namespace vm::castv2
