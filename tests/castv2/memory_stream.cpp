/*
 * Plays the device's side of a connection from strings: replies are framed into the input ahead of
 * time, the stream hands them out and collects what is written, and sent() decodes that output
 * again. All of it works on one shared MemoryData, so a test can look at it while the connection
 * owns the stream.
 */
#include "memory_stream.h"

#include <algorithm>
#include <cstring>

#include "castv2/frame.h"

namespace vm::castv2::test {

CastResult<size_t> MemoryStream::read_some(uint8_t* buf, size_t len) {
  // At the end of the input this is 0, which the caller sees as the end of the stream.
  const size_t n = std::min({len, data_->chunk, data_->input.size() - data_->read_pos});
  std::memcpy(buf, data_->input.data() + data_->read_pos, n);
  data_->read_pos += n;
  return n;
}

CastResult<size_t> MemoryStream::write_some(const uint8_t* buf, size_t len) {
  // With a limit of 5 and 3 bytes already written there is room for 2, so a write of 4 takes 2 and
  // the next takes 0. The subtraction is unsigned, so the limit must not be set below what is
  // already written.
  const size_t room = data_->write_limit == std::string::npos ? len : data_->write_limit - data_->output.size();
  const size_t n = std::min(len, room);
  ++data_->writes;
  data_->output.append(reinterpret_cast<const char*>(buf), n);
  return n;
}

std::string frame_of(const ChannelMessage& m) {
  CastMessage c;
  c.protocol_version = 0;
  c.source_id = m.source;
  c.destination_id = m.destination;
  c.namespace_ = m.namespace_;
  if (m.payload.kind == MessagePayload::Kind::Binary) {
    c.payload_type = 1;
    c.payload_binary = m.payload.data;
  } else {
    c.payload_type = 0;
    c.payload_utf8 = m.payload.data;
  }
  std::string body = *encode_cast_message(c);
  const auto n = static_cast<uint32_t>(body.size());
  // The length goes out with its highest byte first: a body of 300 bytes is preceded by 0, 0, 1,
  // 44.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

ChannelMessage device_text(std::string_view ns, std::string json) {
  return ChannelMessage{std::string(ns), "receiver-0", "sender-0", MessagePayload::text(std::move(json))};
}

MemoryConnection::MemoryConnection(const std::vector<ChannelMessage>& replies, MessageOptions options) {
  for (const ChannelMessage& m : replies) data->input += frame_of(m);
  connection = make_connection(std::make_unique<MemoryStream>(data), options);
}

std::vector<ChannelMessage> MemoryConnection::sent() const {
  std::vector<ChannelMessage> out;
  // Decoding uses a separate copy with the output as its input, so the live connection's read
  // position and counters stay as they were.
  MemoryData copy;
  copy.input = data->output;
  auto shared = std::make_shared<MemoryData>(copy);
  MessageManager reader(std::make_unique<MemoryStream>(shared));
  while (shared->read_pos < shared->input.size()) {
    auto m = reader.receive_message();
    // An incomplete last frame, as a write limit can leave, ends the list and keeps the messages
    // before it.
    if (!m) break;
    out.push_back(*m);
  }
  return out;
}

}  // namespace vm::castv2::test
