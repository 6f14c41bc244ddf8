/*
 * Drives a MessageManager over memory to pin its request ids, payload decoding, set-aside list,
 * reply waits and deadlines. Waits are tried with a small stand-alone parser and matcher that work
 * on plain numbers, so the rules of waiting are tested apart from the media replies. Input must be
 * in place before a wait starts, as running out of it counts as the end of the stream.
 */
#include "castv2/message_manager.h"

#include <gtest/gtest.h>

#include "printers.h"

#include "castv2/frame.h"
#include "memory_stream.h"

namespace vm::castv2 {
namespace {

using test::device_text;
using test::MemoryData;
using test::MemoryStream;

// Frames an envelope exactly as given. test::frame_of sets payload type 0 or 1 with the matching
// field filled, so it cannot make an unknown type or a missing payload.
std::string raw_frame(const CastMessage& m) {
  std::string body = *encode_cast_message(m);
  const auto n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

MessageManager manager_over(std::shared_ptr<MemoryData> data, MessageOptions options = {}) {
  return MessageManager(std::make_unique<MemoryStream>(std::move(data)), options);
}

TEST(CastMessageManager, RequestIdsCountFromOnePerConnection) {
  // The second round has to start at 1 again, which would fail if the counter were shared between
  // managers.
  for (int connection = 0; connection < 2; ++connection) {
    auto m = manager_over(std::make_shared<MemoryData>());
    EXPECT_EQ(*m.next_request_id(), 1u);
    EXPECT_EQ(*m.next_request_id(), 2u);
    EXPECT_EQ(*m.next_request_id(), 3u);
  }
}

TEST(CastMessageManager, RequestIdsNeverWrap) {
  MessageOptions options;
  // Two below 2^32, so two ids are left: 4294967294 and 4294967295.
  options.first_request_id = 4294967294u;
  auto m = manager_over(std::make_shared<MemoryData>(), options);
  EXPECT_EQ(*m.next_request_id(), 4294967294u);
  EXPECT_EQ(*m.next_request_id(), 4294967295u);
  auto spent = m.next_request_id();
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(spent.error().kind, CastErrorKind::Internal);
  // Asked again after the failure, it still fails; the counter must not go on to 0 or start over,
  // which would repeat ids already used.
  EXPECT_FALSE(m.next_request_id().ok());
}

TEST(CastMessageManager, ReceivedPayloadFollowsThePayloadType) {
  struct Case {
    uint32_t type;
    std::optional<std::string> utf8, binary;
    MessagePayload expected;
  };
  // Type 1 takes the binary field; 0 and the unknown 7 take the text field. The field not chosen
  // is ignored even when it is the only one filled, and a chosen field that is missing reads as
  // empty.
  const Case cases[] = {
      {0, "{}", std::nullopt, MessagePayload::text("{}")},
      {0, std::nullopt, std::nullopt, MessagePayload::text("")},
      {1, std::nullopt, "\x01\x02", MessagePayload::binary("\x01\x02")},
      {1, "ignored", std::nullopt, MessagePayload::binary("")},
      {7, "{\"a\":1}", "bin", MessagePayload::text("{\"a\":1}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    CastMessage m;
    m.protocol_version = 0;
    m.source_id = "receiver-0";
    m.destination_id = "sender-0";
    m.namespace_ = "ns";
    m.payload_type = c.type;
    m.payload_utf8 = c.utf8;
    m.payload_binary = c.binary;
    auto data = std::make_shared<MemoryData>();
    data->input = raw_frame(m);
    auto manager = manager_over(data);
    auto got = manager.receive_message();
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->payload, c.expected);
    EXPECT_EQ(got->source, "receiver-0");
    EXPECT_EQ(got->destination, "sender-0");
    EXPECT_EQ(got->namespace_, "ns");
  }
}

TEST(CastMessageManager, SetAsideKeepsTheNewestWithinTheBound) {
  auto m = manager_over(std::make_shared<MemoryData>());
  // Five more than fit, numbered from 0. Messages 0 to 4 fall out at the front, so the oldest left
  // is 5 and the newest is kMaxSetAside + 4.
  for (size_t i = 0; i < kMaxSetAside + 5; ++i) m.set_aside_message(device_text("ns", std::to_string(i)));
  ASSERT_EQ(m.set_aside().size(), kMaxSetAside);
  EXPECT_EQ(m.set_aside().front().payload.data, "5");
  EXPECT_EQ(m.set_aside().back().payload.data, std::to_string(kMaxSetAside + 4));
}

// A reply parser that reads the payload as a number; anything else is a parse error.
CastResult<int> parse_number(const ChannelMessage& m) {
  // Leaves only digits for std::stoi, which throws on text without a number. It would also throw
  // on a value beyond int, so test payloads have to stay small.
  if (m.payload.data.empty() || m.payload.data.find_first_not_of("0123456789") != std::string::npos)
    return cast_fail(CastErrorKind::Json, "not a number: " + m.payload.data);
  return std::stoi(m.payload.data);
}

CastResult<int> await_seven(MessageManager& m) {
  // Shows the three answers a matcher can give: a value ends the wait with success, an error ends
  // it with failure, and nullopt declines the reply. Returning 70 for 7 proves that the caller
  // gets the matcher's result and not the parsed number.
  return m.await_reply(is_media_namespace, parse_number, [](int n) -> std::optional<CastResult<int>> {
    if (n == 7) return CastResult<int>(n * 10);
    if (n == 99) return CastResult<int>(cast_fail(CastErrorKind::Internal, "refused"));
    return std::nullopt;
  });
}

TEST(CastMessageManager, AwaitReplyTable) {
  const std::string media(kMediaNamespace);
  const std::string heartbeat(kHeartbeatNamespace);
  struct Case {
    const char* name;
    std::vector<ChannelMessage> input;
    CastResult<int> expected;
    std::vector<std::string> set_aside;  // payloads, in order
  };
  // The message that ends a wait is never in the set-aside list, whether it matched, was refused
  // or could not be parsed, so `junk` is missing from its case. Text on other namespaces may be
  // anything, as the namespace is tested before the parser runs.
  const Case cases[] = {
      {"match at once", {device_text(media, "7")}, 70, {}},
      {"declined replies are set aside",
       {device_text(media, "5"), device_text(media, "6"), device_text(media, "7")},
       70,
       {"5", "6"}},
      {"other namespaces are set aside unparsed",
       {device_text(heartbeat, "{not json"), device_text(kReceiverNamespace, "x"), device_text(media, "7")},
       70,
       {"{not json", "x"}},
      {"a parse error on the namespace ends the wait, even unrelated",
       {device_text(media, "5"), device_text(media, "junk"), device_text(media, "7")},
       cast_fail(CastErrorKind::Json, "not a number: junk"),
       {"5"}},
      {"the matcher may end with an error", {device_text(media, "99")},
       cast_fail(CastErrorKind::Internal, "refused"), {}},
      {"end of stream while waiting", {device_text(media, "5")},
       cast_fail(CastErrorKind::Io, "failed to fill whole buffer"), {"5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryConnection conn(c.input);
    auto got = await_seven(*conn.connection.manager);
    ASSERT_EQ(got.ok(), c.expected.ok());
    if (got.ok())
      EXPECT_EQ(*got, *c.expected);
    else
      EXPECT_EQ(got.error(), c.expected.error());
    // The payloads are compared as a list, so the order of arrival counts and not just the number.
    std::vector<std::string> aside;
    for (const ChannelMessage& m : conn.connection.manager->set_aside()) aside.push_back(m.payload.data);
    EXPECT_EQ(aside, c.set_aside);
  }
}

TEST(CastMessageManager, EachWaitAndSendIsBoundedThenCleared) {
  MessageOptions options;
  options.reply_timeout = std::chrono::milliseconds(1500);
  test::MemoryConnection conn({device_text(kMediaNamespace, "7")}, options);
  // Taken before the send, so neither deadline can be earlier than this plus the timeout. The
  // upper bound uses a clock reading made afterwards, which keeps the check independent of how
  // fast the test runs.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.connection.manager->send_message(device_text("ns", "x")).ok());
  ASSERT_TRUE(await_seven(*conn.connection.manager).ok());
  const auto& d = conn.data->deadlines;
  // With separate deadlines for the send and the wait, a slow send does not use up the time for
  // the reply.
  ASSERT_EQ(d.size(), 4u);  // send: set, clear; wait: set, clear
  for (size_t i : {size_t{0}, size_t{2}}) {
    ASSERT_TRUE(d[i].has_value());
    EXPECT_GE(*d[i], before + options.reply_timeout);
    EXPECT_LE(*d[i], std::chrono::steady_clock::now() + options.reply_timeout);
  }
  // An empty deadline means the bound was taken off again, so it cannot cut short something done
  // later on the same stream.
  EXPECT_FALSE(d[1].has_value());
  EXPECT_FALSE(d[3].has_value());
}

// Names have to match byte for byte: a capital letter, a trailing space or an added suffix is
// enough to make one foreign, and each test refuses the other's namespace.
TEST(CastNamespaces, ExactComparison) {
  EXPECT_TRUE(is_receiver_namespace("urn:x-cast:com.google.cast.receiver"));
  EXPECT_TRUE(is_media_namespace("urn:x-cast:com.google.cast.media"));
  for (std::string_view other : {"urn:x-cast:com.google.cast.Receiver", "urn:x-cast:com.google.cast.receiver ",
                                 "urn:x-cast:com.google.cast.media", ""})
    EXPECT_FALSE(is_receiver_namespace(other)) << other;
  for (std::string_view other : {"URN:x-cast:com.google.cast.media", "urn:x-cast:com.google.cast.media.x",
                                 "urn:x-cast:com.google.cast.receiver"})
    EXPECT_FALSE(is_media_namespace(other)) << other;
}

}  // namespace
}  // namespace vm::castv2
