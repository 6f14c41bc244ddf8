/*
 * Converts CastMessage values to protocol-buffer bytes and back, and carries such bodies over a
 * ByteStream behind a length header. The encoder checks the required fields and the total size
 * before it writes any byte. The decoder walks the body once with a Reader that only moves
 * forward: read_key splits each key, known fields go into the message and the others through
 * skip_value. Codec and framing do not call each other, so the caller hands the encoded body to
 * write_frame and the result of read_frame to the decoder.
 */
#include "castv2/frame.h"

#include <limits>

#include "core/text.h"

namespace vm::castv2 {

namespace {

constexpr uint32_t kWireVarint = 0, kWireFixed64 = 1, kWireLen = 2, kWireStartGroup = 3,
                   kWireEndGroup = 4, kWireFixed32 = 5;
// Bounds the recursion of skip_value: a start-group key can be a single byte, so a small body
// could otherwise nest thousands of levels.
constexpr int kMaxGroupDepth = 100;
constexpr uint64_t kMaxEncodedSize = std::numeric_limits<int32_t>::max();

Unexpected<CastClientError> proto_fail(std::string text) {
  return cast_fail(CastErrorKind::Protobuf, std::move(text));
}

Unexpected<CastClientError> missing_required() {
  return proto_fail("Message `CastMessage` is missing required fields");
}

// One byte per seven bits, and one for zero: 127 takes 1 byte, 128 takes 2. It must agree with
// put_varint, because the encoder adds up these sizes before writing.
size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits go first, with the top bit set on all but the last byte: 300 becomes 0xac 0x02.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 2 with wire type 2 gives 0x12. Field numbers up to 15 fit a one-byte key, which the size
// sums rely on.
void put_key(std::string& out, uint32_t field, uint32_t wire) { put_varint(out, (field << 3) | wire); }

void put_bytes(std::string& out, uint32_t field, const std::string& s) {
  put_key(out, field, kWireLen);
  put_varint(out, s.size());
  out += s;
}

// An absent field takes no bytes, but a present empty string takes two: its key and a zero length.
size_t bytes_field_size(const std::optional<std::string>& s) {
  return s ? 1 + varint_size(s->size()) + s->size() : 0;
}

// A cursor over the body that keeps pos_ at or below the data size. The views it returns point
// into the caller's bytes and last only as long as those do.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool at_end() const { return pos_ == data_.size(); }

  // Values take up to 10 bytes; keys and lengths, 32-bit on the wire, up to 5.
  CastResult<uint64_t> varint(int max_bytes = 10) {
    uint64_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ == data_.size()) return proto_fail("truncated message");
      const auto byte = static_cast<uint8_t>(data_[pos_++]);
      // The tenth byte is shifted by 63, so only its lowest bit is kept and the shift stays within
      // the 64-bit type.
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return proto_fail("invalid varint");
  }

