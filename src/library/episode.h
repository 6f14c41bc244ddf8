// Which episode a request for a title means, for the cast session and the progress rows.
#pragma once

#include <cstdint>

#include "library/catalog.h"

namespace vm {

// Episode 0 of a series is its first episode, 1; a single movie keeps 0, and any other
// number stands as given.
inline int64_t effective_episode(const Movie& movie, int64_t episode) {
  if (episode != 0) return episode;
  return movie.children_json ? 1 : 0;
}

}  // namespace vm
