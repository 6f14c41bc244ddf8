// The cover backfill's catalog writers; the worker itself is tested with ffmpeg in
// tests/media/cover_backfill_test.cpp.
#include "library/cover_backfill.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"

namespace vm {
namespace {

using test::CatalogTest;
using test::query_text;

TEST_F(CatalogTest, CoverAndProbeStampWriters) {
  const int64_t other = movie(1, "/q.mkv", "q");
  // Each value_or fallback is the opposite of the expected bool, so an error result fails the
  // check instead of passing as the answer.
  EXPECT_EQ(set_movie_cover(c, other, "/data/cover/2.jpg").value_or(false), true);
  EXPECT_EQ(set_movie_cover(c, other + 100, "/data/cover/x.jpg").value_or(true), false) << "no such movie";
  EXPECT_EQ(query_text(c, "SELECT cover FROM movie WHERE id = " + std::to_string(other)), "/data/cover/2.jpg");
  // Writing the cover must leave probed_at null, which also makes the later not-NULL check prove
  // that stamp_probed_at set it.
  EXPECT_EQ(query_text(c, "SELECT probed_at FROM movie WHERE id = " + std::to_string(other)), "NULL");
  ASSERT_TRUE(stamp_probed_at(c, other).ok());
  EXPECT_NE(query_text(c, "SELECT probed_at FROM movie WHERE id = " + std::to_string(other)), "NULL");
}

}  // namespace
}  // namespace vm
