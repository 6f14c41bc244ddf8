/*
 * Pins the wire format in both directions against byte strings put together by hand. A frame is a
 * four-byte big-endian length followed by a message body. Encoding tests mostly send through a
 * MessageManager into memory and compare what was written, while decoding tests build bodies from
 * the one-field helpers and pass them to decode_cast_message. Framing tests call read_frame and
 * write_frame on streams that deliver small pieces or stop accepting bytes. The test shares the
 * MemoryData with its stream, so it can inspect the data after the stream has moved into a
 * manager.
 */
#include "castv2/frame.h"

#include <gtest/gtest.h>

#include "printers.h"

#include "castv2/virtual_connection.h"
#include "memory_stream.h"

namespace vm::castv2 {
namespace {

using test::MemoryData;
using test::MemoryStream;

// Yields a single byte, so field may be at most 15; 16 would need a two-byte key. For example,
// key(6, 2) is 6 * 8 + 2 = 0x32.
std::string key(int field, int wire) { return std::string(1, static_cast<char>((field << 3) | wire)); }
// The length is written as one byte, which is right only up to 127 characters. str(6, "P") gives
// 32 01 50.
std::string str(int field, std::string_view s) {
  return key(field, 2) + static_cast<char>(s.size()) + std::string(s);
}
// v must stay below 128, because the high bit of a varint byte announces another byte.
std::string varint(int field, uint8_t v) { return key(field, 0) + static_cast<char>(v); }

// The five required fields of a text message to "receiver-0" on namespace "ns".
const std::string kHead = varint(1, 0) + str(2, "sender-0") + str(3, "receiver-0") + str(4, "ns") + varint(5, 0);

// With ns "ns" this is the message that kHead followed by str(6, payload) encodes, so the tests
// use the two as a matching pair.
CastMessage text_message(std::string ns, std::string payload) {
  CastMessage m;
  m.protocol_version = 0;
  m.source_id = "sender-0";
  m.destination_id = "receiver-0";
  m.namespace_ = std::move(ns);
  m.payload_type = 0;
  m.payload_utf8 = std::move(payload);
  return m;
}

std::string write_to_memory(const ChannelMessage& m) {
  auto data = std::make_shared<MemoryData>();
  MessageManager manager(std::make_unique<MemoryStream>(data));
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_TRUE(manager.send_message(m).ok());
  return data->output;
}

TEST(CastFrame, PingIsTheExactEightyEightBytes) {
  const std::string ns = "urn:x-cast:com.google.cast.tp.heartbeat";
  // 0x54 is 84, the body length: 2 + 10 + 12 + 41 + 2 + 17 bytes for the six fields. The 4-byte
  // prefix brings the frame to 88. Strings containing a zero byte are built with an explicit
  // length, since a bare literal would end there.
  std::string expected("\x00\x00\x00\x54", 4);
  expected += std::string("\x08\x00", 2) + "\x12\x08" "sender-0" + "\x1a\x0a" "receiver-0" + "\x22\x27" + ns +
              std::string("\x28\x00", 2) + "\x32\x0f" + R"({"type":"PING"})";
  // Guards the hand-written expectation itself before it is compared with the output.
  ASSERT_EQ(expected.size(), 88u);
  const std::string got = write_to_memory(ChannelMessage{ns, "sender-0", "receiver-0",
                                                         MessagePayload::text(ping_request_json())});
  EXPECT_EQ(got, expected);
}

TEST(CastFrame, ConnectBodyIs111Bytes) {
  const std::string got = write_to_memory(ChannelMessage{std::string(kConnectionNamespace), "sender-0", "receiver-0",
                                                         MessagePayload::text(connect_request_json())});
  ASSERT_EQ(got.size(), 4u + 111u);
  EXPECT_EQ(got.substr(0, 4), std::string("\x00\x00\x00\x6f", 4));
  // The last field is 43 bytes: the key 0x32, the length 0x29 (41) and 41 bytes of JSON. The
  // prefix checked above is 0x6f, which is 111.
  EXPECT_EQ(got.substr(got.size() - 43), std::string("\x32\x29") + R"({"type":"CONNECT","userAgent":"Fernwire"})");
}

TEST(CastFrame, BinaryPayloadUsesFieldSeven) {
  const std::string got =
      write_to_memory(ChannelMessage{"ns", "sender-0", "receiver-0", MessagePayload::binary(std::string("\x00\xff", 2))});
  // A binary payload also changes field 5, the payload type, to 1; text messages carry 0 there.
  const std::string body = varint(1, 0) + str(2, "sender-0") + str(3, "receiver-0") + str(4, "ns") + varint(5, 1) +
                           key(7, 2) + '\x02' + std::string("\x00\xff", 2);
  EXPECT_EQ(got.substr(4), body);
}

TEST(CastFrame, LongPayloadLengthIsAMultiByteVarint) {
  const std::string payload(300, 'x');
  auto body = encode_cast_message(text_message("ns", payload));
  ASSERT_TRUE(body.ok());
  // 300 is 2 * 128 + 44. The low seven bits come first with the high bit set, 0x2c | 0x80 = 0xac,
  // then 0x02. The 0x32 before them is the key of field 6.
  EXPECT_EQ(body->substr(kHead.size(), 3), std::string("\x32\xac\x02"));
}

TEST(CastFrame, EncodeRefusesMissingRequiredField) {
  CastMessage m = text_message("ns", "{}");
  // Makes the field absent, which is different from an empty string.
  m.namespace_.reset();
  auto r = encode_cast_message(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Protobuf, "Message `CastMessage` is missing required fields"}));
}

