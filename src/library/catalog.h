// The catalog database library.db: opening with schema and column migration, the
// records that leave it, and the shared queries. Every operation taking a Connection
// runs on the one with_catalog hands out, under the catalog lock. Column reads are
// strict: an integer field takes only INTEGER, a float field INTEGER or REAL, a text
// field only TEXT, and NULL only where the field is optional; anything else fails the
// whole query with "Invalid column type …".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "global_state/db.h"

namespace vm {

struct PlaybackProgress {
  int64_t episode = 0;
  double position_secs = 0.0;
  int64_t updated_at = 0;
  bool operator==(const PlaybackProgress&) const = default;
};

// One catalog entry: a video file, or a series folder whose episodes are listed in
// children_json. `path` is the place's path followed directly by relative_path.
struct Movie {
  int64_t id = 0;
  std::optional<std::string> title;
  std::string relative_path;
  int64_t place_id = 0;
  std::string path;
  std::optional<double> duration;
  std::optional<std::string> cover;
  std::optional<std::string> children_json;
  int64_t added_at = 0;
  std::optional<std::string> container;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> playability;
  std::vector<PlaybackProgress> progress;  // ordered by episode
  bool operator==(const Movie&) const = default;
};

struct PlaceRow {
  int64_t id = 0;
  std::string path;
  std::optional<std::string> name;
  bool operator==(const PlaceRow&) const = default;
};

struct PlaceRoot {
  int64_t id = 0;
  std::string path;
  // Whether the folder was a mount point at the last walk that listed anything; none
  // before such a walk (and in catalogs from before the column).
  std::optional<bool> mounted_root;
  bool operator==(const PlaceRoot&) const = default;
};

// Filter of the movie list. Without a limit the offset is ignored.
struct MoviesQuery {
  std::optional<int64_t> offset;
  std::optional<int64_t> limit;
  std::optional<std::string> search;
};

inline constexpr int64_t kMaxMoviesLimit = 10000;
inline constexpr int kCatalogBusyTimeoutMs = 5000;

// Opens (creating when missing) the catalog file at `path`, read-write, URI names
// allowed, no per-connection mutex, extended result codes; busy time-out 5000 ms;
// foreign keys on; runs the schema batch and adds the missing probe columns of
// `movie` in order. Fails with SQLite's text (or "path contains a NUL byte"); the
// caller adds "open library db". Statements that ran before a failure stay applied.
Result<db::Connection> open_catalog(const std::string& path);

// The movie with its progress, or nullopt when no row has this id.
Result<std::optional<Movie>> get_movie(db::Connection& c, int64_t id);
// Movies whose title contains `search` (SQLite LIKE: ASCII case-insensitive; the
// characters %, _ and backslash taken literally; an empty or absent search lists every
// movie, untitled ones too), ordered by id. With a limit: clamped to 1..10000, offset below 0 counts as 0.
Result<std::vector<Movie>> list_movies(db::Connection& c, const MoviesQuery& q);
// serialize_movies(list_movies(c, q)), written while the rows are read: the fast path
// for the full list, which never holds every record in memory at once.
Result<std::string> list_movies_json(db::Connection& c, const MoviesQuery& q);

// list_movies_json's text in pieces of about `bytes` (a piece ends with the movie that
// takes it to `bytes` or past) and at most `rows` movies, each read by its own query, so
// that a caller can send a piece and release the connection before the next: a long
// list never sits whole in memory and the catalog stays free for others in between.
// Pieces continue from the last id written, so a movie added or removed between two
// pieces shows as it is when its piece is read, and none comes twice or is skipped; for
// a catalog that does not change meanwhile the pieces joined are exactly
// list_movies_json's text. The last piece may be the closing bracket alone.
inline constexpr size_t kMovieListPieceBytes = 64 * 1024;
class MovieListPieces {
 public:
  explicit MovieListPieces(MoviesQuery q, size_t rows = SIZE_MAX, size_t bytes = kMovieListPieceBytes);
  // The next piece (the first opens the array, the last closes it); empty once done.
  // A `spare` (a piece already sent) is written into instead of a new buffer.
  Result<std::string> next(db::Connection& c, std::string spare = {});
  bool done() const { return done_; }

 private:
  MoviesQuery q_;
  size_t rows_, bytes_;
  std::optional<int64_t> remaining_;  // of the limit
  int64_t offset_ = 0;                // applied by the first query only
  int64_t next_id_ = INT64_MIN;
  bool started_ = false;
  bool done_ = false;
  size_t last_capacity_ = 0;
  json::Writer writer_;
};
// The absolute file that plays for `episode`: a single movie has only episode 0; in a
// series 0 and 1 name the first entry of children_json and N the N-th. nullopt for
// any other number or a children_json that is not a JSON array of texts.
std::optional<std::string> episode_file(const Movie& m, int64_t episode);
// Stores the position and the database clock's time for (movie, episode). A movie id
// without a row fails with SQLite's "FOREIGN KEY constraint failed".
Status upsert_progress(db::Connection& c, int64_t movie_id, int64_t episode, double position_secs);

// Every place as (id, path), in the order SQLite returns them.
Result<std::vector<PlaceRoot>> list_place_roots(db::Connection& c);
// The folders below each place that were mounts of their own at its last walk (relative
// paths as the movie rows spell them) with the file system seen there ("" unreadable;
// none in a record of the release before), and their replacement for one place.
using MountFolders = std::map<std::string, std::optional<std::string>>;
Result<std::map<int64_t, MountFolders>> list_mount_folders(db::Connection& c);
Status set_mount_folders(db::Connection& c, int64_t place_id, const MountFolders& folders);
// Maps the rows of "SELECT id, path, name FROM place ORDER BY id".
Result<std::vector<PlaceRow>> map_place_rows(db::Statement& rows);
Result<std::vector<PlaceRow>> list_places(db::Connection& c);
// Inserts the place or, for an existing path, replaces its name; answers its id. The
// path is stored exactly as given.
Result<int64_t> add_place(db::Connection& c, std::string_view path, const std::optional<std::string>& name);
// Deletes the place with its movies and their progress (cover files stay on disk).
Status remove_place(db::Connection& c, int64_t id);

// The part of `path` after `root` when `path` begins with it, else the whole path.
// Plain text: no separator handling or normalisation.
std::string_view strip_root_prefix(std::string_view path, std::string_view root);

// Settings store. config_get answers nullopt when the key has no row and fails with
// the column type error when the stored value is NULL.
Result<std::optional<std::string>> config_get(db::Connection& c, std::string_view key);
Status config_set(db::Connection& c, std::string_view key, std::string_view value);
// False when "hw_accel" holds exactly "off" or cannot be read; true otherwise.
bool hw_accel_enabled(db::Connection& c);

// The extensions the scan accepts, lower-cased: the JSON array of texts stored under
// "search_extensions", or the default list when it is absent, NULL, unreadable, not
// such an array or empty.
std::vector<std::string> search_extensions(db::Connection& c);
const std::vector<std::string>& default_search_extensions();

// The JSON form of a Movie shared by the desktop commands and the LAN routes: compact,
// the sixteen members in declaration order, absent values as null.
void write_movie(json::Writer& w, const Movie& m);
std::string serialize_movie(const Movie& m);
// A JSON array of movies.
std::string serialize_movies(std::span<const Movie> movies);

}  // namespace vm
