// The media status records of a MEDIA_STATUS reply, as read from its JSON, and their
// conversion into typed entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "castv2/error.h"
#include "castv2/json_record.h"

namespace vm::castv2 {

// --- Records as read ---

struct ImageRecord {
  std::string url;
  std::optional<uint32_t> width, height;
};

// Flat superset of the five typed metadata structs below: whichever type was sent, its fields land
// here, and metadata_type 0 to 4 decides which struct they become. Adding a field to a typed
// struct needs a matching source field here.
struct MetadataRecord {
  uint32_t metadata_type = 0;
  std::optional<std::string> title, series_title, album_name, subtitle, album_artist, artist, composer;
  std::vector<ImageRecord> images;
  std::optional<std::string> release_date, original_air_date, creation_date_time, studio, location;
  // Each coordinate can be absent by itself here, while Position holds both or does not exist. The
  // same holds for width and height against Dimensions.
  std::optional<double> latitude, longitude;
  std::optional<uint32_t> season, episode, track_number, disc_number, width, height;
};

// The stream type is still plain text at this stage, so reading does not depend on which names
// StreamType knows.
struct MediaRecord {
  std::string content_id;
  std::string stream_type;  // "" when absent
  std::string content_type;
  std::optional<MetadataRecord> metadata;
  std::optional<float> duration;
};

// A reduced status nested inside the main one. Its session id is optional, unlike the one in
// MediaStatusRecord, so code must not assume that it is there.
struct ExtendedStatusRecord {
  std::string player_state;
  std::optional<int32_t> media_session_id;
  std::optional<MediaRecord> media;
};

// The eleven members match the element count quoted in the reader's error text below. A change to
// the member list has to keep the two in step.
struct MediaStatusRecord {
  int32_t media_session_id = 0;
  std::optional<MediaRecord> media;
  float playback_rate = 0;
  std::string player_state;
  // Sixteen bits wide, so 65535 is the largest id that fits; a value such as 70000 has no
  // representation here.
  std::optional<uint16_t> current_item_id, loading_item_id, preloaded_item_id;
  std::optional<std::string> idle_reason;
  std::optional<ExtendedStatusRecord> extended_status;
  std::optional<float> current_time;
  uint32_t supported_media_commands = 0;
};

// Fails with Json ("missing field `supportedMediaCommands`", "invalid value: integer
// `70000`, expected u16", "invalid length 2, expected struct Status with 11 elements").
CastResult<MediaStatusRecord> read_media_status(const JsonAt& at);

// --- Typed entries ---

enum class PlayerState { Idle, Playing, Buffering, Paused };
enum class IdleReason { Cancelled, Interrupted, Finished, Error };
// With a single enumerator, the conversion has just one state to map to, and other texts end in
// the extended player state error.
enum class ExtendedPlayerState { Loading };
enum class StreamType { None, Buffered, Live };

// The members have no initialisers, so a plain `Dimensions d;` leaves them indeterminate. Build it
// with braces and both values.
struct Dimensions {
  uint32_t width, height;
  bool operator==(const Dimensions&) const = default;
};
// Equality compares the doubles exactly, without tolerance, and a NaN coordinate makes a position
// unequal even to itself.
struct Position {
  double latitude, longitude;
  bool operator==(const Position&) const = default;
};

// Dimensions exist as a pair or not at all, so an image with a width but no height cannot be
// expressed in this form.
struct Image {
  std::string url;
  std::optional<Dimensions> dimensions;
  bool operator==(const Image&) const = default;
};

// An absent text and an empty one stay distinct: nullopt does not compare equal to "". Image order
// counts in the comparison as well.
struct GenericMetadata {
  std::optional<std::string> title, subtitle;
  std::vector<Image> images;
  std::optional<std::string> release_date;
  bool operator==(const GenericMetadata&) const = default;
};
struct MovieMetadata {
  std::optional<std::string> title, subtitle, studio;
  std::vector<Image> images;
  std::optional<std::string> release_date;
  bool operator==(const MovieMetadata&) const = default;
};
struct TvShowMetadata {
  std::optional<std::string> series_title, subtitle;
  std::optional<uint32_t> season, episode;
  std::vector<Image> images;
  std::optional<std::string> original_air_date;
  bool operator==(const TvShowMetadata&) const = default;
};
struct MusicTrackMetadata {
  std::optional<std::string> album_name, title, album_artist, artist, composer;
  std::optional<uint32_t> track_number, disc_number;
  std::vector<Image> images;
  std::optional<std::string> release_date;
  bool operator==(const MusicTrackMetadata&) const = default;
};
// The one metadata kind without an image list; its dimensions describe the item itself and come
// without a url.
struct PhotoMetadata {
  std::optional<std::string> title, artist, location;
  std::optional<Position> position;
  std::optional<Dimensions> dimensions;
  std::optional<std::string> creation_date_time;
  bool operator==(const PhotoMetadata&) const = default;
};
using MetadataKind = std::variant<GenericMetadata, MovieMetadata, TvShowMetadata, MusicTrackMetadata, PhotoMetadata>;

// The metadata is optional around the variant, so "no metadata" differs from a GenericMetadata
// whose fields are all unset. Test the optional before visiting the variant.
struct Media {
  std::string content_id;
  StreamType stream_type = StreamType::None;
  std::string content_type;
  std::optional<MetadataKind> metadata;
  std::optional<float> duration;
  bool operator==(const Media&) const = default;
};

struct ExtendedStatus {
  ExtendedPlayerState player_state = ExtendedPlayerState::Loading;
  std::optional<int32_t> media_session_id;
  std::optional<Media> media;
  bool operator==(const ExtendedStatus&) const = default;
};

// Mirrors MediaStatusRecord field by field, with texts replaced by enums and the nested records by
// their typed forms. A field added to one needs its counterpart in the other and a step in the
// conversion.
struct MediaStatusEntry {
  int32_t media_session_id = 0;
  std::optional<Media> media;
  float playback_rate = 0;
  PlayerState player_state = PlayerState::Idle;
  std::optional<uint16_t> current_item_id, loading_item_id, preloaded_item_id;
  std::optional<IdleReason> idle_reason;
  std::optional<ExtendedStatus> extended_status;
  std::optional<float> current_time;
  uint32_t supported_media_commands = 0;
  bool operator==(const MediaStatusEntry&) const = default;
};

// Fails with Internal "Unknown player state {}", "Unknown idle reason {}", "Unknown
// extended player state {}", or Parsing "Bad metadataType {}".
CastResult<MediaStatusEntry> convert_media_status(const MediaStatusRecord& record);
// Fails with Parsing "Bad metadataType {}" for a type other than 0..4.
CastResult<Media> convert_media(const MediaRecord& record);

}  // namespace vm::castv2
