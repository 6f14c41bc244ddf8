// The JSON form of a movie, shared by the desktop commands and the LAN routes.
#include "library/catalog.h"

namespace vm {

namespace {

void write_progress(json::Writer& w, const PlaybackProgress& p) {
  w.begin_object();
  w.member("episode", p.episode).member("positionSecs", p.position_secs).member("updatedAt", p.updated_at);
  w.end_object();
}

// An upper estimate of a movie's JSON length, so that a long list is written without
// regrowing its buffer.
size_t movie_json_estimate(const Movie& m) {
  constexpr size_t kFixed = 420;       // member names, numbers and nulls
  constexpr size_t kPerProgress = 80;  // {"episode":…,"positionSecs":…,"updatedAt":…}
  auto len = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  const size_t text = len(m.title) + m.relative_path.size() + m.path.size() + len(m.cover) +
                      2 * len(m.children_json) + len(m.container) + len(m.video_codec) + len(m.audio_codec) +
                      len(m.playability);
  return kFixed + text + text / 8 + m.progress.size() * kPerProgress;
}

}  // namespace

void write_movie(json::Writer& w, const Movie& m) {
  w.begin_object();
  w.member("id", m.id)
      .member("title", m.title)
      .member("relativePath", m.relative_path)
      .member("placeId", m.place_id)
      .member("path", m.path)
      .member("duration", m.duration)
      .member("cover", m.cover)
      .member("childrenJson", m.children_json)
      .member("addedAt", m.added_at)
      .member("container", m.container)
      .member("videoCodec", m.video_codec)
      .member("audioCodec", m.audio_codec)
      .member("width", m.width)
      .member("height", m.height)
      .member("playability", m.playability);
  w.key("progress").begin_array();
  for (const auto& p : m.progress) write_progress(w, p);
  w.end_array();
  w.end_object();
}

std::string serialize_movie(const Movie& m) {
  json::Writer w(512);
  write_movie(w, m);
  return w.take();
}

std::string serialize_movies(std::span<const Movie> movies) {
  size_t estimate = 2;
  for (const auto& m : movies) estimate += movie_json_estimate(m);
  json::Writer w(estimate);
  w.begin_array();
  for (const auto& m : movies) write_movie(w, m);
  w.end_array();
  return w.take();
}

}  // namespace vm
