// The Cast v2 envelope and its frames: a 4-byte big-endian body length, then one
// CastMessage in protocol-buffer encoding. The codec is written by hand: nine flat
// fields do not justify generated code, and the decoder must cap and check exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "castv2/byte_stream.h"
#include "castv2/error.h"

namespace vm::castv2 {

// Larger announced bodies are refused before anything is allocated.
inline constexpr uint32_t kMaxFrameBody = 64 * 1024;

enum class PayloadType : uint32_t { Text = 0, Binary = 1 };

// The envelope as on the wire. Fields 1 and 5 keep any value a device sends; 8 and 9
// are decoded when present and never used.
struct CastMessage {
  std::optional<uint32_t> protocol_version;    // 1
  std::optional<std::string> source_id;        // 2
  std::optional<std::string> destination_id;   // 3
  std::optional<std::string> namespace_;       // 4
  std::optional<uint32_t> payload_type;        // 5
  std::optional<std::string> payload_utf8;     // 6
  std::optional<std::string> payload_binary;   // 7
  std::optional<bool> field8;                  // 8
  std::optional<uint32_t> field9;              // 9

  bool operator==(const CastMessage&) const = default;
};

// Encodes fields 1..9 in order. Fails with Protobuf "Message `CastMessage` is missing
// required fields" when one of 1..5 is absent, and with "Encoded message size {} is too
// large" above 2^31-1 bytes.
CastResult<std::string> encode_cast_message(const CastMessage& m);

// Decodes a body. Unknown fields (and known numbers with another wire type) are skipped;
// a repeated field keeps its last value. Fails with Protobuf on a malformed key or
// varint, a body that ends inside a field, a string field that is not UTF-8, or a
// missing field 1..5.
CastResult<CastMessage> decode_cast_message(std::string_view body);

// Writes the length and the body together, as one write where the stream takes it
// whole. Fails with Io "failed to write whole buffer" when the stream takes no byte.
CastStatus write_frame(ByteStream& out, std::string_view body);

// Reads one frame body. The end of the stream inside the header fails with Io "failed to
// fill whole buffer"; inside the body it gives a shorter body. A length above
// kMaxFrameBody fails with Io before allocating.
CastResult<std::string> read_frame(ByteStream& in);

}  // namespace vm::castv2