  CastResult<std::string_view> take(uint64_t len) {
    // Subtracting from the size cannot wrap, as pos_ never passes the end; adding `len` to pos_
    // could.
    if (len > data_.size() - pos_) return proto_fail("truncated message");
    std::string_view s = data_.substr(pos_, static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return s;
  }

  CastResult<std::string_view> length_delimited() {
    VM_TRY(uint64_t len, varint(5));
    // Five varint bytes carry up to 35 bits, so a length can still exceed the 2^31-1 limit.
    if (len > kMaxEncodedSize) return proto_fail("invalid length " + to_text_u(len));
    return take(len);
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

struct Key {
  uint32_t field;
  uint32_t wire;
};

CastResult<Key> read_key(Reader& r) {
  VM_TRY(uint64_t tag64, r.varint(5));
  // A fifth key byte's bits above 32 are dropped, as protocol buffers read keys.
  const auto tag = static_cast<uint32_t>(tag64);
  // The key 0x12 splits into field 2 and wire type 2; the three low bits could also hold 6 or 7,
  // which are refused below.
  const auto field = static_cast<uint32_t>(tag >> 3);
  const auto wire = static_cast<uint32_t>(tag & 7);
  if (field == 0) return proto_fail("invalid field number 0");
  if (wire > kWireFixed32) return proto_fail("invalid wire type " + to_text_u(wire));
  return Key{field, wire};
}

// Skips the value of a field that the envelope does not use, groups included.
CastStatus skip_value(Reader& r, Key key, int depth) {
  switch (key.wire) {
    case kWireVarint: {
      VM_TRY([[maybe_unused]] uint64_t v, r.varint());
      return {};
    }
    case kWireFixed64: {
      VM_TRY([[maybe_unused]] auto s, r.take(8));
      return {};
    }
    case kWireFixed32: {
      VM_TRY([[maybe_unused]] auto s, r.take(4));
      return {};
    }
    case kWireLen: {
      VM_TRY([[maybe_unused]] auto s, r.length_delimited());
      return {};
    }
    case kWireStartGroup: {
      // Depth starts at 0 for a top-level group, so 100 nested groups pass and the 101st fails.
      if (depth >= kMaxGroupDepth) return proto_fail("groups nested too deeply");
      for (;;) {
        if (r.at_end()) return proto_fail("truncated message");
        VM_TRY(Key inner, read_key(r));
        if (inner.wire == kWireEndGroup) {
          // A group is closed only by an end key with its own field number.
          if (inner.field != key.field) return proto_fail("mismatched end group");
          return {};
        }
        VM_CHECK(skip_value(r, inner, depth + 1));
      }
    }
    // The loop above takes the end keys that belong to a group, so one that arrives here has no
    // start.
    default:
      return proto_fail("unexpected end group");
  }
}

CastResult<std::string> utf8_field(std::string_view s, uint32_t field) {
  if (!is_valid_utf8(s)) return proto_fail("invalid UTF-8 in string field " + to_text_u(field));
  return std::string(s);
}

}  // namespace

CastResult<std::string> encode_cast_message(const CastMessage& m) {
  if (!m.protocol_version || !m.source_id || !m.destination_id || !m.namespace_ || !m.payload_type)
    return missing_required();
  // Has to match the writes below field by field. The plain 1s are key bytes, and field8 takes 2:
  // its key and a one-byte value.
  const uint64_t size = 1 + varint_size(*m.protocol_version) + bytes_field_size(m.source_id) +
                        bytes_field_size(m.destination_id) + bytes_field_size(m.namespace_) + 1 +
                        varint_size(*m.payload_type) + bytes_field_size(m.payload_utf8) +
                        bytes_field_size(m.payload_binary) + (m.field8 ? 2 : 0) +
                        (m.field9 ? 1 + varint_size(*m.field9) : 0);
  if (size > kMaxEncodedSize) return proto_fail("Encoded message size " + to_text_u(size) + " is too large");
  std::string out;
  out.reserve(static_cast<size_t>(size));
  put_key(out, 1, kWireVarint);
  put_varint(out, *m.protocol_version);
  put_bytes(out, 2, *m.source_id);
  put_bytes(out, 3, *m.destination_id);
  put_bytes(out, 4, *m.namespace_);
  put_key(out, 5, kWireVarint);
  put_varint(out, *m.payload_type);
  if (m.payload_utf8) put_bytes(out, 6, *m.payload_utf8);
  if (m.payload_binary) put_bytes(out, 7, *m.payload_binary);
  if (m.field8) {
    // A present false is written as 0, so the receiver can tell it from an absent field.
    put_key(out, 8, kWireVarint);
    put_varint(out, *m.field8 ? 1 : 0);
  }
  if (m.field9) {
    put_key(out, 9, kWireVarint);
    put_varint(out, *m.field9);
  }
  return out;
}

CastResult<CastMessage> decode_cast_message(std::string_view body) {
  CastMessage m;
  Reader r(body);
  while (!r.at_end()) {
    VM_TRY(Key key, read_key(r));
    const bool varint_field = key.field == 1 || key.field == 5 || key.field == 8 || key.field == 9;
    // Field 5 lies inside the range 2 to 7 but is a varint, hence the exclusion. A known number
    // with the wrong wire type matches neither branch and is skipped.
    const bool bytes_field = key.field >= 2 && key.field <= 7 && !varint_field;
    if (varint_field && key.wire == kWireVarint) {
      VM_TRY(uint64_t v, r.varint());
      // uint32 fields keep the low 32 bits of the varint, as protocol buffers do.
      const auto v32 = static_cast<uint32_t>(v);
      switch (key.field) {
        case 1: m.protocol_version = v32; break;
        case 5: m.payload_type = v32; break;
        // Tests all 64 bits: 2^32 is true here although its low 32 bits are zero.
        case 8: m.field8 = v != 0; break;
        default: m.field9 = v32; break;
      }
    } else if (bytes_field && key.wire == kWireLen) {
      VM_TRY(std::string_view s, r.length_delimited());
      switch (key.field) {
        case 2: { VM_TRY(m.source_id, utf8_field(s, 2)); break; }
        case 3: { VM_TRY(m.destination_id, utf8_field(s, 3)); break; }
        case 4: { VM_TRY(m.namespace_, utf8_field(s, 4)); break; }
        case 6: { VM_TRY(m.payload_utf8, utf8_field(s, 6)); break; }
        // Field 7 is raw bytes, so it is copied without the UTF-8 check.
        default: m.payload_binary = std::string(s); break;
      }
    } else {
      VM_CHECK(skip_value(r, key, 0));
    }
  }
  // Checked after the loop because fields may come in any order. The optionals test presence, not
  // value, so a payload_type of 0 counts as given.
  if (!m.protocol_version || !m.source_id || !m.destination_id || !m.namespace_ || !m.payload_type)
    return missing_required();
  return m;
}

CastStatus write_frame(ByteStream& out, std::string_view body) {
  // One buffer, one write: over TLS the length and the body go out as one record, and
  // the peer's delayed ACK never holds a lone 4-byte segment back.
  const auto len = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  // Most significant byte first: a body of 300 bytes starts with 00 00 01 2c.
  frame.push_back(static_cast<char>(len >> 24));
  frame.push_back(static_cast<char>(len >> 16));
  frame.push_back(static_cast<char>(len >> 8));
  frame.push_back(static_cast<char>(len));
  frame.append(body);
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  size_t n = frame.size();
  // The stream may take only part: if 100 of 304 bytes go out, the next call starts at byte 100
  // with 204 left.
  while (n > 0) {
    VM_TRY(size_t done, out.write_some(p, n));
    if (done == 0) return cast_fail(CastErrorKind::Io, "failed to write whole buffer");
    p += done;
    n -= done;
  }
  return {};
}

CastResult<std::string> read_frame(ByteStream& in) {
  uint8_t header[4];
  size_t got = 0;
  // The four header bytes may arrive over several reads, so nothing is decoded until all are in.
  while (got < sizeof header) {
    VM_TRY(size_t n, in.read_some(header + got, sizeof header - got));
    if (n == 0) return cast_fail(CastErrorKind::Io, "failed to fill whole buffer");
    got += n;
  }
  const uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                       (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (len > kMaxFrameBody)
    return cast_fail(CastErrorKind::Io, "frame body of " + to_text_u(len) + " bytes exceeds the limit of " +
                                            to_text_u(kMaxFrameBody));
  std::string body(len, '\0');
  size_t filled = 0;
  // A length of 0 skips the loop and returns an empty body without another read.
  while (filled < len) {
    VM_TRY(size_t n, in.read_some(reinterpret_cast<uint8_t*>(body.data()) + filled, len - filled));
    if (n == 0) break;
    filled += n;
  }
  // Drops the zero bytes that were never filled when the stream ended early.
  body.resize(filled);
  return body;
}

}  // namespace vm::castv2
