#include "library/playability.h"

#include "core/text.h"
#include "library/catalog.h"
#include "media/probe.h"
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

  const bool first_file = episode == 0 || (episode == 1 && movie->children_json.has_value());
  if (first_file && movie->playability) return *movie->playability;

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

}  // namespace vm
