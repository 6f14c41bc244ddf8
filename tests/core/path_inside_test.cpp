/*
 * Checks path_inside against one table of root and target pairs, asking each question twice, as
 * string views and as std::filesystem::path, so both argument types must give the same answer.
 */
#include "core/path_inside.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(PathInside, ComponentByComponent) {
  // Whole components decide: /a/films2 begins with the characters of /a/films but is outside it. A
  // root is inside itself.
  struct Case {
    std::string_view root, target;
    bool inside;
  } cases[] = {
      {"/a/films", "/a/films", true},
      {"/a/films", "/a/films/x.mkv", true},
      {"/a/films", "/a/films/sub/x.mkv", true},
      {"/a/films", "/a/films2", false},
      {"/a/films", "/a/films2/x.mkv", false},
      {"/a/films", "/a/film", false},
      {"/a/films", "/a", false},
      {"/a/films", "/b/films/x.mkv", false},
      {"/", "/", true},
      {"/", "/x", true},
      {"Shows", "Shows/x.mkv", true},
      {"Shows", "Shows", true},
      {"Shows", "Showsx", false},
      {"Shows", "x/Shows", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_inside(c.root, c.target), c.inside) << c.root << " " << c.target;
    EXPECT_EQ(path_inside(std::filesystem::path(c.root), std::filesystem::path(c.target)), c.inside)
        << c.root << " " << c.target;
  }
}

}  // namespace
}  // namespace vm
