// The library file routes over a fixture tree: confinement (a sibling with the same
// prefix, links out of and between places, encoded dots, NUL), what is not a regular
// file (FIFO, directory), names, types, ranges and conditional requests, the root
// cache's time-to-live.
#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "library/catalog.h"
#include "library/catalog_fixture.h"
#include "library/scan.h"
#include "server/http/http_date.h"
#include "server/media_files.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;

// Absolute paths without a trailing slash, so tests append "/name" directly. make_tree registers
// films and other as places; films2 and outside exist on disk but are not registered, so a refusal
// there comes from confinement and not from a missing file.
struct Tree {
  std::string root, films, films2, other, outside;
};

// Writes the files first and registers the two places last. The root is made canonical so that a
// link in the temporary folder's own path cannot mix with the links under test.
Tree make_tree(RoutesFixture& f) {
  Tree t;
  t.root = fs::canonical(make_temp_dir("srv")).string();
  t.films = t.root + "/films";
  t.films2 = t.root + "/films2";
  t.other = t.root + "/other";
  t.outside = t.root + "/outside";
  write_file(t.films + "/Big Film.mkv", "0123456789");
  write_file(t.films + "/Clip.MKV", "clip");
  write_file(t.films + "/noext", "raw");
  write_file(t.films + "/empty.mp4", "");
  write_file(t.films + "/sub/inner.webm", "inner");
  // The byte 0xff occurs in no UTF-8 text, and the dot after it ends the hex escape. The file
  // really exists, so the 400 expected for it is about the name; an absent file would give 403.
  write_file(t.films + "/bad\xff.mkv", "bad");
  write_file(t.films2 + "/a.mkv", "sibling");
  write_file(t.other + "/o.mp4", "other place");
  write_file(t.outside + "/secret.mkv", "secret");
  // The cover folder is not registered with add_place, yet the cover image rows expect its file to
  // be served.
  write_file(f.state.cover_dir.string() + "/7.jpg", "jpeg");
  fs::create_symlink(t.outside + "/secret.mkv", t.films + "/link_out.mkv");
  // A relative link resolves from the folder that holds it: films/../other/o.mp4 is other/o.mp4,
  // inside the second place. The two links to outside leave both places.
  fs::create_symlink("../other/o.mp4", t.films + "/link_other.mp4");
  fs::create_symlink(t.outside, t.films + "/dir_out");
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which does not
  // compile in a function that returns a Tree.
  EXPECT_EQ(::mkfifo((t.films + "/pipe.mkv").c_str(), 0600), 0);
  f.add_place(t.films);
  f.add_place(t.other);
  return t;
}

// One request and its expected answer. A body of nullopt is not compared, while "" demands an
// empty one. The last two fields have defaults, so a row names them only when it drops the bearer
// credential or uses another method.
struct FileRow {
  const char* name;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::optional<std::string> body;
  std::optional<std::string> content_type;  // "" means absent
  bool bearer = true;
  const char* method = "GET";
};

