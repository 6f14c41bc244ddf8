/*
 * Answers the library, place and settings commands by calling catalog functions and writing their
 * results as JSON text. A body decodes the database handle and then its arguments in order, so the
 * first bad one decides the rejection and no statement runs before all are decoded. The catalog
 * call goes through with_catalog, except in playability, and outer_text turns its error into a
 * Rejection that VM_TRY can return from the handler.
 */
#include <mutex>

#include "commands/handlers.h"
#include "core/json_writer.h"
#include "library/catalog.h"
#include "library/playability.h"

namespace vm::commands::handlers {

// Each command holds the catalog lock for its statements only and writes its answer
// after releasing it. Failures reject with the outermost message.

namespace {

// Stands both for a command without a result and for a movie or setting that was not found.
constexpr const char* kNull = "null";

template <class T>
Decoded<T> outer_text(Result<T> r) {
  if (!r) return fail(Rejection::text(r.error().outer()));
  return std::move(r).value();
}
// A Status carries no value, so success becomes true: VM_TRY needs something to bind, which the
// callers mark as unused.
Decoded<bool> outer_text(Status s) {
  if (!s) return fail(Rejection::text(s.error().outer()));
  return true;
}

}  // namespace

// The vm:: prefix on the inner call is needed: inside this namespace the bare name means the
// handler itself. The new id is answered as bare digits, which already are valid JSON.
Outcome add_place(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(std::string path, in.text("path"));
  VM_TRY(std::optional<std::string> name, in.optional_text("name"));
  VM_TRY(int64_t id, outer_text(with_catalog(db, [&](db::Connection& c) { return vm::add_place(c, path, name); })));
  return std::to_string(id);
}

Outcome remove_place(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(int64_t id, in.integer("id"));
  VM_TRY([[maybe_unused]] bool done,
         outer_text(with_catalog(db, [&](db::Connection& c) { return vm::remove_place(c, id); })));
  return std::string(kNull);
}

Outcome list_places(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(std::vector<PlaceRow> places, outer_text(with_catalog(db, [](db::Connection& c) { return vm::list_places(c); })));
  // The size argument follows the row count: 3 places give 64 + 3 * 64 = 256. The rows are copies
  // by now, so writing them needs no lock.
  json::Writer w(64 + places.size() * 64);
  w.begin_array();
  for (const auto& p : places) w.begin_object().member("id", p.id).member("path", p.path).member("name", p.name).end_object();
  w.end_array();
  return w.take();
}

Outcome query_movies(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(std::optional<MoviesQuery> query, in.optional_movies_query("query"));
  // A missing query is no error; it lists with the default MoviesQuery.
  MoviesQuery q = query.value_or(MoviesQuery{});
  VM_TRY(std::vector<Movie> movies, outer_text(with_catalog(db, [&](db::Connection& c) { return list_movies(c, q); })));
  return serialize_movies(movies);
}

Outcome query_movie(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(int64_t id, in.integer("id"));
  VM_TRY(std::optional<Movie> movie, outer_text(with_catalog(db, [&](db::Connection& c) { return get_movie(c, id); })));
  // An unknown id resolves with null instead of rejecting, so the caller must tell "no such movie"
  // from a failure.
  return movie ? serialize_movie(*movie) : std::string(kNull);
}

// A missing episode is stored as 0, so leaving it out and sending 0 address the same progress
// entry.
Outcome update_progress(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(int64_t movie_id, in.integer("movieId"));
  VM_TRY(std::optional<int64_t> episode, in.optional_integer("episode"));
  VM_TRY(double position, in.number("positionSecs"));
  VM_TRY([[maybe_unused]] bool done, outer_text(with_catalog(db, [&](db::Connection& c) {
           return upsert_progress(c, movie_id, episode.value_or(0), position);
         })));
  return std::string(kNull);
}

// As in update_progress, a missing episode counts as 0. The decision comes back as plain text and
// has to be quoted to become JSON.
Outcome playability(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(int64_t movie_id, in.integer("movieId"));
  VM_TRY(std::optional<int64_t> episode, in.optional_integer("episode"));
  // Takes and releases the lock itself; a probe runs here on the command thread, unlocked.
  VM_TRY(std::string decision, outer_text(resolve_playability(db, movie_id, episode.value_or(0))));
  return json::quote(decision);
}

Outcome get_config(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(std::string key, in.text("key"));
  VM_TRY(std::optional<std::string> value,
         outer_text(with_catalog(db, [&](db::Connection& c) { return config_get(c, key); })));
  // A key without a value answers null, while an empty text answers a quoted empty string; the two
  // stay distinguishable.
  return value ? json::quote(*value) : std::string(kNull);
}

Outcome set_config(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(std::string key, in.text("key"));
  VM_TRY(std::string value, in.text("value"));
  VM_TRY([[maybe_unused]] bool done,
         outer_text(with_catalog(db, [&](db::Connection& c) { return config_set(c, key, value); })));
  return std::string(kNull);
}

}  // namespace vm::commands::handlers
