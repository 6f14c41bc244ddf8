// A large catalog of plausible movies, for the list benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "core/text.h"
#include "global_state/db.h"

namespace vm::bench {

// `count` movies in `place_id`, in one transaction.
inline bool fill_movies(db::Connection& conn, int64_t place_id, int count) {
  if (!conn.exec("BEGIN")) return false;
  auto st = conn.prepare(
      "INSERT INTO movie (title, relative_path, place_id, duration, cover, added_at, container, video_codec, "
      "audio_codec, width, height, playability) VALUES (?1, ?2, ?3, 5400.5, ?4, 1700000000, 'matroska,webm', "
      "'h264', 'aac', 1920, 1080, 'remux')");
  if (!st) return false;
  for (int i = 1; i <= count; ++i) {
    const std::string n = to_text(i);
    st->bind(1, "Movie number " + n).bind(2, "/Movie number " + n + ".mkv").bind(3, place_id).bind(4, "/data/cover/" + n + ".jpg");
    if (!st->run() || !st->reset()) return false;
  }
  return conn.exec("COMMIT").ok();
}

}  // namespace vm::bench
