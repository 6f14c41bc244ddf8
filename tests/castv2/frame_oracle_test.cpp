// The hand-written envelope codec against libprotobuf on the same message definition:
// identical bytes out, and the same verdict and values on arbitrary bodies.
#include <gtest/gtest.h>

#include "printers.h"
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <random>

#include "cast_message.pb.h"
#include "castv2/frame.h"
#include "core/text.h"

namespace vm::castv2 {
namespace {

using Proto = vmtest::CastMessage;

// Joins up to 23 pieces of one to four bytes each, so the result is valid UTF-8 and can be empty.
// The occasional run of x is at least 150 bytes long, past 127, the largest length that fits a
// one-byte varint.
std::string random_text(std::mt19937& rng) {
  static const char* const kPieces[] = {"a", "Z", "0", "-", ":", ".", "\"", "{", "\xc3\xa9", "\xe2\x82\xac",
                                        "\xf0\x9f\x98\x80", " "};
  std::string s;
  const size_t n = rng() % 24;
  for (size_t i = 0; i < n; ++i) s += kPieces[rng() % std::size(kPieces)];
  if (rng() % 20 == 0) s += std::string(150 + rng() % 200, 'x');  // multi-byte length
  return s;
}

// Any byte value may occur, which suits payload_binary: that field is not held to UTF-8.
std::string random_bytes(std::mt19937& rng) {
  std::string s(rng() % 16, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A plain 32-bit draw would almost never be small. The cases favour zero, tiny values and the
// range around 128, where a varint grows from one byte to two, and still cover the full width.
uint32_t random_u32(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return rng() % 3;
    case 2: return rng() % 300;
    default: return static_cast<uint32_t>(rng());
  }
}

// The five required fields are set every time, so the result can be encoded as it is; tests that
// want one missing reset it afterwards. The other four are present only now and then, which
// exercises absence as a state of its own.
CastMessage random_message(std::mt19937& rng) {
  CastMessage m;
  m.protocol_version = random_u32(rng);
  m.source_id = random_text(rng);
  m.destination_id = random_text(rng);
  m.namespace_ = random_text(rng);
  m.payload_type = random_u32(rng);
  if (rng() % 2) m.payload_utf8 = random_text(rng);
  if (rng() % 3 == 0) m.payload_binary = random_bytes(rng);
  if (rng() % 4 == 0) m.field8 = rng() % 2;
  if (rng() % 4 == 0) m.field9 = random_u32(rng);
  return m;
}

// Copies presence as well as value: a field holding 0 is set in the result, an empty optional is
// not. field8 corresponds to continued and field9 to remaining_length.
Proto to_proto(const CastMessage& m) {
  Proto p;
  if (m.protocol_version) p.set_protocol_version(*m.protocol_version);
  if (m.source_id) p.set_source_id(*m.source_id);
  if (m.destination_id) p.set_destination_id(*m.destination_id);
  if (m.namespace_) p.set_namespace_(*m.namespace_);
  if (m.payload_type) p.set_payload_type(*m.payload_type);
  if (m.payload_utf8) p.set_payload_utf8(*m.payload_utf8);
  if (m.payload_binary) p.set_payload_binary(*m.payload_binary);
  if (m.field8) p.set_continued(*m.field8);
  if (m.field9) p.set_remaining_length(*m.field9);
  return p;
}

// The inverse of to_proto. It asks has_ first, because a plain getter returns the default for an
// absent field and would blur absent with zero.
CastMessage from_proto(const Proto& p) {
  CastMessage m;
  if (p.has_protocol_version()) m.protocol_version = p.protocol_version();
  if (p.has_source_id()) m.source_id = p.source_id();
  if (p.has_destination_id()) m.destination_id = p.destination_id();
  if (p.has_namespace_()) m.namespace_ = p.namespace_();
  if (p.has_payload_type()) m.payload_type = p.payload_type();
  if (p.has_payload_utf8()) m.payload_utf8 = p.payload_utf8();
  if (p.has_payload_binary()) m.payload_binary = p.payload_binary();
  if (p.has_continued()) m.field8 = p.continued();
  if (p.has_remaining_length()) m.field9 = p.remaining_length();
  return m;
}

// The fields of `m` encoded one by one by the oracle, with unknown fields and repeats
// mixed in, in a random order.
std::string shuffled_body(const CastMessage& m, std::mt19937& rng) {
  std::vector<std::string> parts;
  const Proto whole = to_proto(m);
  const auto* descriptor = Proto::descriptor();
  const auto* reflection = Proto::GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (!reflection->HasField(whole, field)) continue;
    Proto single;
    // Copying the whole message and clearing all fields but i leaves a message with one field. The
    // partial serializer is needed, since such a message lacks required fields.
    single.CopyFrom(whole);
    for (int j = 0; j < descriptor->field_count(); ++j)
      if (j != i) reflection->ClearField(&single, descriptor->field(j));
    parts.push_back(single.SerializePartialAsString());
    if (rng() % 5 == 0) {  // an earlier occurrence that the later one overrides
      // If field i is optional and absent from this second message, it serializes to an empty
      // string and the extra part adds nothing.
      Proto other = to_proto(random_message(rng));
      for (int j = 0; j < descriptor->field_count(); ++j)
        if (j != i) reflection->ClearField(&other, descriptor->field(j));
      parts.insert(parts.end() - 1, other.SerializePartialAsString());
    }
  }
  google::protobuf::UnknownFieldSet unknown;
  const int extra = static_cast<int>(rng() % 4);
  for (int i = 0; i < extra; ++i) {
    // Numbers run from 10 to 109, above the known fields, which end at 9. From 16 on the key
    // itself takes two bytes, so longer keys are covered too.
    const int number = 10 + static_cast<int>(rng() % 100);
    switch (rng() % 5) {
      case 0: unknown.AddVarint(number, rng()); break;
      case 1: unknown.AddFixed32(number, rng()); break;
      case 2: unknown.AddFixed64(number, rng()); break;
      case 3: unknown.AddLengthDelimited(number, random_bytes(rng)); break;
      // The group holds a field numbered 1, the number of protocol_version. A decoder that failed
      // to skip the group as a unit would take it for the real one.
      default: unknown.AddGroup(number)->AddVarint(1, rng()); break;
    }
    std::string s;
    unknown.SerializeToString(&s);
    parts.push_back(s);
    // The set is reused, so without this each part would repeat the unknown fields of the parts
    // before it.
    unknown.Clear();
  }
  // Keep each field's repeats in their order so the last one stays last.
  std::shuffle(parts.begin(), parts.end(), rng);
  std::string body;
  for (const auto& p : parts) body += p;
  return body;
}

// Overwrites, inserts or erases bytes, or cuts the tail, one to four times. The result may still
// be a valid body, so the caller must ask the oracle. The checks for empty guard the modulo by
// size: an earlier cut can leave nothing.
void mutate(std::string& s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < edits; ++k) {
    switch (rng() % 4) {
      case 0: if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng()); break;
      case 1: s.insert(s.begin() + (s.empty() ? 0 : rng() % s.size()), static_cast<char>(rng())); break;
      case 2: if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 3); break;
      default: if (!s.empty()) s.resize(rng() % s.size()); break;
    }
  }
}