// The table fixes which refusal belongs to which case: 403 for a path that leaves the places and
// also for a missing file, 404 for something inside a place that is not a regular file, 400 for a
// name that cannot be a path, and 401 before the path matters at all.
TEST(RoutesFiles, ConfinementAndTypes) {
  RoutesFixture f;
  Tree t = make_tree(f);
  // Only the folder part goes through encode_path. The rows add their endings already encoded by
  // hand, so sequences such as %2e%2e, %2F and %00 reach the server as written.
  const std::string media = "/media" + encode_path(t.films);
  const std::string cast = "/cast-media/" + f.state.capabilities.media_capability + encode_path(t.films);
  // The control capability is a real credential, but for the other route. The 401 expected here
  // shows that it does not open /cast-media, and the row with a missing file shows that the path
  // does not change that answer.
  const std::string wrong_cast = "/cast-media/" + f.state.capabilities.control_capability + encode_path(t.films);
  const std::string mkv = "video/x-matroska";
  const std::vector<FileRow> rows = {
      {"plain file", media + "/Big%20Film.mkv", {}, 200, "0123456789", mkv},
      {"extension in capitals", media + "/Clip.MKV", {}, 200, "clip", mkv},
      {"no extension", media + "/noext", {}, 200, "raw", "application/octet-stream"},
      {"encoded slash is a separator", "/media" + encode_path(t.films + "/sub") + "%2Finner.webm", {}, 200, "inner",
       "video/webm"},
      {"empty file", media + "/empty.mp4", {}, 200, "", "video/mp4"},
      {"sibling with the same prefix", "/media" + encode_path(t.films2) + "/a.mkv", {}, 403, "", ""},
      {"link out of every place", media + "/link_out.mkv", {}, 403, ""},
      {"directory link out", media + "/dir_out/secret.mkv", {}, 403, ""},
      {"link into another place", media + "/link_other.mp4", {}, 200, "other place", "video/mp4"},
      {"dot-dot", media + "/../outside/secret.mkv", {}, 403, ""},
      {"encoded dot-dot", media + "/%2e%2e/outside/secret.mkv", {}, 403, ""},
      {"encoded dot-dot back in", media + "/%2E%2E/films/noext", {}, 200, "raw"},
      {"missing file is 403", media + "/missing.mkv", {}, 403, ""},
      {"FIFO is not served", media + "/pipe.mkv", {}, 404, ""},
      {"directory is not served", media + "/sub", {}, 404, ""},
      {"place itself", media, {}, 404, ""},
      {"name that is not UTF-8", media + "/bad%FF.mkv", {}, 400, std::nullopt},
      {"NUL in the path", media + "/noext%00.jpg", {}, 400, std::nullopt},
      {"cover image", "/media" + encode_path(f.state.cover_dir.string()) + "/7.jpg", {}, 200, "jpeg", "image/jpeg"},
      {"no credential", media + "/noext", {}, 401, "unauthorized", std::nullopt, false},
      {"cookie credential", media + "/noext",
       {{"Cookie", "velmarin_access_" + std::to_string(f.port) + "=" + f.state.capabilities.control_capability}}, 200, "raw", std::nullopt, false},
      {"cast media without cookie", cast + "/Big%20Film.mkv", {}, 200, "0123456789", mkv, false},
      {"cast media wrong capability", wrong_cast + "/Big%20Film.mkv", {}, 401, "unauthorized", std::nullopt, false},
      {"cast media wrong capability, missing file", wrong_cast + "/missing", {}, 401, "unauthorized", std::nullopt,
       false},
      {"cast media confined too", cast + "/link_out.mkv", {}, 403, "", std::nullopt, false},
      {"HEAD", media + "/Big%20Film.mkv", {}, 200, "", mkv, true, "HEAD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    auto reply = f.request(row.method, row.target, row.headers, std::nullopt, row.bearer);
    // Opening a FIFO for reading normally blocks until a writer appears, and pipe.mkv has none.
    // The bound makes a route that waits there fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (row.body) { EXPECT_EQ(reply.body, *row.body); }
    // The rows with status 400 leave the body unset because the text after this prefix is not
    // fixed by the test.
    if (row.status == 400) { EXPECT_TRUE(reply.body.starts_with("Invalid URL:")) << reply.body; }
    if (row.content_type) {
      // Three cases: nullopt skips the check, "" demands that the header is absent, and other text
      // must match exactly. The "-" stands in for a missing header, so that absence shows up as a
      // plain mismatch.
      if (row.content_type->empty()) {
        EXPECT_FALSE(reply.header("content-type").has_value());
      } else {
        EXPECT_EQ(reply.header("content-type").value_or("-"), *row.content_type);
      }
    }
    if (row.status == 200) {
      EXPECT_EQ(reply.header("accept-ranges").value_or("-"), "bytes");
      EXPECT_TRUE(reply.header("last-modified").has_value());
      EXPECT_FALSE(reply.header("cache-control").has_value());
      EXPECT_FALSE(reply.header("access-control-allow-origin").has_value());
    }
  }
  // The HEAD row can only see an empty body. The length must still be that of the ten-byte file,
  // as a GET would announce it.
  auto head = f.request("HEAD", media + "/Big%20Film.mkv");
  EXPECT_EQ(head.header("content-length").value_or("-"), "10");
}

// Unlike in FileRow, the body here is always compared, and a content_range of nullopt means that
// the header must be absent.
struct RangeRow {
  const char* name;
  const char* file;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
  std::optional<std::string> content_range;
};

// The ten-byte file holds its own offsets as digits, so a body shows which bytes were sent:
// bytes=-3 gives 789, which is 7-9/10. An end past the file is cut back, so 5-100 becomes 5-9, but
// a start at 10 lies outside and gives 416.
TEST(RoutesFiles, RangesAndConditions) {
  RoutesFixture f;
  Tree t = make_tree(f);
  const std::string big = t.films + "/Big Film.mkv";
  // A modification time inside a second: dates carry whole seconds only.
  const int64_t mtime = 1'700'000'000;
  // The entries are access time and modification time, both 0.7 s into the second. A server
  // comparing the full time would find the file newer than a header naming the same second and
  // send 200 where the table expects 304.
  struct timespec times[2] = {{mtime, 700'000'000}, {mtime, 700'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  // The file's own second, and one hour to either side of it. Last-Modified must equal the first
  // of these, with the fraction dropped.
  const std::string same = http::http_date(mtime);
  const std::string before = http::http_date(mtime - 3600);
  const std::string after = http::http_date(mtime + 3600);
  const std::vector<RangeRow> rows = {
      {"whole file from 0", "Big Film.mkv", {{"Range", "bytes=0-"}}, 206, "0123456789", "bytes 0-9/10"},
      {"middle", "Big Film.mkv", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"suffix", "Big Film.mkv", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"suffix longer than the file", "Big Film.mkv", {{"Range", "bytes=-30"}}, 206, "0123456789", "bytes 0-9/10"},
      {"end past the end", "Big Film.mkv", {{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {"last byte", "Big Film.mkv", {{"Range", "bytes=9-9"}}, 206, "9", "bytes 9-9/10"},
      {"start past the end", "Big Film.mkv", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {"several ranges", "Big Film.mkv", {{"Range", "bytes=0-1,4-5"}}, 416, "Cannot serve multipart range requests",
       "bytes */10"},
      {"reversed", "Big Film.mkv", {{"Range", "bytes=4-2"}}, 416, "", "bytes */10"},
      {"other unit", "Big Film.mkv", {{"Range", "items=0-1"}}, 416, "", "bytes */10"},
      {"zero suffix", "Big Film.mkv", {{"Range", "bytes=-0"}}, 416, "", "bytes */10"},
      {"empty file, range", "empty.mp4", {{"Range", "bytes=0-"}}, 416, "", "bytes */0"},
      {"empty file, suffix", "empty.mp4", {{"Range", "bytes=-1"}}, 416, "", "bytes */0"},
      {"modified since the same second", "Big Film.mkv", {{"If-Modified-Since", same}}, 304, "", std::nullopt},
      {"modified since later", "Big Film.mkv", {{"If-Modified-Since", after}}, 304, "", std::nullopt},
      {"modified since earlier", "Big Film.mkv", {{"If-Modified-Since", before}}, 200, "0123456789", std::nullopt},
      {"unmodified since earlier", "Big Film.mkv", {{"If-Unmodified-Since", before}}, 412, "", std::nullopt},
      {"unmodified since the same second", "Big Film.mkv", {{"If-Unmodified-Since", same}, {"Range", "bytes=0-0"}},
       206, "0", "bytes 0-0/10"},
      {"412 before 304", "Big Film.mkv", {{"If-Unmodified-Since", before}, {"If-Modified-Since", same}}, 412, "",
       std::nullopt},
      {"unreadable date ignored", "Big Film.mkv", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789",
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = f.request("GET", "/media" + encode_path(t.films + "/" + row.file), row.headers);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(reply.header("content-range"), row.content_range);
    EXPECT_EQ(reply.header("accept-ranges").value_or("-"), "bytes");
    // Checked for 304, 412 and 416 answers as well. The empty file is left out because its
    // modification time was not set above.
    if (std::string(row.file) == "Big Film.mkv") { EXPECT_EQ(reply.header("last-modified").value_or("-"), same); }
    // The length is that of the part and not of the file: bytes=5-100 must announce 5.
    if (row.status == 206) { EXPECT_EQ(reply.header("content-length").value_or("-"), std::to_string(row.body.size())); }
  }
}

// The server's clock moves only through advance, so the ages are exact however slowly the test
// runs. Each step depends on the cache left by the one before, so the order of the requests
// matters.
TEST(RoutesFiles, RootCacheFollowsPlacesWithinItsTtl) {
  using clock = std::chrono::steady_clock;
  // The lambda holds its own share of the time, so the value lives as long as the server can ask
  // for it. It is atomic because the server may read it on another thread while the test advances
  // it.
  auto now = std::make_shared<std::atomic<clock::time_point>>(clock::now());
  RoutesFixtureOptions o;
  o.root_ttl = std::chrono::seconds(2);
  o.root_clock = [now] { return now->load(); };
  RoutesFixture f(o);
  auto advance = [&](clock::duration d) { now->store(now->load() + d); };
  const std::string dir = fs::canonical(make_temp_dir("late")).string();
  write_file(dir + "/m.mp4", "late");
  const std::string target = "/media" + encode_path(dir) + "/m.mp4";
  // This request also makes the server read the roots, while the folder is not yet a place.
  // Without it, the request after add_place could be the first read and would find the folder at
  // once.
  EXPECT_EQ(f.request("GET", target).status, 403);
  const int64_t id = f.add_place(dir);
  EXPECT_EQ(f.request("GET", target).status, 403) << "the cached roots are still fresh";
  // The age becomes 1.999 s, still fresh. The next step makes it exactly 2 s, which must already
  // count as expired.
  advance(o.root_ttl - std::chrono::milliseconds(1));
  EXPECT_EQ(f.request("GET", target).status, 403) << "fresh until the ttl has passed";
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.request("GET", target).status, 200) << "rebuilt once the ttl has passed";
  // The row goes straight out of the database, so nothing tells the cache. The roots read at 2 s
  // still hold the place until the clock reaches 4 s.
  f.exec("DELETE FROM place WHERE id = " + std::to_string(id));
  EXPECT_EQ(f.request("GET", target).status, 200) << "a removed place stays servable for the ttl";
  advance(o.root_ttl);
  EXPECT_EQ(f.request("GET", target).status, 403);
}

// The I/O thread's own open: it serves only what the pool path would serve the same way,
// and leaves everything else (links out, FIFOs, missing files, stale roots) to the pool.
TEST(RoutesFiles, HotFilesOpenWithoutThePool) {
  // This test uses no clock of its own. An hour keeps the roots fresh through a slow run; stale
  // roots would be left to the pool and the rows that expect a file would fail.
  RoutesFixtureOptions o;
  o.root_ttl = std::chrono::hours(1);
  RoutesFixture f(o);
  Tree t = make_tree(f);
  struct statfs sf {};
  ASSERT_EQ(::statfs(t.root.c_str(), &sf), 0);
  // On a file system outside this list the direct open may decline every file, which would look
  // like a failure of the rows, so the test is skipped instead.
  if (sf.f_type != EXT4_SUPER_MAGIC && sf.f_type != TMPFS_MAGIC && sf.f_type != XFS_SUPER_MAGIC &&
      sf.f_type != BTRFS_SUPER_MAGIC && sf.f_type != OVERLAYFS_SUPER_MAGIC)
    GTEST_SKIP() << "the temporary folder is not on a local file system this path knows";
  FileConditions none;
  // The function is called with a decoded path that lacks its leading slash, so the names below
  // contain plain spaces and no percent signs.
  const std::string films = t.films.substr(1);
  EXPECT_FALSE(open_file_without_waiting(f.state, films + "/noext", none)) << "roots not read yet";
  // An ordinary request fills the root cache that the direct open relies on. It must come after
  // the check above and before the rows.
  ASSERT_EQ(f.request("GET", "/media" + encode_path(t.films) + "/noext").status, 200);

  struct Row {
    const char* name;
    std::string path;
    std::optional<std::string> body;  // none: left to the pool
    std::string content_type = "";
    bool may_defer = false;  // the kernel may refuse a cached-only walk through a link
  };
  // The NUL row passes an explicit length, because a string built from a bare literal would end at
  // the NUL and name the existing file noext. Where a row has no body, the call must return
  // nothing, not an error answer.
  const std::vector<Row> rows = {
      {"plain file", films + "/Big Film.mkv", "0123456789", "video/x-matroska"},
      {"link into another place, typed by its target", films + "/link_other.mp4", "other place", "video/mp4", true},
      {"cover image", f.state.cover_dir.string().substr(1) + "/7.jpg", "jpeg", "image/jpeg"},
      {"dot-dot back in", films + "/../films/noext", "raw", "application/octet-stream"},
      {"link out of every place", films + "/link_out.mkv", std::nullopt},
      {"directory link out", films + "/dir_out/secret.mkv", std::nullopt},
      {"dot-dot out", films + "/../outside/secret.mkv", std::nullopt},
      {"sibling with the same prefix", t.films2.substr(1) + "/a.mkv", std::nullopt},
      {"FIFO", films + "/pipe.mkv", std::nullopt},
      {"directory", films + "/sub", std::nullopt},
      {"missing", films + "/missing.mkv", std::nullopt},
      {"NUL", films + std::string("/noext\0.jpg", 10), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = open_file_without_waiting(f.state, row.path, none);
    // An empty result is accepted just for a row marked may_defer. When such a row does get an
    // answer, it is checked like the others.
    if (!answer && row.may_defer) continue;
    ASSERT_EQ(answer.has_value(), row.body.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("content-type").value_or("-"), row.content_type);
    // The answer carries an open descriptor with an offset and a length, not the bytes. The test
    // reads that stretch itself with pread, which does not move the descriptor's position.
    const auto* file = std::get_if<http::FileRange>(&answer->body);
    ASSERT_NE(file, nullptr);
    std::string got(file->length, '\0');
    ASSERT_EQ(::pread(*file->fd, got.data(), got.size(), static_cast<off_t>(file->offset)),
              static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, *row.body);
  }

  // The range is given as a condition here, without a request. The result must match what the
  // route answers for the same range in RangesAndConditions.
  FileConditions ranged;
  ranged.range = "bytes=2-4";
  auto part = open_file_without_waiting(f.state, films + "/Big Film.mkv", ranged);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->header("content-range").value_or("-"), "bytes 2-4/10");
}

// A place holding a link to a folder elsewhere (a NAS mounted under /mnt, another disk):
// the titles the walk finds through it play on both routes, and nothing else the link
// reaches does, nor anything a link to /etc reaches, before or after a rescan.
TEST(RoutesFiles, ListedTitlesThroughLinksAndNothingElse) {
  // The link leads onto another disk (a tmpfs in this process's own mount namespace,
  // made before any thread starts) where the process may mount one; a folder elsewhere
  // otherwise.
  const bool own_mounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                          ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  // Built after the namespace calls because unshare moves only the calling thread. Threads created
  // later inherit the new namespace; one already running would stay in the old one and see an
  // empty disk folder.
  RoutesFixture f;
  const std::string root = fs::canonical(make_temp_dir("links")).string();
  const std::string place = root + "/Videos", disk = root + "/disk";
  fs::create_directories(disk);
  if (own_mounts) {
    // The folder must exist before the mount, and the files must be written after it, since a
    // mount hides what the folder held. Making the mounts private beforehand keeps this one out of
    // the parent namespace.
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  }
  write_file(disk + "/Film (2020).mkv", "film bytes");
  write_file(disk + "/Show/Show E01.mkv", "episode one");
  write_file(disk + "/Show/Show E02.mkv", "episode two");
  write_file(disk + "/readme.txt", "not a title");
  write_file(place + "/Local.mkv", "local");
  // The title gets two paths: one through the link, inside the place, and its real one under disk,
  // outside. The rows expect the first to be served after the scan and the second to stay refused.
  fs::create_symlink(disk, place + "/NAS");
  fs::create_symlink("/etc", place + "/etc");
  f.add_place(place);
  const std::string film = place + "/NAS/Film (2020).mkv";
  const std::string cast = "/cast-media/" + f.state.capabilities.media_capability;
  // A range from 0 makes success 206. The bearer credential is left off for /cast-media, so that
  // the capability in the path has to be enough by itself.
  auto status = [&](const std::string& target) {
    return f.request("GET", target, {{"Range", "bytes=0-"}}, std::nullopt, !target.starts_with("/cast-media/")).status;
  };

  struct Row {
    const char* name;
    std::string target;  // URL path after the route's prefix
    int before, after;   // the rescan
  };
  // Before the scan the catalog lists nothing, so what lies behind the link is refused while the
  // local file is already served. Afterwards just the listed spelling opens: NAS/../NAS/ leads to
  // the same film but stays at 403.
  const std::vector<Row> rows = {
      {"title through the link", encode_path(film), 403, 206},
      {"the link target's own path", encode_path(disk + "/Film (2020).mkv"), 403, 403},
      {"another file through the link", encode_path(place + "/NAS/readme.txt"), 403, 403},
      {"dot-dot onto the title", encode_path(place + "/NAS/../NAS/Film (2020).mkv"), 403, 403},
      {"encoded dot-dot onto the title", encode_path(place + "/NAS/") + "%2E%2E" + encode_path("/NAS/Film (2020).mkv"),
       403, 403},
      {"dot onto the title", encode_path(place + "/NAS/./Film (2020).mkv"), 403, 403},
      {"system file through a link in the place", encode_path(place + "/etc/passwd"), 403, 403},
      {"system file", "/etc/passwd", 403, 403},
      {"local title", encode_path(place + "/Local.mkv"), 206, 206},
  };
  auto check = [&](bool after) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (after ? ", after the rescan" : ", before the rescan"));
      EXPECT_EQ(status("/media" + row.target), after ? row.after : row.before);
      EXPECT_EQ(status(cast + row.target), after ? row.after : row.before);
    }
  };
  check(false);
  // The scan runs directly on the database that the server uses, so the second check sees the new
  // titles without a restart.
  RecordingApp app(f.state.db, f.data_dir);
  auto scanned = scan_library(f.state.db, app);
  ASSERT_TRUE(scanned.ok()) << scanned.error().chain();
  check(true);

  // Every file the catalog lists, episodes included, answers with its own bytes.
  auto movies = with_catalog(f.state.db, [](db::Connection& c) { return list_movies(c, {}); });
  ASSERT_TRUE(movies.ok());
  std::vector<std::string> files;
  // Collects the paths as the catalog spells them. An entry without children_json gives the file
  // at index 0 alone; one with it gives each index until episode_file returns nothing.
  for (const Movie& m : *movies)
    for (int64_t e = 0; auto file = episode_file(m, e); ++e)
      if (e == 0 || m.children_json) files.push_back(*file);
  EXPECT_NE(std::find(files.begin(), files.end(), film), files.end()) << "the walk lists the title through the link";
  // The second episode shows that the loop went beyond index 0, so the requests below also cover
  // files listed as children.
  EXPECT_NE(std::find(files.begin(), files.end(), place + "/NAS/Show/Show E02.mkv"), files.end());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    auto reply = f.request("GET", cast + encode_path(file), {{"Range", "bytes=0-"}}, std::nullopt, false);
    EXPECT_EQ(reply.status, 206);
    // The expected bytes are read from the resolved path, so for titles behind the link the answer
    // is compared with the file on the other disk.
    EXPECT_EQ(reply.body, read_file(fs::canonical(file).string()));
  }
}

// The table is dropped before the first request, so reading the roots fails. That must give 500
// and not the 403 of an unknown path, and the body must carry no database error text.
TEST(RoutesFiles, CatalogFailureWhileRebuilding) {
  RoutesFixture f;
  f.exec("DROP TABLE place");
  auto reply = f.request("GET", "/media/etc/hostname");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "internal error");
}

}  // namespace
}  // namespace vm::test

