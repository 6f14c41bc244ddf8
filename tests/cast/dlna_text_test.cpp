// What DLNA control sends and how it reads descriptions and replies.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cast/dlna/control.h"

namespace vm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An ampersand is escaped even where it already begins an entity, so "&amp;" comes out as
// "&amp;amp;": the input counts as plain text, not as markup. The ampersands that the escaping
// itself adds must stay as they are. If "<" were replaced before "&" in separate passes, "<t>"
// would end as "&amp;lt;t&amp;gt;".
TEST(XmlEscape, EscapesTheFiveCharactersOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"a&b", "a&amp;b"},
      {"<t>", "&lt;t&gt;"},
      {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
      {"&amp;", "&amp;amp;"},
      {"&lt;", "&amp;lt;"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(xml_escape(in), out);
  }
}

// The last piece is seconds, the one before it minutes, the third from the right hours.
// "1:02:03.5" is 3600 + 120 + 3.5 = 3723.5, and "9:1:2:3" drops the 9 and gives 3600 + 120 + 3 =
// 3723. Spaces around the whole text are accepted, but a space inside it or an empty piece makes
// the result nullopt. Infinity and NaN are refused as well, whether written out or reached by
// overflow, as when 1e308 hours are turned into seconds.
TEST(ParseHms, ReadsUpToThreePiecesFromTheRight) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"0:01:05", 65.0},
      {"1:02:03.5", 3723.5},
      {"42", 42.0},
      {"5:30", 330.0},
      {" 0:00:10 ", 10.0},
      {"9:1:2:3", 3723.0},  // pieces further left are ignored
      {"100:00:00", 360000.0},
      {"", std::nullopt},
      {"NOT_IMPLEMENTED", std::nullopt},
      {"0:1 :05", std::nullopt},
      {"0::05", std::nullopt},
      {"0:00:", std::nullopt},
      {"0:00:inf", std::nullopt},
      {"nan", std::nullopt},
      {"0:00:1e400", std::nullopt},
      {"1e308:0:0", std::nullopt},  // finite pieces, infinite sum
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(parse_hms(in), out);
  }
}

// Both conversions must give a usable value for any double, since NaN and the infinities are among
// the inputs and neither function has a way to report failure.
TEST(DlnaBounds, SeekTargetAndVolumeStayInRange) {
  // Fractions of a second are cut off, not rounded: 3725.9 becomes 3725 = 3600 + 2 * 60 + 5, so
  // "1:02:05", and 7199.99 stays at "1:59:59". Hours have no upper limit and do not roll over into
  // days, as 90000 seconds shows with "25:00:00". For the saturated value, 18446744073709551615
  // seconds divide into 5124095576030431 hours with 15 seconds left. Negative input and NaN fall
  // back to the start.
  const std::pair<double, const char*> seeks[] = {
      {3725.9, "1:02:05"}, {59, "0:00:59"}, {90000, "25:00:00"}, {-5, "0:00:00"}, {7199.99, "1:59:59"},
      {0, "0:00:00"},      {kNaN, "0:00:00"}, {-kInf, "0:00:00"},
      {kInf, "5124095576030431:00:15"},  // saturates at the largest unsigned 64-bit count
      {1e300, "5124095576030431:00:15"},
  };
  for (const auto& [in, out] : seeks) {
    SCOPED_TRACE(in);
    EXPECT_EQ(dlna_seek_target(in), out);
  }
  // A level of 0 to 1 becomes a whole percentage, with halves rounded up: 0.555 gives 56 and 0.005
  // gives 1, while 0.0049 is 0.49 percent and gives 0. Levels outside the range are clamped,
  // infinities included, and NaN means silence.
  const std::pair<double, int> volumes[] = {
      {0.5, 50}, {0.555, 56}, {1.7, 100}, {-0.2, 0}, {kNaN, 0}, {kInf, 100}, {-kInf, 0}, {0.005, 1}, {0.0049, 0},
  };
  for (const auto& [in, out] : volumes) {
    SCOPED_TRACE(in);
    EXPECT_EQ(dlna_volume(in), out);
  }
}

