/*
 * Answers how a movie's file can be played, from the value stored in its row or from a fresh
 * probe. The row is read under one catalog lock and a result is written under a second, so the row
 * may change or vanish while the probe runs. The returned text and the stored text both come from
 * classify_playability on the same ProbeInfo.
 */
#include "library/playability.h"

#include "core/text.h"
#include "library/catalog.h"
#include "media/tools.h"

namespace vm {

Result<std::string> resolve_playability(const DbHandle& db, int64_t movie_id, int64_t episode) {
  return resolve_playability(db, movie_id, episode, ffprobe_path());
}

Result<std::string> resolve_playability(const DbHandle& db, int64_t movie_id, int64_t episode,
                                        const std::string& ffprobe) {
  VM_TRY(std::optional<Movie> movie, with_catalog(db, [&](db::Connection& c) { return get_movie(c, movie_id); }));
  if (!movie) return fail("movie " + to_text(movie_id) + " not found");
  auto file = episode_file(*movie, episode);
  if (!file) return fail("episode " + to_text(episode) + " not found for movie " + to_text(movie_id));

  // With children_json set, episodes 0 and 1 both use the row's stored value; without it only 0
  // does, so episode 1 bypasses the cache.
  const bool first_file = episode == 0 || (episode == 1 && movie->children_json.has_value());
  if (first_file && movie->playability) return *movie->playability;

  // A failed probe returns here before anything is stored, so the next call probes again.
  VM_TRY(ProbeInfo info, probe_media(ffprobe, *file));
  if (first_file) {
    // Without the probe stamp: that marks titles the cover worker has handled, and a
    // title classified here first must still get its cover.
    VM_CHECK(with_catalog(db, [&](db::Connection& c) {
      return store_probe_result(c, movie_id, info, ProbeStamp::Keep);
    }));
  }
  return std::string(playability_text(classify_playability(info)));
}

Status store_probe_result(db::Connection& conn, int64_t movie_id, const ProbeInfo& info, ProbeStamp stamp) {
  static constexpr const char* kStore =
      "UPDATE movie SET duration = COALESCE(?2, duration), container = ?3, video_codec = ?4, audio_codec = ?5, "
      "width = ?6, height = ?7, playability = ?8 WHERE id = ?1";
  // Must number its parameters as kStore does, since both share the binds below.
  static constexpr const char* kStoreStamped =
      "UPDATE movie SET duration = COALESCE(?2, duration), container = ?3, video_codec = ?4, audio_codec = ?5, "
      "width = ?6, height = ?7, playability = ?8, probed_at = unixepoch() WHERE id = ?1";
  VM_TRY(db::Statement st, conn.prepare(stamp == ProbeStamp::Set ? kStoreStamped : kStore));
  st.bind(1, movie_id)
      .bind(2, info.duration)
      .bind(3, info.container)
      .bind(4, info.video_codec)
      .bind(5, info.audio_codec)
      .bind(6, info.width)
      .bind(7, info.height)
      .bind(8, playability_text(classify_playability(info)));
  return st.run();
}

}  // namespace vm