namespace vm::test {
namespace {

// A client that sends its next request while a large body is still being sent makes
// the connection stop waiting for a piece; no byte of the body may be lost or repeated.
TEST(RoutesFiles, PipelinedRequestDuringALargeBody) {
  RoutesFixture f;
  const std::string dir = fs::canonical(make_temp_dir("big")).string();
  // The odd 17 bytes leave a short remainder after any piece size that is a larger power of two,
  // so the end of the body is not a full piece.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  uint32_t x = 12345;
  // A pseudo-random fill makes a lost or repeated stretch visible, where a constant one would show
  // only a change in length. The top byte is taken because the low bits of such a generator repeat
  // quickly; the unsigned product wraps by definition.
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  write_file(dir + "/big.mp4", bytes);
  write_file(dir + "/small.mp4", "small");
  f.add_place(dir);
  const std::string host = "Host: 127.0.0.1\r\nAuthorization: Bearer " + f.state.capabilities.control_capability;
  RawConnection c(f.port);
  // Both requests leave in one send, so the second can reach the server before the first body is
  // out. The shared header text has no line end of its own; the blank line added after it closes
  // each request.
  ASSERT_TRUE(c.send("GET /media" + encode_path(dir) + "/big.mp4 HTTP/1.1\r\n" + host + "\r\n\r\n" +
                     "GET /media" + encode_path(dir) + "/small.mp4 HTTP/1.1\r\n" + host + "\r\n\r\n"));
  auto first = c.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 3 MiB; the message
  // gives just the size.
  EXPECT_TRUE(first->body == bytes) << "body of " << first->body.size() << " bytes differs";
  // The second reply follows on the same connection, so bytes missing from or added to the first
  // would also spoil the reading of this one.
  auto second = c.read_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "small");
}

}  // namespace
}  // namespace vm::test
