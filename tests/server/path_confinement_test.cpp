/*
 * Checks that a path is resolved on disk first and accepted only if the result lies under one of
 * the given roots.
 */
#include "server/path_confinement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;

TEST(PathConfinement, ResolveUnderRoots) {
  // The expected values are resolved paths, so a link on the way to the temporary folder must be
  // resolved here too.
  const std::string base = fs::canonical(make_temp_dir("res")).string();
  write_file(base + "/films/a.mkv", "a");
  // "films2" begins with "films": comparing plain text prefixes would wrongly admit it.
  write_file(base + "/films2/a.mkv", "b");
  // The link lies inside the root, its target outside.
  fs::create_symlink(base + "/films2/a.mkv", base + "/films/b.mkv");
  const std::vector<fs::path> roots = {base + "/films"};
  struct Case {
    std::string target;
    std::optional<std::string> resolved;
  };
  // The explicit length 17 (12 + NUL + 4) keeps the text after the NUL; cut at the NUL, it would
  // name an existing file.
  const Case cases[] = {
      {base + "/films/a.mkv", base + "/films/a.mkv"},
      {base + "/films/./x/../a.mkv", std::nullopt},  // x does not exist
      {base + "/films/../films/a.mkv", base + "/films/a.mkv"},
      {base + "/films", base + "/films"},
      {base + "/films2/a.mkv", std::nullopt},
      {base + "/films/b.mkv", std::nullopt},
      {base + "/films/missing", std::nullopt},
      {base + "/films/a.mkv/x", std::nullopt},
      {base + std::string("/films/a.mkv\0.jpg", 17), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_under_roots(roots, c.target);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.resolved) << c.target;
  }
  EXPECT_FALSE(resolve_under_roots({}, base + "/films/a.mkv"));
}

}  // namespace
}  // namespace vm::test
