#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/path_inside.h"
#include "library/catalog.h"
#include "library/scan_internal.h"

namespace vm::scan_detail {

namespace {

struct GoneRow {
  int64_t id;
  std::optional<std::string> cover;
};

bool same_text(const std::optional<std::string_view>& stored, const std::optional<std::string>& scanned) {
  return stored.has_value() == scanned.has_value() && (!stored || *stored == *scanned);
}

}  // namespace

void delete_cover_file(const std::string& cover, const std::optional<std::string>& cover_dir) {
  if (!cover_dir) return;
  const size_t slash = cover.rfind('/');
  if (slash == std::string::npos) return;
  const std::string name = cover.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return;
  const std::string parent = slash == 0 ? "/" : cover.substr(0, slash);
  std::unique_ptr<char, decltype(&free)> real(realpath(parent.c_str(), nullptr), free);
  if (!real) return;
  const std::string real_parent = real.get();
  if (!path_inside(*cover_dir, real_parent)) return;
  (void)unlink(join_path(real_parent, name).c_str());
}

std::optional<std::string> canonical_cover_dir(AppHandle& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return std::nullopt;
  const std::string cover = (*dir / kCoverDirName).string();
  std::unique_ptr<char, decltype(&free)> real(realpath(cover.c_str(), nullptr), free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

Result<WriteResult> write_phase(db::Connection& c, std::vector<WalkedPlace>& walked) {
  VM_TRY(auto tx, db::Transaction::begin(c, "BEGIN DEFERRED"));
  VM_TRY(auto places, list_place_roots(c));
  // A place counts when it still exists with the path that was walked: SQLite reuses
  // the id of a place removed during the walk for the next one added.
  std::unordered_map<int64_t, std::string> current;
  for (auto& p : places) current.emplace(p.id, std::move(p.path));
  std::unordered_map<int64_t, WalkedPlace*> counted;
  for (auto& w : walked) {
    auto it = current.find(w.id);
    if (it != current.end() && it->second == w.path) counted.emplace(w.id, &w);
  }

  struct Change {
    WalkedPlace* place;
    size_t index;
    int64_t id;
  };
  std::vector<Change> changed;
  std::vector<GoneRow> gone;
  {
    VM_TRY(auto st, c.prepare("SELECT id, relative_path, place_id, title, children_json, cover FROM movie"));
    for (;;) {
      VM_TRY(bool row, st.step());
      if (!row) break;
      VM_TRY(int64_t id, st.get_i64(0));
      VM_TRY(std::string_view rel, st.get_text_view(1));
      VM_TRY(int64_t place_id, st.get_i64(2));
      VM_TRY(auto title, st.get_opt_text_view(3));
      VM_TRY(auto children, st.get_opt_text_view(4));
      VM_TRY(auto cover, st.get_opt_text_view(5));
      auto place = counted.find(place_id);
      if (place == counted.end()) continue;
      WalkedPlace& w = *place->second;
      auto hit = w.found.index.find(rel);
      if (hit == w.found.index.end()) {
        if (!w.unwalked.empty() && under_any(rel, w.unwalked)) continue;
        if (!w.below_links.empty() && strictly_under_any(rel, w.below_links)) continue;
        gone.push_back({id, cover ? std::optional<std::string>(*cover) : std::nullopt});
        continue;
      }
      w.seen[hit->second] = true;
      const FoundRows::Row& m = w.found.rows[hit->second];
      // NULL differs from every title; an unchanged row is already what the upsert writes.
      if (!title || *title != m.title || !same_text(children, m.children_json)) changed.push_back({&w, hit->second, id});
    }
  }

  WriteResult out;
  // The row's id comes from the rows read above for an update and from the insert for a
  // new row, not from a RETURNING clause, which makes each upsert take three times as
  // long: the lock is held for these writes.
  VM_TRY(auto upsert, c.prepare("INSERT INTO movie (relative_path, place_id, title, children_json) "
                                "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(relative_path, place_id) DO UPDATE "
                                "SET title = excluded.title, children_json = excluded.children_json"));
  std::optional<db::Statement> find_id;
  auto write = [&](const WalkedPlace& w, const FoundRows::Row& m, std::optional<int64_t> known) -> Result<int64_t> {
    VM_CHECK(upsert.reset());
    upsert.bind(1, *m.relative_path).bind(2, w.id).bind(3, m.title).bind(4, m.children_json);
    const int64_t before = c.last_insert_rowid();
    VM_CHECK(upsert.run());
    if (known) return *known;
    // A new row's id is above every id ever given, so it differs from the last one; the same
    // id means the row existed after all and was updated.
    if (const int64_t id = c.last_insert_rowid(); id != before) return id;
    if (!find_id) {
      VM_TRY(auto st, c.prepare("SELECT id FROM movie WHERE relative_path = ?1 AND place_id = ?2"));
      find_id.emplace(std::move(st));
    }
    VM_CHECK(find_id->reset());
    find_id->bind(1, *m.relative_path).bind(2, w.id);
    VM_TRY(bool row, find_id->step());
    if (!row) return fail("upserted row not found");
    return find_id->get_i64(0);
  };
  for (const Change& ch : changed) {
    VM_TRY(int64_t id, write(*ch.place, ch.place->found.rows[ch.index], ch.id));
    out.summary.updated.push_back(id);
  }
  std::vector<const FoundRows::Row*> fresh;
  for (auto& w : walked) {
    if (!counted.count(w.id)) continue;  // removed or replaced during the walk
    fresh.clear();
    for (size_t i = 0; i < w.found.rows.size(); ++i)
      if (!w.seen[i]) fresh.push_back(&w.found.rows[i]);
    // In key order the unique index grows at its end: a first scan of a large library
    // writes in a fraction of the time, and new ids follow the paths.
    std::sort(fresh.begin(), fresh.end(),
              [](const FoundRows::Row* a, const FoundRows::Row* b) { return *a->relative_path < *b->relative_path; });
    for (const FoundRows::Row* row : fresh) {
      VM_TRY(int64_t id, write(w, *row, std::nullopt));
      out.summary.added.push_back(id);
    }
  }

  VM_TRY(auto mark, c.prepare("UPDATE place SET mounted_root = ?2 WHERE id = ?1 AND mounted_root IS NOT ?2"));
  for (const auto& [id, w] : counted) {
    VM_CHECK(mark.reset());
    mark.bind(1, id).bind(2, static_cast<int64_t>(w->mounted_root));
    VM_CHECK(mark.run());
    if (w->mounts_changed) VM_CHECK(set_mount_folders(c, id, w->mounts));
  }

  std::sort(gone.begin(), gone.end(), [](const GoneRow& a, const GoneRow& b) { return a.id < b.id; });
  VM_TRY(auto del, c.prepare("DELETE FROM movie WHERE id = ?1"));
  for (GoneRow& r : gone) {
    VM_CHECK(del.reset());
    del.bind(1, r.id);
    VM_CHECK(del.run());
    out.summary.removed.push_back(r.id);
    if (r.cover) out.covers.push_back(std::move(*r.cover));
  }
  VM_CHECK(tx.commit());
  return out;
}

}  // namespace vm::scan_detail