struct DecodeCase {
  const char* name;
  std::string body;
  std::optional<CastMessage> expected;  // nullopt: must fail with `error`
  std::string error;
};

// Takes the message by value and returns the changed copy, so the shared base in decode_cases
// stays as it was.
CastMessage with(CastMessage m, auto change) {
  change(m);
  return m;
}

const char* kMissing = "Message `CastMessage` is missing required fields";

// Each row states a full message or an exact error. The row with a bad source string also lacks
// fields 3 to 5 yet expects the UTF-8 error, so strings must be checked as they are read and
// required fields only at the end. In the unknown group row, the field 1 inside the group must not
// replace the protocol version.
std::vector<DecodeCase> decode_cases() {
  const CastMessage base = text_message("ns", "P");
  const std::string payload = str(6, "P");
  // In the low 32 bits row, 81 80 80 80 10 is 1 + (16 << 28), or 2^32 + 1, which is cut down to 1.
  // The eleven-byte row exceeds the ten bytes a 64-bit varint can take. The "\x05" "ab" literal is
  // split because a hex escape swallows all the hex digits after it, and a and b are such digits.
  return {
      {"in order", kHead + payload, base, ""},
      {"reversed order", payload + varint(5, 0) + str(4, "ns") + str(3, "receiver-0") + str(2, "sender-0") + varint(1, 0),
       base, ""},
      {"fields 8 and 9", kHead + payload + varint(8, 1) + varint(9, 7),
       with(base, [](CastMessage& m) { m.field8 = true; m.field9 = 7; }), ""},
      {"unknown field 15 of each wire type",
       kHead + varint(15, 3) + str(15, "zz") + key(15, 1) + std::string(8, 'a') + key(15, 5) + "abcd" + payload, base,
       ""},
      {"unknown group", kHead + key(15, 3) + varint(1, 5) + key(14, 3) + key(14, 4) + key(15, 4) + payload, base, ""},
      {"repeated field keeps the last", kHead + str(6, "first") + payload, base, ""},
      {"known field with another wire type is skipped", kHead + varint(6, 9) + payload, base, ""},
      {"no payload field", kHead, with(base, [](CastMessage& m) { m.payload_utf8.reset(); }), ""},
      {"payload type 7", varint(1, 0) + str(2, "sender-0") + str(3, "receiver-0") + str(4, "ns") + varint(5, 7) + payload,
       with(base, [](CastMessage& m) { m.payload_type = 7; }), ""},
      {"protocol version 3", varint(1, 3) + str(2, "sender-0") + str(3, "receiver-0") + str(4, "ns") + varint(5, 0) +
                                 payload,
       with(base, [](CastMessage& m) { m.protocol_version = 3; }), ""},
      {"payload type keeps the low 32 bits", varint(1, 0) + str(2, "sender-0") + str(3, "receiver-0") + str(4, "ns") +
                                                 key(5, 0) + "\x81\x80\x80\x80\x10" + payload,
       with(base, [](CastMessage& m) { m.payload_type = 1; }), ""},
      {"empty body", "", std::nullopt, kMissing},
      {"missing 1", str(2, "sender-0") + str(3, "receiver-0") + str(4, "ns") + varint(5, 0), std::nullopt, kMissing},
      {"missing 2", varint(1, 0) + str(3, "receiver-0") + str(4, "ns") + varint(5, 0), std::nullopt, kMissing},
      {"missing 3", varint(1, 0) + str(2, "sender-0") + str(4, "ns") + varint(5, 0), std::nullopt, kMissing},
      {"missing 4", varint(1, 0) + str(2, "sender-0") + str(3, "receiver-0") + varint(5, 0), std::nullopt, kMissing},
      {"missing 5", varint(1, 0) + str(2, "sender-0") + str(3, "receiver-0") + str(4, "ns"), std::nullopt, kMissing},
      {"namespace as varint is missing", varint(1, 0) + str(2, "sender-0") + str(3, "receiver-0") + varint(4, 1) +
                                             varint(5, 0),
       std::nullopt, kMissing},
      {"payload type as a string is missing", varint(1, 0) + str(2, "sender-0") + str(3, "receiver-0") + str(4, "ns") +
                                                  str(5, "0"),
       std::nullopt, kMissing},
      {"invalid UTF-8 in the payload", kHead + key(6, 2) + "\x02\xc3\x28", std::nullopt,
       "invalid UTF-8 in string field 6"},
      {"invalid UTF-8 in the source", varint(1, 0) + key(2, 2) + "\x01\xff", std::nullopt,
       "invalid UTF-8 in string field 2"},
      {"binary payload need not be UTF-8", kHead + key(7, 2) + "\x01\xff",
       with(base, [](CastMessage& m) { m.payload_utf8.reset(); m.payload_binary = "\xff"; }), ""},
      {"truncated varint", kHead + key(9, 0) + "\x80", std::nullopt, "truncated message"},
      {"string longer than the body", kHead + key(6, 2) + "\x05" "ab", std::nullopt, "truncated message"},
      {"varint of eleven bytes", kHead + key(9, 0) + std::string(10, '\x80') + "\x01", std::nullopt, "invalid varint"},
      {"field number 0", kHead + varint(0, 1), std::nullopt, "invalid field number 0"},
      {"wire type 7", kHead + key(15, 7), std::nullopt, "invalid wire type 7"},
      {"stray end group", kHead + key(15, 4), std::nullopt, "unexpected end group"},
      {"unclosed group", kHead + key(15, 3) + varint(1, 1), std::nullopt, "truncated message"},
      {"mismatched end group", kHead + key(15, 3) + key(14, 4), std::nullopt, "mismatched end group"},
  };
}

