/*
 * Pins down the text side of SSDP discovery with fixed strings, opening no socket. The tests
 * follow the order of a discovery: the search datagram that goes out, the location read from a
 * reply, the check that this location belongs to the host that replied, and the friendly name in
 * the description found there. Most are tables whose rows carry an input and the expected result,
 * so a new edge case is one more row.
 */
#include "cast/ssdp.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(SsdpSearch, RequestIsTheExactDatagram) {
  // Spelled out byte for byte, including the missing space after "Host:" and "Man:" and the blank
  // line that ends the request.
  const std::string expected = std::string("M-SEARCH * HTTP/1.1\r\n") + "Host:239.255.255.250:1900\r\n" +
                               "Man:\"ssdp:discover\"\r\n" +
                               "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n" + "MX: 3\r\n\r\n";
  EXPECT_EQ(kSsdpSearchRequest, expected);
  // The five lines with their CRLFs are 21 + 27 + 21 + 49 + 9 = 127 bytes.
  EXPECT_EQ(kSsdpSearchRequest.size(), 127u);
}

struct ReplyCase {
  const char* what;
  std::string datagram;
  // nullopt means the datagram gives no location at all; an empty string means the header was
  // there with nothing after the colon. The comparison keeps the two apart.
  std::optional<std::string> location;
};

TEST(SsdpSearch, ReplyReaderTakesTheLocationOfA200Reply) {
  const std::string loc = "http://10.0.0.5:49152/description.xml";
  // The status must be the number 200, not the text: "+200" and "0200" pass, while "++200" and
  // "2000" fail. 65736 is 65536 + 200, so a parser that cut the value to 16 bits would take it for
  // 200. Header names match in any letter case but only as a whole, lines end with CRLF, and
  // reading stops at the blank line.
  const ReplyCase cases[] = {
      {"plain reply", "HTTP/1.1 200 OK\r\nLOCATION: " + loc + "\r\nST: x\r\n\r\n", loc},
      {"mixed case name", "HTTP/1.1 200 OK\r\nLoCaTiOn: " + loc + "\r\n\r\n", loc},
      {"lower case name", "HTTP/1.1 200 OK\r\nlocation:" + loc + "\r\n\r\n", loc},
      {"white space around name and value", "HTTP/1.1 200 OK\r\n  Location \t:   " + loc + " \t\r\n\r\n", loc},
      {"first location wins", "HTTP/1.1 200 OK\r\nLocation: " + loc + "\r\nLocation: http://other/\r\n\r\n", loc},
      {"no blank line at the end", "HTTP/1.1 200 OK\r\nLOCATION: " + loc, loc},
      {"status with a plus sign", "HTTP/1.1 +200 OK\r\nLOCATION: " + loc + "\r\n\r\n", loc},
      {"leading zero", "HTTP/1.1 0200 OK\r\nLOCATION: " + loc + "\r\n\r\n", loc},
      {"status without a reason", "HTTP/1.1 200\r\nLOCATION: " + loc + "\r\n\r\n", loc},
      {"lines without a colon are skipped", "HTTP/1.1 200 OK\r\nEXT\r\nLOCATION: " + loc + "\r\n\r\n", loc},
      {"an empty value is still the location", "HTTP/1.1 200 OK\r\nLOCATION:\r\n\r\n", ""},
      {"value keeps inner colons", "HTTP/1.1 200 OK\r\nLOCATION: http://[fe80::1]:80/d\r\n\r\n",
       "http://[fe80::1]:80/d"},
      {"headers after the blank line are the body", "HTTP/1.1 200 OK\r\nST: x\r\n\r\nLOCATION: " + loc + "\r\n",
       std::nullopt},
      {"404 reply", "HTTP/1.1 404 Not Found\r\nLOCATION: " + loc + "\r\n\r\n", std::nullopt},
      {"NOTIFY announcement",
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: " + loc + "\r\nNTS: ssdp:alive\r\n\r\n",
       std::nullopt},
      {"bare line feeds", "HTTP/1.1 200 OK\nLOCATION: " + loc + "\n\n", std::nullopt},
      {"two spaces before the status", "HTTP/1.1  200 OK\r\nLOCATION: " + loc + "\r\n\r\n", std::nullopt},
      {"status 2000", "HTTP/1.1 2000 OK\r\nLOCATION: " + loc + "\r\n\r\n", std::nullopt},
      {"two plus signs", "HTTP/1.1 ++200 OK\r\nLOCATION: " + loc + "\r\n\r\n", std::nullopt},
      {"status beyond 16 bits", "HTTP/1.1 65736 OK\r\nLOCATION: " + loc + "\r\n\r\n", std::nullopt},
      {"no location header", "HTTP/1.1 200 OK\r\nST: x\r\nUSN: y\r\n\r\n", std::nullopt},
      {"a header that only contains location", "HTTP/1.1 200 OK\r\nX-LOCATION: " + loc + "\r\n\r\n", std::nullopt},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nLOCATION: http://a/\xff\r\n\r\n", std::nullopt},
      {"no space in the status line", "HTTP/1.1\r\nLOCATION: " + loc + "\r\n\r\n", std::nullopt},
      {"empty datagram", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_reply_location(c.datagram), c.location) << c.what;
}

struct NameCase {
  const char* what;
  std::string body;
  // "DLNA device" is the fallback when no name can be read, so a row expecting it covers a failed
  // lookup.
  std::string name;
};

TEST(SsdpSearch, FriendlyNameOfADescription) {
  // Wraps a fragment in a namespaced root and device, so a row holds just the part that varies.
  // Rows about other roots or broken markup pass their whole body instead.
  auto desc = [](const std::string& inner) {
    return R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>)" + inner +
           "</device></root>";
  };
  // The element's first child decides: text or CDATA is the name, while no child or a child
  // element gives the fallback. Trimming comes after that choice, so three blanks count as text
  // and end as an empty name, not as "DLNA device". Elements match by local name in any letter
  // case, and the first in document order wins even when it sits in a nested device.
  const NameCase cases[] = {
      {"plain", desc("<friendlyName>Den</friendlyName>"), "Den"},
      {"trimmed", desc("<friendlyName>  Living Room \n\t</friendlyName>"), "Living Room"},
      {"blank stays blank", desc("<friendlyName>   </friendlyName>"), ""},
      {"empty element", desc("<friendlyName></friendlyName>"), "DLNA device"},
      {"self-closed element", desc("<friendlyName/>"), "DLNA device"},
      {"first child is an element", desc("<friendlyName><b>x</b></friendlyName>"), "DLNA device"},
      {"prefixed", R"(<r:root xmlns:r="urn:x"><r:friendlyName>TV</r:friendlyName></r:root>)", "TV"},
      {"other letter case", desc("<FRIENDLYNAME>Upper</FRIENDLYNAME>"), "Upper"},
      {"first in document order", desc("<deviceList><device><friendlyName>Inner</friendlyName></device>"
                                       "</deviceList><friendlyName>Outer</friendlyName>"),
       "Inner"},
      {"not taken from a longer name", desc("<friendlyNameX>No</friendlyNameX>"), "DLNA device"},
      {"escapes decoded", desc("<friendlyName>Tom &amp; Jerry &lt;3</friendlyName>"), "Tom & Jerry <3"},
      {"CDATA is text", desc("<friendlyName><![CDATA[<Den>]]></friendlyName>"), "<Den>"},
      {"no such element", desc("<modelName>Box</modelName>"), "DLNA device"},
      {"not XML", "this is not a description", "DLNA device"},
      {"HTML that is not well-formed", "<html><body><h1>404 Not Found</h1><p>friendlyName</body>", "DLNA device"},
      {"a 404 page in XML still names the renderer",
       "<?xml version=\"1.0\"?><error><code>404</code><friendlyName>Kitchen</friendlyName></error>", "Kitchen"},
      {"empty body", "", "DLNA device"},
      {"non-ASCII name", desc("<friendlyName>Wohnzimmer \xc3\xa4</friendlyName>"), "Wohnzimmer \xc3\xa4"},
  };
  for (const auto& c : cases) EXPECT_EQ(description_friendly_name(c.body), c.name) << c.what;
}