TEST(DlnaActions, EachCommandSendsItsActionsInOrder) {
  // Each expected argument list starts with this element. The arguments are compared as finished
  // XML text, so the order of the elements matters as much as their values.
  const std::string i = "<InstanceID>0</InstanceID>";
  struct Case {
    DeviceCommand command;
    std::vector<SoapAction> actions;
  };
  // Resume has no action of its own and is sent as Play, the same action that ends a load. The
  // seek and volume cases show that the limits are applied while the action is built: -10 seconds
  // goes out as 0:00:00 and a level of 1.5 as 100.
  const Case cases[] = {
      {PauseCommand{}, {{"AVTransport", "Pause", i}}},
      {ResumeCommand{}, {{"AVTransport", "Play", i + "<Speed>1</Speed>"}}},
      {StopCommand{}, {{"AVTransport", "Stop", i}}},
      {SeekCommand{.seconds = -10}, {{"AVTransport", "Seek", i + "<Unit>REL_TIME</Unit><Target>0:00:00</Target>"}}},
      {SeekCommand{.seconds = 3725.9}, {{"AVTransport", "Seek", i + "<Unit>REL_TIME</Unit><Target>1:02:05</Target>"}}},
      {VolumeCommand{.level = 1.5},
       {{"RenderingControl", "SetVolume", i + "<Channel>Master</Channel><DesiredVolume>100</DesiredVolume>"}}},
  };
  for (const Case& c : cases) {
    // The trace is the position of the command's type in the variant, so both seek cases report
    // the same number; the compared arguments tell them apart.
    SCOPED_TRACE(c.command.index());
    EXPECT_EQ(dlna_actions(c.command), c.actions);
  }
}

// A load takes two actions, and their order is fixed: the address is set first, then Play starts
// it.
TEST(DlnaActions, LoadEnvelopeEscapesUrlOnceAndMetadataTwice) {
  const auto actions =
      dlna_actions(LoadCommand{.url = "http://10.0.0.1:6600/cast-media/k/7/0?a=1&b=2", .title = "Tom & Jerry <3"});
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1], (SoapAction{.service = "AVTransport",
                                    .action = "Play",
                                    .arguments = "<InstanceID>0</InstanceID><Speed>1</Speed>"}));
  // The action itself carries only the short service name, while the envelope needs the full
  // service type as its namespace.
  const std::string envelope =
      soap_envelope("urn:schemas-upnp-org:service:AVTransport:1", actions[0].action, actions[0].arguments);
  // The metadata is an XML document carried as the text of another one, so it is escaped a second
  // time as a whole. The title "Tom & Jerry <3" is "Tom &amp; Jerry &lt;3" inside the inner
  // document and "Tom &amp;amp; Jerry &amp;lt;3" in the envelope. The same URL therefore appears
  // with "&amp;" in CurrentURI but with "&amp;amp;" in the res element. One escape too few would
  // break the inner document once the renderer unpacks it.
  EXPECT_EQ(
      envelope,
      R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
      R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:SetAVTransportURI )"
      R"(xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID>)"
      R"(<CurrentURI>http://10.0.0.1:6600/cast-media/k/7/0?a=1&amp;b=2</CurrentURI><CurrentURIMetaData>)"
      R"(&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; )"
      R"(xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; )"
      R"(xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot;&gt;&lt;item id=&quot;0&quot; parentID=&quot;-1&quot; )"
      R"(restricted=&quot;1&quot;&gt;&lt;dc:title&gt;Tom &amp;amp; Jerry &amp;lt;3&lt;/dc:title&gt;)"
      R"(&lt;res protocolInfo=&quot;http-get:*:video/mp4:*&quot;&gt;http://10.0.0.1:6600/cast-media/k/7/0?a=1&amp;amp;b=2)"
      R"(&lt;/res&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;)"
      R"(</CurrentURIMetaData></u:SetAVTransportURI></s:Body></s:Envelope>)");
}