TEST(CastFrame, DecodeTable) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    auto r = decode_cast_message(c.body);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Protobuf, c.error}));
    }
  }
}

TEST(CastFrame, DeeplyNestedGroupsAreRefused) {
  std::string body = kHead;
  // None of these groups is closed, so a decoder without a depth limit would end with "truncated
  // message". The expected text shows that the limit acts before the body runs out.
  for (int i = 0; i < 200; ++i) body += key(15, 3);
  auto r = decode_cast_message(body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "groups nested too deeply");
}

// chunk sets the size of the pieces in which the stream delivers input. 1 << 20 is larger than any
// input in the table, so those rows are not split by it.
struct ReadCase {
  const char* name;
  std::string input;
  size_t chunk;
  CastResult<std::string> expected;
};

TEST(CastFrame, ReadFrameTable) {
  const std::string body = kHead + str(6, "P");
  // The body is 30 bytes of kHead plus 3 of payload, so the header is 0, 0, 0, 33. One byte is
  // enough only while the body stays this short.
  const std::string header{0, 0, 0, static_cast<char>(body.size())};
  // A short header is an error, but a short body is returned as far as it came and is left for the
  // decoder to refuse. The cap is inclusive: 65536 passes and 65537 fails. The rows above the cap
  // supply no body, so the length has to be refused before any of the body is read.
  const ReadCase cases[] = {
      {"whole frame", header + body, 1 << 20, body},
      {"one byte at a time", header + body, 1, body},
      {"two frames, first taken", header + body + header + body, 7, body},
      {"stream ends after 2 header bytes", header.substr(0, 2), 1 << 20,
       cast_fail(CastErrorKind::Io, "failed to fill whole buffer")},
      {"empty stream", "", 1 << 20, cast_fail(CastErrorKind::Io, "failed to fill whole buffer")},
      {"cut body is returned shorter", header + body.substr(0, 10), 3, body.substr(0, 10)},
      {"length zero", std::string(4, '\0'), 1 << 20, std::string()},
      {"at the cap", std::string("\x00\x01\x00\x00", 4) + std::string(65536, 'x'), 1 << 20, std::string(65536, 'x')},
      {"above the cap", std::string("\x00\x01\x00\x01", 4), 1 << 20,
       cast_fail(CastErrorKind::Io, "frame body of 65537 bytes exceeds the limit of 65536")},
      {"4 GiB announced", std::string("\xff\xff\xff\xff", 4), 1 << 20,
       cast_fail(CastErrorKind::Io, "frame body of 4294967295 bytes exceeds the limit of 65536")},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = std::make_shared<MemoryData>();
    data->input = c.input;
    data->chunk = c.chunk;
    MemoryStream stream(data);
    auto r = read_frame(stream);
    ASSERT_EQ(r.ok(), c.expected.ok());
    if (r.ok())
      EXPECT_EQ(*r, *c.expected);
    else
      EXPECT_EQ(r.error(), c.expected.error());
  }
}

