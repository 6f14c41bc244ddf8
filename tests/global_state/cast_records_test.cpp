/*
 * Compares the cast records with exact expected text: the kind name, message, HTTP status and two
 * JSON forms of CastError, then the JSON of CastState and CastDevice and the protocol names. Whole
 * strings are compared, so key order, number format and escaping all count as part of the format.
 * The values are built in place, with no device or server involved.
 */
#include "global_state/cast_records.h"

#include <string>

#include <gtest/gtest.h>

namespace vm {
namespace {

// One error with its expected forms. json puts kind first, json_sorted puts the same members in
// alphabetical order. They differ where a key sorts before kind: episode moves to the front for
// episodeNotFound, while unsupported reads the same both ways because message sorts after kind.
struct ErrorCase {
  CastError error;
  const char* kind;
  const char* text;
  int status;
  const char* json;
  const char* json_sorted;
};

TEST(CastError, TextsStatusesAndBothJsonForms) {
  // Quotes and newlines stay raw in text() and are escaped in the JSON only, as the unsupported
  // and protocol rows show. Movie ids are written as numbers, sign included.
  const ErrorCase cases[] = {
      {CastError::device_not_found("dlna:http://10.0.0.7/d.xml"), "deviceNotFound",
       "device not found: dlna:http://10.0.0.7/d.xml", 404, R"({"kind":"deviceNotFound","id":"dlna:http://10.0.0.7/d.xml"})",
       R"({"id":"dlna:http://10.0.0.7/d.xml","kind":"deviceNotFound"})"},
      {CastError::server_not_running(), "serverNotRunning", "LAN server not running", 503,
       R"({"kind":"serverNotRunning"})", R"({"kind":"serverNotRunning"})"},
      {CastError::movie_not_found(-12), "movieNotFound", "movie not found: -12", 404,
       R"({"kind":"movieNotFound","id":-12})", R"({"id":-12,"kind":"movieNotFound"})"},
      {CastError::episode_not_found(7, 3), "episodeNotFound", "episode 3 not found for movie 7", 404,
       R"({"kind":"episodeNotFound","movieId":7,"episode":3})", R"({"episode":3,"kind":"episodeNotFound","movieId":7})"},
      {CastError::unsupported("no \"seek\""), "unsupported", "unsupported: no \"seek\"", 400,
       R"({"kind":"unsupported","message":"no \"seek\""})", R"({"kind":"unsupported","message":"no \"seek\""})"},
      {CastError::pairing_required("10.0.0.9"), "pairingRequired", "10.0.0.9 requires AirPlay pairing", 409,
       R"({"kind":"pairingRequired","device":"10.0.0.9"})", R"({"device":"10.0.0.9","kind":"pairingRequired"})"},
      {CastError::busy(), "busy", "transcode queue is full", 503, R"({"kind":"busy"})", R"({"kind":"busy"})"},
      {CastError::timeout(), "timeout", "transcode timed out", 504, R"({"kind":"timeout"})", R"({"kind":"timeout"})"},
      {CastError::not_streamable(), "notStreamable", "movie cannot be streamed to this device", 400,
       R"({"kind":"notStreamable"})", R"({"kind":"notStreamable"})"},
      {CastError::protocol("bad address: x\ny"), "protocol", "bad address: x\ny", 502,
       R"({"kind":"protocol","message":"bad address: x\ny"})", R"({"kind":"protocol","message":"bad address: x\ny"})"},
  };
  for (const auto& c : cases) {
    // Compares characters; EXPECT_EQ on two C strings would compare addresses.
    EXPECT_STREQ(c.error.kind_name(), c.kind);
    EXPECT_EQ(c.error.text(), c.text) << c.kind;
    EXPECT_EQ(c.error.http_status(), c.status) << c.kind;
    EXPECT_EQ(c.error.json(), c.json) << c.kind;
    EXPECT_EQ(c.error.json_sorted(), c.json_sorted) << c.kind;
  }
}

TEST(CastState, JsonOfFreshAndLoadedStates) {
  // Unset fields are written as null, not left out. Whole doubles keep their decimal part, 0.0 and
  // not 0.
  EXPECT_EQ(cast_state_json(CastState{}),
            R"({"deviceId":null,"deviceName":null,"movieId":null,"episode":0,"title":null,"playing":false,)"
            R"("positionSecs":0.0,"volume":1.0,"mode":null})");
  // Each field differs from its default, so a value that was not carried over shows up in the
  // text.
  CastState s{.device_id = "chromecast:10.0.0.8:8009",
              .device_name = "Kitchen",
              .movie_id = 9,
              .episode = 2,
              .title = "Caf\xc3\xa9",
              .playing = true,
              .position_secs = 3600.25,
              .volume = 0.0,
              .mode = "direct"};
  EXPECT_EQ(cast_state_json(s),
            R"({"deviceId":"chromecast:10.0.0.8:8009","deviceName":"Kitchen","movieId":9,"episode":2,)"
            "\"title\":\"Caf\xc3\xa9\","
            R"("playing":true,"positionSecs":3600.25,"volume":0.0,"mode":"direct"})");
}

TEST(CastDevice, JsonFormAndProtocolNames) {
  struct Case {
    CastProtocol protocol;
    const char* name;
  };
  for (const auto& c : {Case{CastProtocol::Dlna, "dlna"}, Case{CastProtocol::Chromecast, "chromecast"},
                        Case{CastProtocol::Airplay, "airplay"}})
    EXPECT_STREQ(cast_protocol_name(c.protocol), c.name);
  // Only volume is false, so mixing it up with pause or seek changes the text.
  CastDevice d{.id = "airplay:10.0.0.5:7000",
               .name = "Bedroom",
               .protocol = CastProtocol::Airplay,
               .address = "10.0.0.5:7000",
               .capabilities = {.pause = true, .seek = true, .volume = false},
               .online = true};
  // The protocol goes out as its lower-case name, and capabilities that are false are still
  // listed.
  EXPECT_EQ(cast_device_json(d),
            R"({"id":"airplay:10.0.0.5:7000","name":"Bedroom","protocol":"airplay","address":"10.0.0.5:7000",)"
            R"("capabilities":{"pause":true,"seek":true,"volume":false},"online":true})");
}

}  // namespace
}  // namespace vm