// Whether any occurrence of a string field, including ones a later repeat overrides, is
// not UTF-8: the oracle keeps only the last, the codec refuses each.
bool any_string_invalid(const std::string& body) {
  google::protobuf::UnknownFieldSet fields;
  // Answers false for a body that does not parse, so it is meaningful only once the oracle has
  // accepted the body.
  if (!fields.ParseFromString(body)) return false;
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& f = fields.field(i);
    const int n = f.number();
    // 2, 3, 4 and 6 are the string fields; 7 holds bytes and is exempt. The type test matters
    // because a string field number sent with another wire type is skipped as unknown, not read as
    // text.
    if ((n == 2 || n == 3 || n == 4 || n == 6) && f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED &&
        !is_valid_utf8(f.length_delimited()))
      return true;
  }
  return false;
}

class CastFrameOracle : public ::testing::Test {
 protected:
  // The oracle logs each non-UTF-8 string; those are expected here.
  void SetUp() override { google::protobuf::SetLogHandler([](auto, auto, auto, auto) {}); }
  void TearDown() override { google::protobuf::SetLogHandler(nullptr); }
};

TEST_F(CastFrameOracle, EncodingMatchesByteForByte) {
  // The fixed seed makes a reported case number reproducible. One more or one fewer draw anywhere
  // in the generators changes all the cases that follow.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const CastMessage m = random_message(rng);
    auto ours = encode_cast_message(m);
    ASSERT_TRUE(ours.ok());
    // libprotobuf writes these fields in ascending number order, so the comparison pins the
    // codec's field order as well as its values.
    const std::string theirs = to_proto(m).SerializeAsString();
    ASSERT_EQ(*ours, theirs) << "case " << i;
    Proto back;
    ASSERT_TRUE(back.ParseFromString(*ours));
    EXPECT_EQ(from_proto(back), m);
  }
}

// The oracle judges each body, and its parse supplies the expected values. They are not taken from
// m, so the check holds whichever occurrence of a repeated field ends up last and whatever the
// damage did.
TEST_F(CastFrameOracle, DecodingAgreesOnValidAndDamagedBodies) {
  std::mt19937 rng(11);
  for (int i = 0; i < 30000; ++i) {
    CastMessage m = random_message(rng);
    if (rng() % 6 == 0) m.source_id.reset();  // required field missing
    // 0xC3 opens a two-byte sequence, but 0x28 is '(' and not a continuation byte.
    if (rng() % 8 == 0) m.namespace_ = std::string("\xc3\x28") + *m.namespace_;  // not UTF-8
    std::string body = shuffled_body(m, rng);
    if (rng() % 2) mutate(body, rng);

    Proto p;
    // The partial parse accepts a body with required fields missing. A full parse would return
    // false for it, and the missing-field error could not be told apart from malformed input.
    const bool parsed = p.ParsePartialFromString(body);
    auto ours = decode_cast_message(body);
    SCOPED_TRACE(::testing::Message() << "case " << i);
    if (!parsed) {
      // Only the refusal is compared, since the two decoders word their errors differently.
      EXPECT_FALSE(ours.ok()) << "the oracle refuses this body";
    } else if (any_string_invalid(body)) {
      ASSERT_FALSE(ours.ok());
      // Checked before missing fields: a body with both problems must report the string, which the
      // codec rejects while it is still reading.
      EXPECT_TRUE(ours.error().text.starts_with("invalid UTF-8")) << ours.error().text;
    } else if (!p.IsInitialized()) {
      ASSERT_FALSE(ours.ok());
      EXPECT_EQ(ours.error(), (CastClientError{CastErrorKind::Protobuf, "Message `CastMessage` is missing required fields"}));
    } else {
      ASSERT_TRUE(ours.ok()) << ours.error().text;
      EXPECT_EQ(*ours, from_proto(p));
    }
  }
}

}  // namespace
}  // namespace vm::castv2