TEST(CastFrame, CutBodyFailsToDecode) {
  auto data = std::make_shared<MemoryData>();
  const std::string body = kHead + str(6, "PAYLOAD");
  // The header announces 39 bytes but 36 follow. Field 6 still claims 7 characters and only "PAYL"
  // is there, which is what the decoder reports.
  data->input = std::string{0, 0, 0, static_cast<char>(body.size())} + body.substr(0, body.size() - 3);
  MessageManager manager(std::make_unique<MemoryStream>(data));
  auto r = manager.receive_message();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Protobuf, "truncated message"}));
}

// Over TLS each write is a record and a segment: the length alone in one would wait
// for the peer's delayed ACK before the body follows.
TEST(CastFrame, FrameGoesOutInOneWrite) {
  auto data = std::make_shared<MemoryData>();
  MemoryStream stream(data);
  ASSERT_TRUE(write_frame(stream, "body").ok());
  EXPECT_EQ(data->writes, 1u);
  // The length is 4 because the prefix counts the body alone, not itself.
  EXPECT_EQ(data->output, std::string("\0\0\0\4body", 8));
}

TEST(CastFrame, WriteThatTakesNoByteFails) {
  // The frame is 8 bytes long, so these limits stop it before the first byte, inside the length
  // and two bytes into the body. The last two also cover a write that makes some progress before
  // it stalls.
  for (size_t limit : {size_t{0}, size_t{2}, size_t{6}}) {
    SCOPED_TRACE(limit);
    auto data = std::make_shared<MemoryData>();
    data->write_limit = limit;
    MemoryStream stream(data);
    auto r = write_frame(stream, "body");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (CastClientError{CastErrorKind::Io, "failed to write whole buffer"}));
  }
}

}  // namespace
}  // namespace vm::castv2