// Both values go in unescaped, so they must not hold characters that are special in XML.
std::string service_xml(const char* type, const char* control) {
  return std::string("<service><serviceType>") + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

struct DescriptionCase {
  const char* name;
  std::string xml;
  // The short name to look up, such as "AVTransport", not the full type that stands in the XML.
  const char* service;
  // The resolved control URL, or the error text.
  std::string expected;
};

TEST(DeviceDescription, FindsServicesAndKeepsControlUrlsOnTheRenderersHost) {
  const std::string av1 = "urn:schemas-upnp-org:service:AVTransport:1";
  const DescriptionCase cases[] = {
      {"absolute path", "<root><device><serviceList>" + service_xml(av1.c_str(), "/upnp/control/AVTransport1") +
                            "</serviceList></device></root>",
       "AVTransport", "http://192.168.1.5:49152/upnp/control/AVTransport1"},
      {"relative path", "<root>" + service_xml(av1.c_str(), "AVT/control") + "</root>", "AVTransport",
       "http://192.168.1.5:49152/AVT/control"},
      {"prefixed names",
       R"(<d:root xmlns:d="urn:schemas-upnp-org:device-1-0"><d:service><d:serviceType> )" + av1 +
           R"( </d:serviceType><d:controlURL>/c</d:controlURL></d:service></d:root>)",
       "AVTransport", "http://192.168.1.5:49152/c"},
      {"no controlURL", "<root><service><serviceType>" + av1 + "</serviceType></service></root>", "AVTransport",
       "service AVTransport not found"},
      {"version 2", "<root>" + service_xml("urn:schemas-upnp-org:service:AVTransport:2", "/c2") + "</root>",
       "AVTransport", "http://192.168.1.5:49152/c2"},
      {"wrong case", "<root>" + service_xml("urn:schemas-upnp-org:service:avtransport:1", "/c") + "</root>",
       "AVTransport", "service AVTransport not found"},
      {"first matching service",
       "<root>" + service_xml("urn:schemas-upnp-org:service:RenderingControl:1", "/rc") +
           service_xml(av1.c_str(), "/av") + service_xml(av1.c_str(), "/av-second") + "</root>",
       "AVTransport", "http://192.168.1.5:49152/av"},
      {"same host, other port", "<root>" + service_xml(av1.c_str(), "http://192.168.1.5:8080/c") + "</root>",
       "AVTransport", "http://192.168.1.5:8080/c"},
      {"absolute URL to another host", "<root>" + service_xml(av1.c_str(), "http://10.9.9.9:6600/api/x") + "</root>",
       "AVTransport", "control URL http://10.9.9.9:6600/api/x is not on the renderer's host 192.168.1.5"},
      {"network-path reference to another host", "<root>" + service_xml(av1.c_str(), "//127.0.0.1/x") + "</root>",
       "AVTransport", "control URL http://127.0.0.1/x is not on the renderer's host 192.168.1.5"},
      {"no RenderingControl", "<root>" + service_xml(av1.c_str(), "/c") + "</root>", "RenderingControl",
       "service RenderingControl not found"},
  };
  for (const DescriptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto services = parse_device_description(c.xml);
    // A description without a usable service still parses; its absence shows up only in the lookup
    // that follows.
    ASSERT_TRUE(services.ok()) << services.error();
    // The lookup and the URL resolution work on the description alone, so no HTTP client is needed
    // here.
    DlnaDescription d{.location = "http://192.168.1.5:49152/description.xml",
                      .base = boost::urls::url("http://192.168.1.5:49152/description.xml"),
                      .services = *services,
                      .client = nullptr};
    const DlnaService* s = find_service(d, c.service);
    // A failed lookup is a null pointer without a message. The text is put together here so that
    // the table can hold every outcome as one string.
    if (!s) {
      EXPECT_EQ("service " + std::string(c.service) + " not found", c.expected);
      continue;
    }
    auto url = control_url_for(d, *s);
    EXPECT_EQ(url.ok() ? *url : url.error().text(), c.expected);
  }
}

// The HTML page fails because its br element is never closed, which XML does not permit. An empty
// body is an error too, not a description without services.
TEST(DeviceDescription, RefusesWhatIsNotXml) {
  for (const char* text : {"<html><body>404<br></body>", "", "not xml at all <"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_device_description(text).ok());
  }
}

TEST(PositionReply, ReadsRelTimeAndTrackDurationIgnoringCase) {
  struct Case {
    const char* reply;
    // The two optionals differ in weight: without a position the whole read fails, without a
    // duration only that field stays empty.
    std::optional<double> position;  // nullopt: "no RelTime in position info"
    std::optional<double> duration;
  };
  // Element names match whatever their case or prefix, and spaces around the time are dropped. A
  // RelTime that is present but is no finite time counts the same as a missing one, and so does a
  // reply that is not XML.
  const Case cases[] = {
      {"<s:Envelope xmlns:s=\"x\"><s:Body><u:GetPositionInfoResponse xmlns:u=\"y\"><Track>1</Track>"
       "<TrackDuration>0:01:06</TrackDuration><RelTime>0:01:05</RelTime></u:GetPositionInfoResponse></s:Body>"
       "</s:Envelope>",
       65.0, 66.0},
      {"<r><u:reltime xmlns:u=\"y\"> 0:00:10 </u:reltime></r>", 10.0, std::nullopt},
      {"<r><RelTime>0:00:03</RelTime><TrackDuration>NOT_IMPLEMENTED</TrackDuration></r>", 3.0, std::nullopt},
      {"<r><RelTime>NOT_IMPLEMENTED</RelTime></r>", std::nullopt, std::nullopt},
      {"<r><RelTime></RelTime></r>", std::nullopt, std::nullopt},
      {"<r><RelTime>0:00:inf</RelTime></r>", std::nullopt, std::nullopt},
      {"<r><TrackDuration>0:01:00</TrackDuration></r>", std::nullopt, std::nullopt},
      {"not xml", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = read_position_info(c.reply);
    ASSERT_EQ(got.ok(), c.position.has_value()) << (got.ok() ? "" : got.error().text());
    if (!got.ok()) {
      EXPECT_EQ(got.error().text(), "no RelTime in position info");
      continue;
    }
    EXPECT_EQ(got->position_secs, *c.position);
    EXPECT_EQ(got->duration_secs, c.duration);
  }
}

TEST(TransportReply, ReadsTheStateInsideTheResponseElement) {
  // The state counts only inside the response element: in the fourth case it stands beside an
  // empty one and is ignored. The response element's name must match in case, while the state
  // element's name need not and may also be TransportState. The value is trimmed and put in upper
  // case, so " paused_playback " reads as "PAUSED_PLAYBACK", and an empty element gives nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"<u:GetTransportInfoResponse xmlns:u=\"y\"><CurrentTransportState>PLAYING</CurrentTransportState>"
       "</u:GetTransportInfoResponse>",
       "PLAYING"},
      {"<GetTransportInfoResponse><currenttransportstate> paused_playback </currenttransportstate>"
       "</GetTransportInfoResponse>",
       "PAUSED_PLAYBACK"},
      {"<GetTransportInfoResponse><TransportState>STOPPED</TransportState></GetTransportInfoResponse>", "STOPPED"},
      {"<r><CurrentTransportState>PLAYING</CurrentTransportState><GetTransportInfoResponse/></r>", std::nullopt},
      {"<getTransportInfoResponse><CurrentTransportState>PLAYING</CurrentTransportState>"
       "</getTransportInfoResponse>",
       std::nullopt},
      {"<GetTransportInfoResponse><CurrentTransportState/></GetTransportInfoResponse>", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& [reply, state] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(read_transport_state(reply), state);
  }
}

}  // namespace
}  // namespace vm
