// The playability of one file of one title, with the cache of the title's first file
// in the catalog.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "global_state/db.h"
#include "media/probe.h"

namespace vm {

// "direct", "remux" or "transcode". Takes the catalog lock itself, at most twice and
// never while ffprobe runs; callers must not hold it. The first file (episode 0, or 1 of
// a series) answers its stored decision without probing, else is probed and stored;
// other episodes are probed on every call and nothing is stored. Fails with "movie {}
// not found", "episode {} not found for movie {}" (episode, movie id), the catalog's
// error, or the probe's.
Result<std::string> resolve_playability(const DbHandle& db, int64_t movie_id, int64_t episode);
// The same with a given ffprobe program.
Result<std::string> resolve_playability(const DbHandle& db, int64_t movie_id, int64_t episode,
                                        const std::string& ffprobe);

// How a stored probe treats the probe stamp (`probed_at`): the stamp marks a title the
// cover worker has handled, so the playability cache stores without it.
enum class ProbeStamp { Keep, Set };

// One UPDATE of the movie row: duration kept when the probe has none, the other probe
// columns and `playability` overwritten. An id without a row changes nothing. The
// caller holds the catalog lock.
Status store_probe_result(db::Connection& conn, int64_t movie_id, const ProbeInfo& info, ProbeStamp stamp);

}  // namespace vm
