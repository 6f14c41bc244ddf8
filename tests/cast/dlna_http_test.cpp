// DLNA control's requests on the wire, against the recording receiver standing in for
// a renderer that answers every path with its description.
#include <gtest/gtest.h>

#include "cast/dlna/control.h"
#include "recording_receiver.h"
#include "run_async.h"

namespace vm {
namespace {

using test::RecordingReceiver;
using test::run_async;

// The control URL is relative and resolves against the description's own directory:
// /dev/description.xml and ctl/av give /dev/ctl/av. AVTransport is the only service listed, so a
// command that needs RenderingControl can't find it.
const char* kDescription =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<controlURL>ctl/av</controlURL></service></serviceList></device></root>";

// The location serves as the address, from which the description is fetched and under which it is
// cached.
CastDevice dlna_device(const std::string& location) {
  return CastDevice{
      .id = "dlna:" + location, .name = "TV", .protocol = CastProtocol::Dlna, .address = location, .online = true};
}

// Two commands to one device make three requests: the description, Pause and Stop. The POSTs are
// answered with the description as well, so neither command needs a SOAP body in the reply to
// succeed.
TEST(DlnaCommand, FetchesTheDescriptionOnceAndPostsTheEnvelope) {
  const std::string missing = RecordingReceiver::missing_requirement();
  if (!missing.empty()) GTEST_SKIP() << missing;
  auto receiver = RecordingReceiver::start({"--body", kDescription});
  ASSERT_TRUE(receiver.ok()) << receiver.error().chain();
  const std::string host = "127.0.0.1:" + std::to_string((*receiver)->port());
  const std::string location = (*receiver)->base_url() + "/dev/description.xml";

  auto paused = run_async(dlna_command(dlna_device(location), PauseCommand{}));
  ASSERT_TRUE(paused.ok()) << paused.error().text();
  auto stopped = run_async(dlna_command(dlna_device(location), StopCommand{}));
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();

  const auto requests = (*receiver)->requests(3);
  ASSERT_EQ(requests.size(), 3u);  // the second command uses the cached services
  // Compared byte for byte, so a changed, added or reordered header fails the test.
  EXPECT_EQ(requests[0], "GET /dev/description.xml HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n");
  // Built by soap_envelope() itself, so the comparison below covers the path, the headers, the
  // byte count and that this envelope is sent unaltered, not how the envelope is worded.
  const std::string envelope = soap_envelope("urn:schemas-upnp-org:service:AVTransport:1", "Pause",
                                             "<InstanceID>0</InstanceID>");
  EXPECT_EQ(requests[1], "POST /dev/ctl/av HTTP/1.1\r\nHost: " + host +
                             "\r\nAccept: */*\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                             "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Pause\"\r\nContent-Length: " +
                             std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
  EXPECT_NE(requests[2].find("#Stop\""), std::string::npos) << requests[2];
  // The cache outlives the receiver. A later receiver given the same port would have the same
  // location, and a leftover entry would then suppress the GET that its test expects.
  description_cache().remove(location);
}

TEST(DlnaCommand, FailedSetUriSendsNoPlayAndForgetsTheDescription) {
  const std::string missing = RecordingReceiver::missing_requirement();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // Only the control path answers 500; the description is still served, so the load gets as far as
  // its first SOAP call.
  auto receiver = RecordingReceiver::start({"--body", kDescription, "--table", R"({"/dev/ctl/av":500})"});
  ASSERT_TRUE(receiver.ok()) << receiver.error().chain();
  const std::string location = (*receiver)->base_url() + "/dev/description.xml";

  auto loaded =
      run_async(dlna_command(dlna_device(location), LoadCommand{.url = "http://10.0.0.1/a.mp4", .title = "A"}));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text(), "SetAVTransportURI -> HTTP 500 Internal Server Error");
  // A failed SetAVTransportURI drops the cached services, so the next command has to read the
  // description again.
  EXPECT_EQ(description_cache().find(location), std::nullopt);

  // Needs RenderingControl, which the description lacks, so the command ends after the GET and
  // before any POST.
  auto volume = run_async(dlna_command(dlna_device(location), VolumeCommand{.level = 0.5}));
  ASSERT_FALSE(volume.ok());
  EXPECT_EQ(volume.error().text(), "service RenderingControl not found");

  const auto requests = (*receiver)->requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].starts_with("GET /dev/description.xml "));
  EXPECT_NE(requests[1].find("#SetAVTransportURI\""), std::string::npos);
  // No Play: the next request is the description again, fetched anew for the volume,
  // which fails before sending anything.
  EXPECT_TRUE(requests[2].starts_with("GET /dev/description.xml ")) << requests[2];
  // Asks for a fourth request for 300 ms and must still see three, which catches a Play or a
  // volume call that arrives late.
  EXPECT_EQ((*receiver)->requests(4, std::chrono::milliseconds(300)).size(), 3u);
}

// Each location fails before a command can be sent. The error must be of kind Protocol, and
// nothing may stay in the cache, or a later command would work from a bad description.
TEST(DlnaCommand, DescriptionFailuresNameTheirStep) {
  const std::string missing = RecordingReceiver::missing_requirement();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // The unclosed br makes the page malformed XML. The expected error is the XML reader's, so the
  // body is parsed in spite of the 404.
  auto html = RecordingReceiver::start({"--status", "404", "--body", "<html><body>Not found<br></body>"});
  ASSERT_TRUE(html.ok());
  // 2000000 bytes is well past the limit of 1048576, so reading the body fails before any parsing.
  auto big = RecordingReceiver::start({"--body-bytes", "2000000"});
  ASSERT_TRUE(big.ok());
  struct Case {
    std::string location;
    std::string prefix;
  };
  // An empty prefix matches every text, so the last case checks only the error's kind and the
  // cache.
  const Case cases[] = {
      {(*html)->base_url() + "/d.xml", "Start-end tags mismatch"},  // the XML reader's description
      {(*big)->base_url() + "/d.xml", "read device desc: response body exceeds 1048576 bytes"},
      {"http://127.0.0.1:1/d.xml", "fetch device desc: "},
      {"file:///etc/hostname", "fetch device desc: "},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto r = run_async(dlna_command(dlna_device(c.location), StopCommand{}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CastError::Kind::Protocol);
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    EXPECT_EQ(description_cache().find(c.location), std::nullopt);
  }
}

}  // namespace
}  // namespace vm
