/*
 * Runs JSON text through parsing, record reading and conversion, then compares the
 * MediaStatusEntry or the error that comes out. The text builders nest: with_metadata fills the
 * media object of with_media, which fills the `extra` of entry, so a case spells out just the part
 * it is about. The error kind tells what was wrong: Json for a missing, mistyped or out-of-range
 * member, Internal for an unknown state or idle reason, Parsing for an unknown metadataType. The
 * success tests then pin what optional, positional and kind-specific members turn into.
 */
#include "castv2/media_status.h"

#include <gtest/gtest.h>

#include "printers.h"

namespace vm::castv2 {
namespace {

// VM_TRY leaves with the first error, so a case sees the earliest stage that fails. The text `5`
// is valid JSON and parses, but is refused as a record before any conversion is tried.
CastResult<MediaStatusEntry> convert(const std::string& json) {
  VM_TRY(JsonDoc doc, parse_json_doc(json));
  VM_TRY(MediaStatusRecord record, read_media_status(JsonAt{doc, doc.value, ""}));
  return convert_media_status(record);
}

// An entry with the required members and `extra` appended.
std::string entry(const std::string& state, const std::string& extra = "") {
  // `extra` lands right after the last required member, so it must bring its own leading comma:
  // `,"currentItemId":-1` gives `...:15,"currentItemId":-1}`. It may also repeat a required
  // member, which is how the duplicate `playerState` case is made.
  return R"({"mediaSessionId":1,"playbackRate":1.5,"playerState":")" + state + R"(","supportedMediaCommands":15)" +
         extra + "}";
}
// `media` is raw JSON and need not be an object; the error table also passes an array to reach the
// positional form.
std::string with_media(const std::string& media) { return entry("PLAYING", R"(,"media":)" + media); }
std::string with_metadata(const std::string& metadata) {
  // The surrounding media object is complete, so an error can come only from the metadata put into
  // it.
  return with_media(R"({"contentId":"u","contentType":"video/mp4","metadata":)" + metadata + "}");
}

TEST(CastMediaStatus, ConversionErrorTable) {
  struct Case {
    std::string json;
    CastClientError error;
  };
  // The numbers sit just outside their types: 70000 is above the u16 maximum of 65535, and
  // 2147483648 is one more than the largest i32. An array is read as the positional form, where
  // the length is told instead of a missing name: `[1,1.0,"IDLE"]` has 3 of the 11 elements.
  // Metadata inside extendedStatus is held to the same kinds as metadata in the main media, hence
  // the nested metadataType 9.
  const Case cases[] = {
      {entry("playing"), {CastErrorKind::Internal, "Unknown player state playing"}},
      {entry(""), {CastErrorKind::Internal, "Unknown player state "}},
      {entry("IDLE", R"(,"idleReason":"DONE")"), {CastErrorKind::Internal, "Unknown idle reason DONE"}},
      {entry("PLAYING", R"(,"extendedStatus":{"playerState":"BUFFERING"})"),
       {CastErrorKind::Internal, "Unknown extended player state BUFFERING"}},
      {with_metadata(R"({"metadataType":5,"images":[]})"), {CastErrorKind::Parsing, "Bad metadataType 5"}},
      {entry("PLAYING", R"(,"extendedStatus":{"playerState":"LOADING","media":{"contentId":"u","contentType":"t","metadata":{"metadataType":9,"images":[]}}})"),
       {CastErrorKind::Parsing, "Bad metadataType 9"}},
      {R"({"mediaSessionId":1,"playbackRate":1,"playerState":"IDLE"})",
       {CastErrorKind::Json, "missing field `supportedMediaCommands`"}},
      {entry("PLAYING", R"(,"currentItemId":70000)"), {CastErrorKind::Json, "invalid value: integer `70000`, expected u16"}},
      {entry("PLAYING", R"(,"currentItemId":-1)"), {CastErrorKind::Json, "invalid value: integer `-1`, expected u16"}},
      {R"({"mediaSessionId":2147483648,"playbackRate":1,"playerState":"IDLE","supportedMediaCommands":1})",
       {CastErrorKind::Json, "invalid value: integer `2147483648`, expected i32"}},
      {entry("PLAYING", R"(,"currentTime":"12")"), {CastErrorKind::Json, "invalid type: string \"12\", expected f32"}},
      {with_metadata(R"({"metadataType":1})"), {CastErrorKind::Json, "missing field `images`"}},
      {with_media(R"({"contentId":"u"})"), {CastErrorKind::Json, "missing field `contentType`"}},
      {with_media(R"({"contentId":"u","contentType":"t","streamType":null})"),
       {CastErrorKind::Json, "invalid type: null, expected a string"}},
      {with_metadata(R"({"metadataType":0,"images":[{"width":3}]})"), {CastErrorKind::Json, "missing field `url`"}},
      {with_metadata(R"({"metadataType":0,"images":[["u",1]]})"),
       {CastErrorKind::Json, "invalid length 2, expected struct Image with 3 elements"}},
      {R"([1,1.0,"IDLE"])", {CastErrorKind::Json, "invalid length 3, expected struct Status with 11 elements"}},
      {entry("PLAYING", R"(,"media":["u","","t"])"),
       {CastErrorKind::Json, "invalid length 3, expected struct Media with 5 elements"}},
      {entry("PLAYING", R"(,"extendedStatus":[])"),
       {CastErrorKind::Json, "invalid length 0, expected struct ExtendedStatus with 3 elements"}},
      {with_metadata("[0]"), {CastErrorKind::Json, "invalid length 1, expected struct Metadata with 22 elements"}},
      {entry("PLAYING", R"(,"playerState":"IDLE")"), {CastErrorKind::Json, "duplicate field `playerState`"}},
      {"5", {CastErrorKind::Json, "invalid type: integer `5`, expected struct Status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = convert(c.json);
    ASSERT_FALSE(r.ok());
    // The whole error is compared, text included, so rewording a message in the reader breaks this
    // table.
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(CastMediaStatus, Conversions) {
  // An unknown member is skipped whatever it holds, and a null idleReason counts as absent. That
  // differs from a null streamType, which the error table expects to fail.
  auto playing = convert(entry("PLAYING", R"(,"currentTime":12.5,"unknown":{"x":1},"idleReason":null)"));
  ASSERT_TRUE(playing.ok()) << playing.error().text;
  EXPECT_EQ(playing->player_state, PlayerState::Playing);
  // 12.5 and 1.5 have exact binary forms, so comparing floats with == is reliable here.
  EXPECT_EQ(playing->current_time, 12.5f);
  EXPECT_EQ(playing->media, std::nullopt);
  EXPECT_EQ(playing->idle_reason, std::nullopt);
  EXPECT_EQ(playing->playback_rate, 1.5f);
  EXPECT_EQ(playing->supported_media_commands, 15u);

  struct StateCase {
    std::string json;
    PlayerState state;
    std::optional<IdleReason> reason;
  };
  // The first four cases cover the accepted idle reasons with IDLE; the last two show that other
  // states do without one.
  const StateCase states[] = {
      {entry("IDLE", R"(,"idleReason":"FINISHED")"), PlayerState::Idle, IdleReason::Finished},
      {entry("IDLE", R"(,"idleReason":"CANCELLED")"), PlayerState::Idle, IdleReason::Cancelled},
      {entry("IDLE", R"(,"idleReason":"INTERRUPTED")"), PlayerState::Idle, IdleReason::Interrupted},
      {entry("IDLE", R"(,"idleReason":"ERROR")"), PlayerState::Idle, IdleReason::Error},
      {entry("BUFFERING"), PlayerState::Buffering, std::nullopt},
      {entry("PAUSED"), PlayerState::Paused, std::nullopt},
  };
  for (const StateCase& s : states) {
    SCOPED_TRACE(s.json);
    auto r = convert(s.json);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->player_state, s.state);
    EXPECT_EQ(r->idle_reason, s.reason);
  }

  // The positional form, with item ids at the ends of their width.
  auto positional = convert(R"([-5,null,0.5,"PAUSED",0,65535,null,null,null,3,4294967295])");
  ASSERT_TRUE(positional.ok()) << positional.error().text;
  // The array has the full 11 elements. Its first is the session id, which may be negative; the
  // fifth and sixth are the current and loading item ids, 0 and 65535, the two ends of u16.
  EXPECT_EQ(positional->media_session_id, -5);
  EXPECT_EQ(positional->current_item_id, 0);
  EXPECT_EQ(positional->loading_item_id, 65535);
  EXPECT_EQ(positional->preloaded_item_id, std::nullopt);
  // The JSON has the integer 3 here, so a float member also takes a number written without a
  // fraction.
  EXPECT_EQ(positional->current_time, 3.0f);
  // 4294967295 is the largest u32; reading the commands through a signed 32-bit type would lose
  // it.
  EXPECT_EQ(positional->supported_media_commands, 4294967295u);

  auto extended = convert(entry(
      "BUFFERING", R"(,"extendedStatus":{"playerState":"LOADING","mediaSessionId":4,"media":{"contentId":"n","contentType":"t","streamType":"live"}})"));
  ASSERT_TRUE(extended.ok()) << extended.error().text;
  // The extended status has its own set of state names: LOADING is accepted here, while the error
  // table shows BUFFERING refused in this place although the outer entry may use it.
  ASSERT_TRUE(extended->extended_status);
  EXPECT_EQ(extended->extended_status->media_session_id, 4);
  ASSERT_TRUE(extended->extended_status->media);
  EXPECT_EQ(extended->extended_status->media->stream_type, StreamType::Live);
}

TEST(CastMediaStatus, StreamTypes) {
  struct Case {
    std::string member;
    StreamType type;
  };
  // Only the all-capital and all-lowercase spellings match. Mixed case such as `Buffered`, other
  // names and a missing member all give None, not an error as an unknown player state would.
  const Case cases[] = {
      {R"(,"streamType":"BUFFERED")", StreamType::Buffered}, {R"(,"streamType":"buffered")", StreamType::Buffered},
      {R"(,"streamType":"LIVE")", StreamType::Live},         {R"(,"streamType":"live")", StreamType::Live},
      {R"(,"streamType":"Buffered")", StreamType::None},     {R"(,"streamType":"NONE")", StreamType::None},
      {"", StreamType::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = convert(with_media(R"({"contentId":"u","contentType":"video/mp4","duration":90.5)" + c.member + "}"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_TRUE(r->media);
    EXPECT_EQ(r->media->stream_type, c.type);
    EXPECT_EQ(r->media->content_id, "u");
    EXPECT_EQ(r->media->duration, 90.5f);
  }
}

TEST(CastMediaStatus, MetadataKindsKeepTheirMembers) {
  // Every metadata kind gets this same object with all members present, so a kind that picked up a
  // member belonging to another would show a wrong value. The values are distinct for the same
  // reason: a swap of, say, season 2 and episode 5 is noticed.
  const std::string all =
      R"("title":"T","seriesTitle":"S","albumName":"A","subtitle":"Sub","albumArtist":"AA","artist":"Ar",)"
      R"("composer":"C","images":[{"url":"i1","width":10,"height":20},{"url":"i2","width":10}],)"
      R"("releaseDate":"R","originalAirDate":"O","creationDateTime":"CD","studio":"St","location":"L",)"
      R"("latitude":1.5,"longitude":-2.25,"season":2,"episode":5,"trackNumber":7,"discNumber":1,"width":640,"height":480)";
  // The second image has a width but no height, and so ends up without dimensions.
  const std::vector<Image> images = {{"i1", Dimensions{10, 20}}, {"i2", std::nullopt}};
  struct Case {
    int type;
    MetadataKind expected;
  };
  // The same input lands differently by kind: type 2 takes seriesTitle `S` and originalAirDate `O`
  // and drops title `T`, while type 4 drops the images and takes 640 by 480 as its own dimensions.
  const Case cases[] = {
      {0, GenericMetadata{"T", "Sub", images, "R"}},
      {1, MovieMetadata{"T", "Sub", "St", images, "R"}},
      {2, TvShowMetadata{"S", "Sub", 2u, 5u, images, "O"}},
      {3, MusicTrackMetadata{"A", "T", "AA", "Ar", "C", 7u, 1u, images, "R"}},
      {4, PhotoMetadata{"T", "Ar", "L", Position{1.5, -2.25}, Dimensions{640, 480}, "CD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = convert(with_metadata(R"({"metadataType":)" + std::to_string(c.type) + "," + all + "}"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Both optionals are checked before the double dereference below, which would be undefined on
    // an empty one.
    ASSERT_TRUE(r->media && r->media->metadata);
    EXPECT_EQ(*r->media->metadata, c.expected);
  }

  // A member foreign to the kind, here artist, is dropped without an error. Absent optional
  // members become nullopt, but images must be present even when empty.
  auto movie = convert(with_metadata(R"({"metadataType":1,"title":"T","studio":"St","artist":"X","images":[]})"));
  ASSERT_TRUE(movie.ok());
  EXPECT_EQ(*movie->media->metadata, MetadataKind(MovieMetadata{"T", std::nullopt, "St", {}, std::nullopt}));

  // Position and dimensions each need both halves. A latitude without a longitude, or a width
  // without a height, is dropped as a pair, and the conversion still succeeds.
  auto half_pairs = convert(with_metadata(R"({"metadataType":4,"latitude":1.0,"width":3,"images":[]})"));
  ASSERT_TRUE(half_pairs.ok());
  // std::get throws if the variant holds another kind, so this line also checks that type 4 made a
  // photo.
  const auto& photo = std::get<PhotoMetadata>(*half_pairs->media->metadata);
  EXPECT_EQ(photo.position, std::nullopt);
  EXPECT_EQ(photo.dimensions, std::nullopt);
}

}  // namespace
}  // namespace vm::castv2