// A LAN host must not aim the description fetch at another machine, this one or
// its loopback: the LOCATION names the host the reply came from.
TEST(SsdpSearch, LocationMustNameTheReplysSource) {
  const auto source = boost::asio::ip::make_address_v4("10.0.0.9");
  const std::vector<boost::asio::ip::address> own = {boost::asio::ip::make_address("10.0.0.5"),
                                                     boost::asio::ip::make_address("fe80::1")};
  struct Case {
    const char* location;
    bool followed;
  };
  const Case cases[] = {
      {"http://10.0.0.9:49152/desc.xml", true},
      {"http://10.0.0.9/desc.xml", true},
      {"http://10.0.0.8:49152/desc.xml", false},
      {"http://127.0.0.1:49152/desc.xml", false},
      {"http://127.0.0.2/desc.xml", false},
      {"http://localhost:49152/desc.xml", false},
      {"http://0.0.0.0:49152/desc.xml", false},
      {"http://10.0.0.5:6600/api/movies", false},
      {"http://[::1]:49152/desc.xml", false},
      {"http://renderer.local/desc.xml", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(location_fits_source(c.location, source, own), c.followed) << c.location;
  // The reply's own address is refused when it is loopback or this computer's.
  EXPECT_FALSE(location_fits_source("http://127.0.0.1/d.xml", boost::asio::ip::make_address_v4("127.0.0.1"), own));
  // Here location and source agree, so only the list of own addresses can refuse it. The check
  // above does the same for loopback, which is not in that list.
  EXPECT_FALSE(location_fits_source("http://10.0.0.5/d.xml", boost::asio::ip::make_address_v4("10.0.0.5"), own));
}

}  // namespace
}  // namespace vm
