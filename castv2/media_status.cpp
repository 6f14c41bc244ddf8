/*
 * Turns one element of a MEDIA_STATUS list into a typed entry in two stages. The readers check
 * shape, meaning required members, types and number widths, and fill records that still hold the
 * device's texts and numbers. The converters then map those onto enums and metadata kinds,
 * refusing most values they do not know. Readers and converters nest the same way, from status to
 * media to metadata, and the first failure is passed straight up, so a caller gets a complete
 * entry or an error.
 */
#include "castv2/media_status.h"

#include "core/text.h"

namespace vm::castv2 {

namespace {

CastResult<ImageRecord> read_image(const JsonAt& at) {
  VM_TRY(auto r, RecordReader::open(at, "Image", {"url", "width", "height"}));
  ImageRecord i;
  VM_TRY(i.url, r.required(0, read_string));
  // Width and height are read independently, so an image with just one of them still passes here;
  // convert_images does the pairing.
  VM_TRY(i.width, r.optional(1, read_u32));
  VM_TRY(i.height, r.optional(2, read_u32));
  return i;
}

// One flat record serves all metadata kinds, and the number in metadataType is not judged until
// convert_metadata. Just metadataType and images are required, so even a photo, whose conversion
// ignores images, fails without that list.
CastResult<MetadataRecord> read_metadata(const JsonAt& at) {
  VM_TRY(auto r, RecordReader::open(at, "Metadata",
                                    {"metadataType", "title", "seriesTitle", "albumName", "subtitle", "albumArtist",
                                     "artist", "composer", "images", "releaseDate", "originalAirDate",
                                     "creationDateTime", "studio", "location", "latitude", "longitude", "season",
                                     "episode", "trackNumber", "discNumber", "width", "height"}));
  // The numbers below are positions in the name list above, which is also the order of the array
  // form. A name inserted in the middle shifts the later ones: images is 8 and height is 21, and
  // each call must follow.
  MetadataRecord m;
  VM_TRY(m.metadata_type, r.required(0, read_u32));
  VM_TRY(m.title, r.optional(1, read_string));
  VM_TRY(m.series_title, r.optional(2, read_string));
  VM_TRY(m.album_name, r.optional(3, read_string));
  VM_TRY(m.subtitle, r.optional(4, read_string));
  VM_TRY(m.album_artist, r.optional(5, read_string));
  VM_TRY(m.artist, r.optional(6, read_string));
  VM_TRY(m.composer, r.optional(7, read_string));
  // An empty list passes, but a missing or null one fails.
  VM_TRY(m.images, r.required(8, [](const JsonAt& list) { return read_list(list, read_image); }));
  VM_TRY(m.release_date, r.optional(9, read_string));
  VM_TRY(m.original_air_date, r.optional(10, read_string));
  VM_TRY(m.creation_date_time, r.optional(11, read_string));
  VM_TRY(m.studio, r.optional(12, read_string));
  VM_TRY(m.location, r.optional(13, read_string));
  VM_TRY(m.latitude, r.optional(14, read_f64));
  VM_TRY(m.longitude, r.optional(15, read_f64));
  VM_TRY(m.season, r.optional(16, read_u32));
  VM_TRY(m.episode, r.optional(17, read_u32));
  VM_TRY(m.track_number, r.optional(18, read_u32));
  VM_TRY(m.disc_number, r.optional(19, read_u32));
  VM_TRY(m.width, r.optional(20, read_u32));
  VM_TRY(m.height, r.optional(21, read_u32));
  return m;
}

CastResult<MediaRecord> read_media(const JsonAt& at) {
  VM_TRY(auto r, RecordReader::open(at, "Media", {"contentId", "streamType", "contentType", "metadata", "duration"}));
  MediaRecord m;
  VM_TRY(m.content_id, r.required(0, read_string));
  // A missing streamType is no error; its default ends as StreamType::None in convert_media.
  VM_TRY(m.stream_type, r.with_default(1, read_string, std::string()));
  VM_TRY(m.content_type, r.required(2, read_string));
  VM_TRY(m.metadata, r.optional(3, read_metadata));
  VM_TRY(m.duration, r.optional(4, read_f32));
  return m;
}

// The text of playerState is accepted as it comes; convert_media_status decides whether it is
// known.
CastResult<ExtendedStatusRecord> read_extended_status(const JsonAt& at) {
  VM_TRY(auto r, RecordReader::open(at, "ExtendedStatus", {"playerState", "mediaSessionId", "media"}));
  ExtendedStatusRecord e;
  VM_TRY(e.player_state, r.required(0, read_string));
  VM_TRY(e.media_session_id, r.optional(1, read_i32));
  VM_TRY(e.media, r.optional(2, read_media));
  return e;
}

// For unknown state and reason texts; an unknown metadataType is reported as Parsing instead.
Unexpected<CastClientError> internal(std::string text) { return cast_fail(CastErrorKind::Internal, std::move(text)); }

// A pair exists only when both of its members do.
template <class Pair, class A, class B>
std::optional<Pair> pair_of(const std::optional<A>& a, const std::optional<B>& b) {
  // A width of 1280 without a height gives no Dimensions at all: the lone value is dropped without
  // an error.
  if (a && b) return Pair{*a, *b};
  return std::nullopt;
}

std::vector<Image> convert_images(const std::vector<ImageRecord>& records) {
  std::vector<Image> out;
  out.reserve(records.size());
  for (const ImageRecord& r : records) out.push_back(Image{r.url, pair_of<Dimensions>(r.width, r.height)});
  return out;
}

// The type number picks which fields of the flat record are kept; the others are dropped silently.
// The structs are filled by position, so swapping neighbours of one type, such as title and
// subtitle, would still compile.
CastResult<MetadataKind> convert_metadata(const MetadataRecord& m) {
  switch (m.metadata_type) {
    case 0: return MetadataKind(GenericMetadata{m.title, m.subtitle, convert_images(m.images), m.release_date});
    case 1:
      return MetadataKind(MovieMetadata{m.title, m.subtitle, m.studio, convert_images(m.images), m.release_date});
    case 2:
      // The show's name comes from seriesTitle and its date from originalAirDate; title and
      // releaseDate are not carried over for this kind.
      return MetadataKind(TvShowMetadata{m.series_title, m.subtitle, m.season, m.episode, convert_images(m.images),
                                         m.original_air_date});
    case 3:
      return MetadataKind(MusicTrackMetadata{m.album_name, m.title, m.album_artist, m.artist, m.composer,
                                             m.track_number, m.disc_number, convert_images(m.images),
                                             m.release_date});
    case 4:
      return MetadataKind(PhotoMetadata{m.title, m.artist, m.location, pair_of<Position>(m.latitude, m.longitude),
                                        pair_of<Dimensions>(m.width, m.height), m.creation_date_time});
    default:
      // A type of 5 gives "Bad metadataType 5". The error travels up through convert_media and
      // fails the status that holds this metadata.
      return cast_fail(CastErrorKind::Parsing, "Bad metadataType " + to_text_u(m.metadata_type));
  }
}

}  // namespace

// Reads one list element and leaves the texts unjudged. The session id, playback rate, player
// state and supported commands are required; the other members may be absent or null.
CastResult<MediaStatusRecord> read_media_status(const JsonAt& at) {
  VM_TRY(auto r, RecordReader::open(at, "Status",
                                    {"mediaSessionId", "media", "playbackRate", "playerState", "currentItemId",
                                     "loadingItemId", "preloadedItemId", "idleReason", "extendedStatus",
                                     "currentTime", "supportedMediaCommands"}));
  MediaStatusRecord s;
  VM_TRY(s.media_session_id, r.required(0, read_i32));
  VM_TRY(s.media, r.optional(1, read_media));
  VM_TRY(s.playback_rate, r.required(2, read_f32));
  VM_TRY(s.player_state, r.required(3, read_string));
  // Item ids are held to 16 bits: 65535 is read, while 65536 fails the status.
  VM_TRY(s.current_item_id, r.optional(4, read_u16));
  VM_TRY(s.loading_item_id, r.optional(5, read_u16));
  VM_TRY(s.preloaded_item_id, r.optional(6, read_u16));
  VM_TRY(s.idle_reason, r.optional(7, read_string));
  VM_TRY(s.extended_status, r.optional(8, read_extended_status));
  VM_TRY(s.current_time, r.optional(9, read_f32));
  VM_TRY(s.supported_media_commands, r.required(10, read_u32));
  return s;
}

CastResult<Media> convert_media(const MediaRecord& record) {
  Media m;
  m.content_id = record.content_id;
  m.content_type = record.content_type;
  m.duration = record.duration;
  const std::string& st = record.stream_type;
  // Only the all-upper and all-lower spellings count, so "Buffered" becomes None. Unlike player
  // states, an unknown stream type is not an error.
  if (st == "BUFFERED" || st == "buffered")
    m.stream_type = StreamType::Buffered;
  else if (st == "LIVE" || st == "live")
    m.stream_type = StreamType::Live;
  else
    m.stream_type = StreamType::None;
  if (record.metadata) {
    VM_TRY(m.metadata, convert_metadata(*record.metadata));
  }
  return m;
}

// Media is converted first, so its error is the one reported when the player state is bad as well.
// State and reason texts are compared exactly, including case.
CastResult<MediaStatusEntry> convert_media_status(const MediaStatusRecord& record) {
  MediaStatusEntry e;
  if (record.media) {
    VM_TRY(e.media, convert_media(*record.media));
  }
  const std::string& ps = record.player_state;
  if (ps == "IDLE")
    e.player_state = PlayerState::Idle;
  else if (ps == "PLAYING")
    e.player_state = PlayerState::Playing;
  else if (ps == "BUFFERING")
    e.player_state = PlayerState::Buffering;
  else if (ps == "PAUSED")
    e.player_state = PlayerState::Paused;
  else
    return internal("Unknown player state " + ps);
  // An absent reason is fine, but a given one must be known. It is not checked against the player
  // state, so a PLAYING entry may carry one.
  if (record.idle_reason) {
    const std::string& ir = *record.idle_reason;
    if (ir == "CANCELLED")
      e.idle_reason = IdleReason::Cancelled;
    else if (ir == "INTERRUPTED")
      e.idle_reason = IdleReason::Interrupted;
    else if (ir == "FINISHED")
      e.idle_reason = IdleReason::Finished;
    else if (ir == "ERROR")
      e.idle_reason = IdleReason::Error;
    else
      return internal("Unknown idle reason " + ir);
  }
  if (record.extended_status) {
    const ExtendedStatusRecord& x = *record.extended_status;
    // LOADING is the one extended state accepted; another text fails the whole entry, even if its
    // main player state is valid.
    if (x.player_state != "LOADING") return internal("Unknown extended player state " + x.player_state);
    ExtendedStatus typed;
    typed.player_state = ExtendedPlayerState::Loading;
    if (x.media) {
      VM_TRY(typed.media, convert_media(*x.media));
    }
    // This session id is optional and stays apart from the entry's own, which is required; the two
    // are not compared.
    typed.media_session_id = x.media_session_id;
    e.extended_status = std::move(typed);
  }
  // The readers have already checked the widths of these numbers, so they are copied unchanged,
  // and the command value is passed on undecoded.
  e.media_session_id = record.media_session_id;
  e.playback_rate = record.playback_rate;
  e.current_item_id = record.current_item_id;
  e.loading_item_id = record.loading_item_id;
  e.preloaded_item_id = record.preloaded_item_id;
  e.current_time = record.current_time;
  e.supported_media_commands = record.supported_media_commands;
  return e;
}

}  // namespace vm::castv2
