/*
 * Opens the SQLite catalog and does its reads and writes: movies with their playback progress,
 * places and settings. open_catalog comes first, as the other functions rely on the tables,
 * columns and foreign keys it sets up on the connection. Movie reads share one column list and one
 * row reader; lists then join in the progress by walking a second query in the same id order. JSON
 * lists are built in pieces, each from a query of its own. Errors go back to the caller, except in
 * the settings readers, which fall back to a fixed answer.
 */
#include "library/catalog.h"

#include <algorithm>
#include <set>

#include "core/json_read.h"
#include "library/unicode_name.h"

namespace vm {

namespace {

// Runs at every open. IF NOT EXISTS leaves a table that is already there untouched, so a column
// added here reaches existing catalogs only through kAddedColumns as well. The cascades work only
// on connections with foreign_keys switched on.
constexpr const char* kCatalogSchema = R"sql(
CREATE TABLE IF NOT EXISTS place (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT,
  -- 1 when the folder lay on another device than its parent folder at the last walk
  -- that listed anything (a mount point), 0 when not; NULL until such a walk
  mounted_root INTEGER
);
CREATE TABLE IF NOT EXISTS movie (
  id INTEGER PRIMARY KEY,
  title TEXT,
  relative_path TEXT NOT NULL,
  place_id INTEGER NOT NULL REFERENCES place(id) ON DELETE CASCADE,
  duration REAL,
  cover TEXT,
  children_json TEXT,
  added_at INTEGER NOT NULL DEFAULT (unixepoch()),
  -- probe cache, filled by the probe store
  container TEXT,
  video_codec TEXT,
  audio_codec TEXT,
  width INTEGER,
  height INTEGER,
  playability TEXT,
  -- last probe, or a failed cover attempt
  probed_at INTEGER,
  UNIQUE (relative_path, place_id)
);
CREATE TABLE IF NOT EXISTS progress (
  movie_id INTEGER NOT NULL REFERENCES movie(id) ON DELETE CASCADE,
  episode INTEGER NOT NULL DEFAULT 0,
  position_secs REAL NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  PRIMARY KEY (movie_id, episode)
);
CREATE TABLE IF NOT EXISTS config (
  key TEXT PRIMARY KEY,
  value TEXT
);
)sql";

// The three texts are pasted into an ALTER TABLE statement as they are, so they must be plain SQL
// names and types.
struct AddedColumn {
  const char* table;
  const char* name;
  const char* type;
};
// Columns that older catalogs lack, added in this order: the probe cache, then the
// place's mount signal. Only additive changes go here, so older catalogs open unchanged.
constexpr AddedColumn kAddedColumns[] = {
    {"movie", "container", "TEXT"},    {"movie", "video_codec", "TEXT"}, {"movie", "audio_codec", "TEXT"},
    {"movie", "width", "INTEGER"},     {"movie", "height", "INTEGER"},   {"movie", "playability", "TEXT"},
    {"movie", "probed_at", "INTEGER"}, {"place", "mounted_root", "INTEGER"},
};

// SQLite 3.37 added SQLITE_OPEN_EXRESCODE; older libraries take the switch afterwards.
#ifndef SQLITE_OPEN_EXRESCODE
#define SQLITE_OPEN_EXRESCODE 0x02000000
#endif
// SQLite numbers its versions as major * 1000000 + minor * 1000 + patch, so 3.37.0 is 3037000.
constexpr int kExtendedCodesFlagVersion = 3037000;

Status set_pragma(db::Connection& c, std::string_view name, std::string_view value) {
  std::string sql = "PRAGMA ";
  sql += name;
  sql += "='";
  sql += value;
  sql += "'";
  return c.exec(sql);
}

// ADD COLUMN fails on a column that exists, so the present ones are collected first. This must run
// after the schema: a new catalog then has every column already and nothing is altered.
Status migrate_added_columns(db::Connection& c) {
  std::set<std::pair<std::string, std::string>> present;
  for (const char* table : {"movie", "place"}) {
    VM_TRY(auto st, c.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')"));
    for (;;) {
      VM_TRY(bool row, st.step());
      if (!row) break;
      VM_TRY(std::string name, st.get_text(0));
      present.emplace(table, std::move(name));
    }
  }
  for (const auto& col : kAddedColumns) {
    if (present.count({col.table, col.name})) continue;
    VM_CHECK(c.exec(std::string("ALTER TABLE ") + col.table + " ADD COLUMN " + col.name + " " + col.type));
  }
  return {};
}

// The column order is the contract with read_movie. The path is joined without a separator, so
// relative_path must bring its own slash: "/media/films" and "/a.mkv" give "/media/films/a.mkv".
constexpr std::string_view kMovieSelect =
    "SELECT m.id, m.title, m.relative_path, m.place_id, p.path || m.relative_path AS path, "
    "m.duration, m.cover, m.children_json, m.added_at, m.container, m.video_codec, "
    "m.audio_codec, m.width, m.height, m.playability "
    "FROM movie m JOIN place p ON p.id = m.place_id";

// Reads by position in kMovieSelect, so a column added or moved there must change here too. The
// progress list stays empty; the callers fill it from a second query.
Result<Movie> read_movie(const db::Statement& st) {
  Movie m;
  VM_TRY(m.id, st.get_i64(0));
  VM_TRY(m.title, st.get_opt_text(1));
  VM_TRY(m.relative_path, st.get_text(2));
  VM_TRY(m.place_id, st.get_i64(3));
  VM_TRY(m.path, st.get_text(4));
  VM_TRY(m.duration, st.get_opt_f64(5));
  VM_TRY(m.cover, st.get_opt_text(6));
  VM_TRY(m.children_json, st.get_opt_text(7));
  VM_TRY(m.added_at, st.get_i64(8));
  VM_TRY(m.container, st.get_opt_text(9));
  VM_TRY(m.video_codec, st.get_opt_text(10));
  VM_TRY(m.audio_codec, st.get_opt_text(11));
  VM_TRY(m.width, st.get_opt_i64(12));
  VM_TRY(m.height, st.get_opt_i64(13));
  VM_TRY(m.playability, st.get_opt_text(14));
  return m;
}

// Reads progress columns (episode, position_secs, updated_at) starting at `first`.
Result<PlaybackProgress> read_progress(const db::Statement& st, int first) {
  PlaybackProgress p;
  VM_TRY(p.episode, st.get_i64(first));
  VM_TRY(p.position_secs, st.get_f64(first + 1));
  VM_TRY(p.updated_at, st.get_i64(first + 2));
  return p;
}

// Escapes LIKE's wildcards so that they match as plain characters: 50%_a becomes %50\%\_a%. The
// queries using it must say ESCAPE '\', or the added backslashes would be searched for literally.
std::string like_pattern(std::string_view search) {
  std::string out = "%";
  out.reserve(search.size() + 2);
  for (char ch : search) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

void write_progress(json::Writer& w, const PlaybackProgress& p) {
  w.begin_object();
  w.member("episode", p.episode).member("positionSecs", p.position_secs).member("updatedAt", p.updated_at);
  w.end_object();
}

}  // namespace

Result<db::Connection> open_catalog(const std::string& path) {
  const bool flag_codes = sqlite3_libversion_number() >= kExtendedCodesFlagVersion;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // the same time. The URI flag lets a path starting with "file:" carry open options.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (flag_codes) flags |= SQLITE_OPEN_EXRESCODE;
  VM_TRY(db::Connection c, db::Connection::open(path, flags));
  if (!flag_codes) sqlite3_extended_result_codes(c.raw(), 1);
  // Set before the first statement, so that the schema and column work below also wait for another
  // connection's lock instead of failing at once.
  if (sqlite3_busy_timeout(c.raw(), kCatalogBusyTimeoutMs) != SQLITE_OK) return fail(c.errmsg());
  // SQLite keeps this setting per connection. Without it, removing a place would leave its movies
  // and their progress behind.
  VM_CHECK(set_pragma(c, "foreign_keys", "ON"));
  VM_CHECK(c.exec(kCatalogSchema));
  VM_CHECK(migrate_added_columns(c));
  return c;
}

Result<std::optional<Movie>> get_movie(db::Connection& c, int64_t id) {
  std::string sql(kMovieSelect);
  sql += " WHERE m.id = ?1";
  VM_TRY(auto st, c.prepare(sql));
  st.bind(1, id);
  VM_TRY(bool row, st.step());
  // An unknown id is a normal answer, an empty optional, and not an error.
  if (!row) return std::optional<Movie>{};
  VM_TRY(Movie m, read_movie(st));

  VM_TRY(auto ps, c.prepare("SELECT episode, position_secs, updated_at FROM progress WHERE movie_id = ?1 "
                            "ORDER BY episode"));
  ps.bind(1, id);
  for (;;) {
    VM_TRY(bool more, ps.step());
    if (!more) break;
    VM_TRY(PlaybackProgress p, read_progress(ps, 0));
    m.progress.push_back(p);
  }
  return std::optional<Movie>{std::move(m)};
}

namespace {

struct MovieListing {
  db::Statement movies;
  int64_t expected = 0;  // an upper bound of the rows, for sizing
};

// Prepares and binds the movie query but does not step it. An offset counts only together with a
// limit; without one, all matches are listed.
Result<MovieListing> prepare_movie_list(db::Connection& c, const MoviesQuery& q) {
  const std::string search = q.search.value_or("");
  std::string sql(kMovieSelect);
  // The empty search is tested apart because LIKE on a NULL title gives NULL, which would drop
  // untitled movies from the full list.
  sql += " WHERE ?1 = '' OR m.title LIKE ?2 ESCAPE '\\' ORDER BY m.id";
  if (q.limit) sql += " LIMIT ?3 OFFSET ?4";
  MovieListing out;
  VM_TRY(out.movies, c.prepare(sql));
  out.movies.bind(1, search).bind(2, like_pattern(search));
  if (q.limit) {
    // A limit of 0 or below becomes 1, and a negative offset becomes 0.
    out.movies.bind(3, std::clamp<int64_t>(*q.limit, 1, kMaxMoviesLimit));
    out.movies.bind(4, std::max<int64_t>(q.offset.value_or(0), 0));
  }
  // Sized up front: regrowing a list of 100k records costs more than one count.
  VM_TRY(auto count, c.prepare("SELECT count(*) FROM movie"));
  VM_TRY(bool row, count.step());
  if (row) {
    VM_TRY(out.expected, count.get_i64(0));
  }
  if (q.limit) out.expected = std::min(out.expected, std::clamp<int64_t>(*q.limit, 1, kMaxMoviesLimit));
  // How many titles match is not known here, so a search reserves room for 64 at most; with more
  // matches the vector grows as usual.
  if (!search.empty()) out.expected = std::min<int64_t>(out.expected, 64);
  return out;
}

// Walks the progress rows ordered by movie id alongside a listing ordered the same way.
class ProgressCursor {
 public:
  // From the rows of movie `first` on.
  static Result<ProgressCursor> open(db::Connection& c, int64_t first = INT64_MIN) {
    VM_TRY(auto st, c.prepare("SELECT movie_id, episode, position_secs, updated_at FROM progress "
                              "WHERE movie_id >= ?1 ORDER BY movie_id, episode"));
    st.bind(1, first);
    return ProgressCursor(std::move(st));
  }
  // Appends the rows of `movie`; rows of movies before it are skipped.
  Status attach(Movie& movie) {
    // Call with rising movie ids. With progress rows for movies 3, 5 and 7, attaching movie 3
    // takes its row and stops at 5, which stays held; attaching movie 7 skips 5 and takes 7. Each
    // row is thus stepped once for the whole list.
    for (;;) {
      if (!started_ || consumed_) {
        started_ = true;
        VM_TRY(has_row_, st_.step());
        consumed_ = false;
        if (has_row_) {
          VM_TRY(movie_id_, st_.get_i64(0));
        }
      }
      // At the end of the rows consumed_ stays false, so later calls return here without stepping
      // the finished statement, which could start it anew.
      if (!has_row_ || movie_id_ > movie.id) return {};
      consumed_ = true;
      if (movie_id_ < movie.id) continue;
      VM_TRY(PlaybackProgress p, read_progress(st_, 1));
      movie.progress.push_back(p);
    }
  }

 private:
  explicit ProgressCursor(db::Statement st) : st_(std::move(st)) {}
  db::Statement st_;
  bool started_ = false;
  bool consumed_ = false;
  bool has_row_ = false;
  int64_t movie_id_ = 0;
};

}  // namespace

// Reads all movies first, then joins the progress in one pass, which works because both queries
// are ordered by movie id. An empty list skips the second query.
Result<std::vector<Movie>> list_movies(db::Connection& c, const MoviesQuery& q) {
  VM_TRY(MovieListing listing, prepare_movie_list(c, q));
  std::vector<Movie> movies;
  movies.reserve(static_cast<size_t>(std::max<int64_t>(listing.expected, 0)));
  for (;;) {
    VM_TRY(bool row, listing.movies.step());
    if (!row) break;
    VM_TRY(Movie m, read_movie(listing.movies));
    movies.push_back(std::move(m));
  }
  if (movies.empty()) return movies;
  VM_TRY(ProgressCursor progress, ProgressCursor::open(c));
  for (Movie& m : movies) VM_CHECK(progress.attach(m));
  return movies;
}

Result<std::string> list_movies_json(db::Connection& c, const MoviesQuery& q) {
  MovieListPieces pieces(q);
  std::string out;
  while (!pieces.done()) {
    VM_TRY(std::string piece, pieces.next(c));
    if (out.empty()) {
      // The first piece holds at least the opening bracket, so out is empty only once, and moving
      // that piece in saves a copy. With no movies the result is "[]".
      out = std::move(piece);
    } else {
      out += piece;
    }
  }
  return out;
}

// At least one row per piece: a batch of 0 could never come back short, so next would never reach
// the end of the list.
MovieListPieces::MovieListPieces(MoviesQuery q, size_t rows) : q_(std::move(q)), rows_(std::max<size_t>(rows, 1)) {
  if (q_.limit) {
    remaining_ = std::clamp<int64_t>(*q_.limit, 1, kMaxMoviesLimit);
    offset_ = std::max<int64_t>(q_.offset.value_or(0), 0);
  }
}

// Writes the next batch of movies as a stretch of one JSON array. Each call queries anew from
// next_id_, so no statement stays open between pieces. Once done it returns an empty string.
Result<std::string> MovieListPieces::next(db::Connection& c, std::string spare) {
  if (done_) return std::string();
  // The spare buffer is used only if it is at least as large as the last piece's; otherwise that
  // much is reserved, on the expectation that pieces are of similar size.
  if (spare.capacity() >= last_capacity_) {
    writer_.reuse(std::move(spare));
  } else {
    writer_.reserve(last_capacity_);
  }
  if (!started_) {
    started_ = true;
    writer_.begin_array();
  }
  // Capped before the cast, as a negative LIMIT would mean no limit to SQLite.
  int64_t batch = static_cast<int64_t>(std::min<size_t>(rows_, static_cast<size_t>(INT64_MAX)));
  if (remaining_) batch = std::min(batch, *remaining_);
  const std::string search = q_.search.value_or("");
  // The id bound first: the query walks the primary key from there.
  std::string sql(kMovieSelect);
  sql += " WHERE m.id >= ?3 AND (?1 = '' OR m.title LIKE ?2 ESCAPE '\\') ORDER BY m.id LIMIT ?4 OFFSET ?5";
  VM_TRY(auto st, c.prepare(sql));
  st.bind(1, search).bind(2, like_pattern(search)).bind(3, next_id_).bind(4, batch).bind(5, offset_);
  std::optional<ProgressCursor> progress;
  int64_t written = 0, last = 0;
  for (;;) {
    VM_TRY(bool row, st.step());
    if (!row) break;
    VM_TRY(Movie m, read_movie(st));
    if (!progress) {
      // Opened at the first movie of this piece, so the progress of earlier pieces is not walked
      // again, and a piece without movies makes no progress query.
      VM_TRY(auto cursor, ProgressCursor::open(c, m.id));
      progress.emplace(std::move(cursor));
    }
    VM_CHECK(progress->attach(m));
    write_movie(writer_, m);
    last = m.id;
    ++written;
  }
  // The offset counts for the first piece only; after it, next_id_ already starts past the skipped
  // rows. With enough movies, limit 250, offset 10 and 100 rows a piece give pieces of 100, 100
  // and 50.
  offset_ = 0;
  if (remaining_) *remaining_ -= written;
  // A short batch means the rows ran out. With 200 movies, no limit and batches of 100, the second
  // is full, so a third call finds nothing and writes just the closing bracket. The INT64_MAX test
  // keeps last + 1 from overflowing.
  if (written < batch || (remaining_ && *remaining_ <= 0) || last == INT64_MAX) {
    writer_.end_array();
    done_ = true;
  } else {
    next_id_ = last + 1;
  }
  // The writer keeps its place in the array: the next piece goes on after a comma.
  std::string piece = writer_.take();
  last_capacity_ = piece.capacity();
  return piece;
}

// Gives the file to play for an episode, or nothing when the movie has no such episode. A movie
// without children is a single file and knows only episode 0.
std::optional<std::string> episode_file(const Movie& m, int64_t episode) {
  if (!m.children_json) {
    if (episode == 0) return m.path;
    return std::nullopt;
  }
  if (episode < 0) return std::nullopt;
  auto parsed = json::parse(*m.children_json);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const auto& list = *parsed;
  // One entry that is not a string rejects the whole list, whichever episode was asked for;
  // get_ref below relies on this.
  for (const auto& e : list)
    if (!e.is_string()) return std::nullopt;
  // Episodes 0 and 1 both mean the first entry; episode 2 is index 1, and so on.
  const uint64_t index = episode <= 1 ? 0 : static_cast<uint64_t>(episode - 1);
  if (index >= list.size()) return std::nullopt;
  // Leading separators go, so that exactly one slash joins the parts: "/s1/e1.mkv" under "/m/show"
  // gives "/m/show/s1/e1.mkv". The view points into the parsed list, which must outlive it.
  std::string_view entry = list[index].get_ref<const std::string&>();
  while (!entry.empty() && (entry.front() == '/' || entry.front() == '\\')) entry.remove_prefix(1);
  std::string out = m.path;
  if (out.empty() || out.back() != '/') out += '/';
  out += entry;
  return out;
}

// Keeps one row per movie and episode: a later position replaces the earlier one and renews its
// time. An id without a movie fails on the foreign key.
Status upsert_progress(db::Connection& c, int64_t movie_id, int64_t episode, double position_secs) {
  VM_TRY(auto st, c.prepare("INSERT INTO progress (movie_id, episode, position_secs, updated_at) "
                            "VALUES (?1, ?2, ?3, unixepoch()) ON CONFLICT(movie_id, episode) DO UPDATE "
                            "SET position_secs = excluded.position_secs, updated_at = excluded.updated_at"));
  st.bind(1, movie_id).bind(2, episode).bind(3, position_secs);
  return st.run();
}

Result<std::vector<PlaceRoot>> list_place_roots(db::Connection& c) {
  VM_TRY(auto st, c.prepare("SELECT id, path, mounted_root FROM place"));
  std::vector<PlaceRoot> out;
  for (;;) {
    VM_TRY(bool row, st.step());
    if (!row) break;
    PlaceRoot r;
    VM_TRY(r.id, st.get_i64(0));
    VM_TRY(r.path, st.get_text(1));
    VM_TRY(auto mounted, st.get_opt_i64(2));
    // NULL leaves the field at its default, since no walk has settled it yet; otherwise 0 is false
    // and any other number true.
    if (mounted) r.mounted_root = *mounted != 0;
    out.push_back(std::move(r));
  }
  return out;
}

// The caller's statement must be bound already and give id, path and name as its first three
// columns; the rows keep its order.
Result<std::vector<PlaceRow>> map_place_rows(db::Statement& rows) {
  std::vector<PlaceRow> out;
  for (;;) {
    VM_TRY(bool row, rows.step());
    if (!row) break;
    PlaceRow r;
    VM_TRY(r.id, rows.get_i64(0));
    VM_TRY(r.path, rows.get_text(1));
    VM_TRY(r.name, rows.get_opt_text(2));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<PlaceRow>> list_places(db::Connection& c) {
  VM_TRY(auto st, c.prepare("SELECT id, path, name FROM place ORDER BY id"));
  return map_place_rows(st);
}

// Adding a path that is already there updates its name and keeps its row, so the id and the movies
// that refer to it stay.
Result<int64_t> add_place(db::Connection& c, std::string_view path, const std::optional<std::string>& name) {
  {
    VM_TRY(auto st, c.prepare("INSERT INTO place (path, name) VALUES (?1, ?2) "
                              "ON CONFLICT(path) DO UPDATE SET name = excluded.name"));
    st.bind(1, path).bind(2, name);
    VM_CHECK(st.run());
  }
  // Looked up by path, because SQLite's last insert id does not name this row when the insert
  // became an update.
  VM_TRY(auto st, c.prepare("SELECT id FROM place WHERE path = ?1"));
  st.bind(1, path);
  VM_TRY(bool row, st.step());
  if (!row) return fail("place row missing after insert");
  return st.get_i64(0);
}

// The foreign keys take the place's movies along, and with them their progress. An unknown id
// deletes nothing and still succeeds.
Status remove_place(db::Connection& c, int64_t id) {
  VM_TRY(auto st, c.prepare("DELETE FROM place WHERE id = ?1"));
  st.bind(1, id);
  return st.run();
}

// Keeps the slash after the root, as the path join in kMovieSelect needs it: "/m/a/x.mkv" without
// "/m/a" is "/x.mkv". A path that does not start with the root comes back whole. The result views
// the caller's text.
std::string_view strip_root_prefix(std::string_view path, std::string_view root) {
  if (path.substr(0, root.size()) == root) return path.substr(root.size());
  return path;
}

Result<std::optional<std::string>> config_get(db::Connection& c, std::string_view key) {
  VM_TRY(auto st, c.prepare("SELECT value FROM config WHERE key = ?1"));
  st.bind(1, key);
  VM_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  VM_TRY(std::string value, st.get_text(0));
  return std::optional<std::string>{std::move(value)};
}

Status config_set(db::Connection& c, std::string_view key, std::string_view value) {
  VM_TRY(auto st, c.prepare("INSERT INTO config (key, value) VALUES (?1, ?2) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  st.bind(1, key).bind(2, value);
  return st.run();
}

// On unless the stored value is exactly "off": a missing key or any other text counts as on. A
// failed read counts as off.
bool hw_accel_enabled(db::Connection& c) {
  auto v = config_get(c, "hw_accel");
  if (!v) return false;
  return !(*v && **v == "off");
}

const std::vector<std::string>& default_search_extensions() {
  static const std::vector<std::string> kDefault = {"mp4", "mkv", "avi", "mov", "webm",
                                                    "ts",  "m2ts", "wmv", "flv"};
  return kDefault;
}

// Uses the stored JSON array only as a whole: a failed read, bad JSON, an empty array or a single
// entry that is not a string gives the default list. Entries are lowered, so ["MKV","mp4"] gives
// mkv and mp4.
std::vector<std::string> search_extensions(db::Connection& c) {
  auto stored = config_get(c, "search_extensions");
  if (!stored || !*stored) return default_search_extensions();
  auto parsed = json::parse(**stored);
  if (!parsed || !parsed->is_array() || parsed->empty()) return default_search_extensions();
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (const auto& e : *parsed) {
    if (!e.is_string()) return default_search_extensions();
    out.push_back(unicode_lower(e.get_ref<const std::string&>()));
  }
  return out;
}

Result<bool> set_movie_cover(db::Connection& c, int64_t movie_id, std::string_view cover_path) {
  VM_TRY(auto st, c.prepare("UPDATE movie SET cover = ?2 WHERE id = ?1"));
  st.bind(1, movie_id).bind(2, cover_path);
  VM_CHECK(st.run());
  // False when no movie has this id. SQLite counts matched rows, so storing the same cover again
  // still gives true. Read it before another statement runs on the connection.
  return c.changes() > 0;
}

Status stamp_probed_at(db::Connection& c, int64_t movie_id) {
  VM_TRY(auto st, c.prepare("UPDATE movie SET probed_at = unixepoch() WHERE id = ?1"));
  st.bind(1, movie_id);
  return st.run();
}

// The one place that sets a movie's JSON form, for single movies, lists and pieces alike.
// children_json goes in as a string holding JSON, not as a nested array, and progress is an array
// even when empty.
void write_movie(json::Writer& w, const Movie& m) {
  w.begin_object();
  w.member("id", m.id)
      .member("title", m.title)
      .member("relativePath", m.relative_path)
      .member("placeId", m.place_id)
      .member("path", m.path)
      .member("duration", m.duration)
      .member("cover", m.cover)
      .member("childrenJson", m.children_json)
      .member("addedAt", m.added_at)
      .member("container", m.container)
      .member("videoCodec", m.video_codec)
      .member("audioCodec", m.audio_codec)
      .member("width", m.width)
      .member("height", m.height)
      .member("playability", m.playability);
  w.key("progress").begin_array();
  for (const auto& p : m.progress) write_progress(w, p);
  w.end_array();
  w.end_object();
}

std::string serialize_movie(const Movie& m) {
  json::Writer w(512);
  write_movie(w, m);
  return w.take();
}

namespace {

// An upper estimate of a movie's JSON length, so that a long list is written without
// regrowing its buffer.
size_t movie_json_estimate(const Movie& m) {
  constexpr size_t kFixed = 420;       // member names, numbers and nulls
  constexpr size_t kPerProgress = 80;  // {"episode":…,"positionSecs":…,"updatedAt":…}
  auto len = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  // children_json counts twice because its quotes are escaped inside the string.
  const size_t text = len(m.title) + m.relative_path.size() + m.path.size() + len(m.cover) +
                      2 * len(m.children_json) + len(m.container) + len(m.video_codec) + len(m.audio_codec) +
                      len(m.playability);
  // An eighth of the text is added for other escapes: 800 bytes of text and two progress rows give
  // 420 + 800 + 100 + 160 = 1480.
  return kFixed + text + text / 8 + m.progress.size() * kPerProgress;
}

}  // namespace

std::string serialize_movies(std::span<const Movie> movies) {
  // Starts at 2 for the brackets of the array.
  size_t estimate = 2;
  for (const auto& m : movies) estimate += movie_json_estimate(m);
  json::Writer w(estimate);
  w.begin_array();
  for (const auto& m : movies) write_movie(w, m);
  w.end_array();
  return w.take();
}

}  // namespace vm
