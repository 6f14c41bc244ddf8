// Movie rows: reads with their progress, the list (whole, as JSON, in pieces), the
// file of an episode and the progress writer.
#include "library/catalog.h"

#include <algorithm>

#include "core/json_read.h"

namespace vm {

namespace {

// read_movie reads these columns by number, so a column added or moved here needs the same change
// there. The path is joined without adding a separator: place "/media" and relative path "/a.mkv"
// give "/media/a.mkv".
constexpr std::string_view kMovieSelect =
    "SELECT m.id, m.title, m.relative_path, m.place_id, p.path || m.relative_path AS path, "
    "m.duration, m.cover, m.children_json, m.added_at, m.container, m.video_codec, "
    "m.audio_codec, m.width, m.height, m.playability "
    "FROM movie m JOIN place p ON p.id = m.place_id";

// Takes a row of kMovieSelect. A column of the wrong type ends the read with its error; progress
// stays empty, since the callers fill it from a query of their own.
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

// Escapes with the backslash that the queries name in ESCAPE: "50%_a" becomes "%50\%\_a%". An
// empty search gives "%%", which still matches no NULL title, so the queries test ?1 = ''
// separately to keep untitled movies.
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

struct MovieListing {
  db::Statement movies;
  int64_t expected = 0;  // an upper bound of the rows, for sizing
};

Result<MovieListing> prepare_movie_list(db::Connection& c, const MoviesQuery& q) {
  const std::string search = q.search.value_or("");
  std::string sql(kMovieSelect);
  sql += " WHERE ?1 = '' OR m.title LIKE ?2 ESCAPE '\\' ORDER BY m.id";
  // ?3 and ?4 exist only with this clause, so they are bound under the same condition below.
  if (q.limit) sql += " LIMIT ?3 OFFSET ?4";
  MovieListing out;
  VM_TRY(out.movies, c.prepare(sql));
  out.movies.bind(1, search).bind(2, like_pattern(search));
  if (q.limit) {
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
  // The table's count tells nothing of how many titles match, so a search reserves room for 64 at
  // most and the vector grows past that when needed.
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
    // A merge of two lists in id order. With progress rows for movies 3, 3 and 7, attaching 3
    // takes two rows and leaves 7 pending, attaching 5 returns at once, and attaching 7 takes the
    // pending row. Movies must therefore come in ascending id: rows once skipped are not read
    // again.
    for (;;) {
      // Steps only after the previous row was used up. At the end consumed_ stays false, so the
      // finished statement is not stepped again, which in SQLite would start it over.
      if (!started_ || consumed_) {
        started_ = true;
        VM_TRY(has_row_, st_.step());
        consumed_ = false;
        if (has_row_) {
          VM_TRY(movie_id_, st_.get_i64(0));
        }
      }
      if (!has_row_ || movie_id_ > movie.id) return {};
      consumed_ = true;
      // Progress of a movie the listing left out, for example through the search.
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

Result<std::optional<Movie>> get_movie(db::Connection& c, int64_t id) {
  std::string sql(kMovieSelect);
  sql += " WHERE m.id = ?1";
  VM_TRY(auto st, c.prepare(sql));
  st.bind(1, id);
  VM_TRY(bool row, st.step());
  // An unknown id is a success with an empty optional, not an error.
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
  // The listing is ordered by id, as attach requires.
  for (Movie& m : movies) VM_CHECK(progress.attach(m));
  return movies;
}

Result<std::string> list_movies_json(db::Connection& c, const MoviesQuery& q) {
  MovieListPieces pieces(q);
  std::string out;
  while (!pieces.done()) {
    VM_TRY(std::string piece, pieces.next(c));
    if (out.empty()) {
      out = std::move(piece);
    } else {
      out += piece;
    }
  }
  return out;
}

// Both bounds are raised to at least 1: with 0 a call would write no movie and done_ would never
// be reached. The body reads q_, because q has already been moved from.
MovieListPieces::MovieListPieces(MoviesQuery q, size_t rows, size_t bytes)
    : q_(std::move(q)), rows_(std::max<size_t>(rows, 1)), bytes_(std::max<size_t>(bytes, 1)) {
  if (q_.limit) {
    remaining_ = std::clamp<int64_t>(*q_.limit, 1, kMaxMoviesLimit);
    offset_ = std::max<int64_t>(q_.offset.value_or(0), 0);
  }
}

Result<std::string> MovieListPieces::next(db::Connection& c, std::string spare) {
  if (done_) return std::string();
  // A piece's text fits its bound and one movie more: sized so, a buffer never doubles
  // past it while the piece is written.
  const size_t want = std::max(last_capacity_, std::min<size_t>(bytes_ + bytes_ / 8, kMovieListPieceBytes * 2));
  // With the default 64 KiB the wanted size is 65536 + 8192 = 73728 bytes, or the previous piece's
  // capacity if larger. A smaller spare is not used.
  if (spare.capacity() >= want) {
    writer_.reuse(std::move(spare));
  } else {
    writer_.reserve(want);
  }
  if (!started_) {
    started_ = true;
    writer_.begin_array();
  }
  // Capped before the cast: the default SIZE_MAX would otherwise turn into -1 and the loop below
  // would write nothing.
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
  bool exhausted = false;
  // The writer's text holds the earlier pieces' bracket or comma state only, not their
  // bytes: its size is this piece's.
  const size_t start = writer_.size();
  // The size is tested before each movie, so one is never cut in two and a large one may overshoot
  // the bound. Both bounds being at least 1, a call either writes a movie or finds the rows
  // exhausted.
  while (written < batch && writer_.size() - start < bytes_) {
    VM_TRY(bool row, st.step());
    if (!row) {
      exhausted = true;
      break;
    }
    VM_TRY(Movie m, read_movie(st));
    // Opened at the first movie of this piece, so progress of earlier pieces is not read again,
    // and a piece without movies runs no progress query.
    if (!progress) {
      VM_TRY(auto cursor, ProgressCursor::open(c, m.id));
      progress.emplace(std::move(cursor));
    }
    VM_CHECK(progress->attach(m));
    write_movie(writer_, m);
    last = m.id;
    ++written;
  }
  // next_id_ already lies past the skipped movies; applying the offset again would drop more at
  // every piece.
  offset_ = 0;
  if (remaining_) *remaining_ -= written;
  // With a limit of 5 and 2 rows a piece, the batches are 2, 2 and 1, and the third closes the
  // array. Without a limit, a list that ends exactly with a batch is noticed only by the next
  // call, which then writes the bracket alone. The INT64_MAX test keeps last + 1 from overflowing.
  if (exhausted || (remaining_ && *remaining_ <= 0) || last == INT64_MAX) {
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

std::optional<std::string> episode_file(const Movie& m, int64_t episode) {
  if (!m.children_json) {
    if (episode == 0) return m.path;
    return std::nullopt;
  }
  if (episode < 0) return std::nullopt;
  auto parsed = json::parse(*m.children_json);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const auto& list = *parsed;
  // One entry that is not a text rejects the whole list, even when the wanted entry is fine.
  for (const auto& e : list)
    if (!e.is_string()) return std::nullopt;
  // Episodes 0 and 1 give index 0, episode 2 gives index 1.
  const uint64_t index = episode <= 1 ? 0 : static_cast<uint64_t>(episode - 1);
  if (index >= list.size()) return std::nullopt;
  std::string_view entry = list[index].get_ref<const std::string&>();
  while (!entry.empty() && (entry.front() == '/' || entry.front() == '\\')) entry.remove_prefix(1);
  // Leading separators are gone from the entry, so exactly one joins the parts: "/media/Show" and
  // "/S1/e1.mkv" give "/media/Show/S1/e1.mkv".
  std::string out = m.path;
  if (out.empty() || out.back() != '/') out += '/';
  out += entry;
  return out;
}

// One row exists per movie and episode; a later call overwrites it even when the new position is
// lower.
Status upsert_progress(db::Connection& c, int64_t movie_id, int64_t episode, double position_secs) {
  VM_TRY(auto st, c.prepare("INSERT INTO progress (movie_id, episode, position_secs, updated_at) "
                            "VALUES (?1, ?2, ?3, unixepoch()) ON CONFLICT(movie_id, episode) DO UPDATE "
                            "SET position_secs = excluded.position_secs, updated_at = excluded.updated_at"));
  st.bind(1, movie_id).bind(2, episode).bind(3, position_secs);
  return st.run();
}

}  // namespace vm
