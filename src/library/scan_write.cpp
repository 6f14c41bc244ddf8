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

  // Each file system present in a place's walk, with the folders it is mounted at.
  std::unordered_map<const WalkedPlace*, std::unordered_map<std::string, std::vector<std::string>>> disk_keys;
  for (auto& [id, w] : counted) {
    for (const auto& [key, fs] : w->present)
      if (!fs.empty()) disk_keys[w][fs].push_back(key);
    w->empty_with_rows.assign(w->empty_mounts.size(), false);
  }
  // The file system a found row lies on, as its row records it (NULL: none).
  auto disk_of = [](const WalkedPlace& w, std::string_view rel) -> std::optional<std::string_view> {
    if (w.present.empty()) return std::nullopt;
    const std::string& fs = disk_at(w.present, rel);
    if (fs.empty()) return std::nullopt;
    return fs;
  };

  struct Change {
    WalkedPlace* place;
    size_t index;
    int64_t id;
  };
  // A row of a disk that is mounted at another folder of the place now.
  struct Moving {
    WalkedPlace* place;
    int64_t id;
    std::string rel;
    std::optional<std::string> cover;
    const std::vector<std::string>* keys;  // where its disk is now
  };
  std::vector<Change> changed;
  std::vector<std::pair<int64_t, std::optional<std::string>>> retag;
  std::vector<Moving> moving;
  std::vector<GoneRow> gone;
  {
    VM_TRY(auto st, c.prepare("SELECT id, relative_path, place_id, title, children_json, cover, disk FROM movie"));
    for (;;) {
      VM_TRY(bool row, st.step());
      if (!row) break;
      VM_TRY(int64_t id, st.get_i64(0));
      VM_TRY(std::string_view rel, st.get_text_view(1));
      VM_TRY(int64_t place_id, st.get_i64(2));
      VM_TRY(auto title, st.get_opt_text_view(3));
      VM_TRY(auto children, st.get_opt_text_view(4));
      VM_TRY(auto cover, st.get_opt_text_view(5));
      VM_TRY(auto disk, st.get_opt_text_view(6));
      auto place = counted.find(place_id);
      if (place == counted.end()) continue;
      WalkedPlace& w = *place->second;
      for (size_t i = 0; i < w.empty_mounts.size(); ++i)
        if (path_inside(w.empty_mounts[i], rel)) w.empty_with_rows[i] = true;
      const bool tagged = disk && !disk->empty();
      // Its disk is in this walk, but at another folder than the row's (a second disk of
      // the label took the folder, and this one got LABEL1): the row follows its disk.
      const std::vector<std::string>* elsewhere = nullptr;
      if (tagged) {
        const auto& keys = disk_keys[&w];
        if (auto it = keys.find(std::string(*disk)); it != keys.end() && !under_any(rel, it->second))
          elsewhere = &it->second;
      }
      auto hit = w.found.index.find(rel);
      if (hit != w.found.index.end() && !elsewhere) {
        w.seen[hit->second] = true;
        const FoundRows::Row& m = w.found.rows[hit->second];
        // NULL differs from every title; an unchanged row is already what the upsert writes.
        if (!title || *title != m.title || !same_text(children, m.children_json)) {
          changed.push_back({&w, hit->second, id});
        } else if (auto now = disk_of(w, rel); disk != now) {
          // Filled on the first walk that sees it, or taken by the disk present now.
          retag.emplace_back(id, now ? std::optional<std::string>(*now) : std::nullopt);
        }
        continue;
      }
      std::optional<std::string> kept_cover = cover ? std::optional<std::string>(*cover) : std::nullopt;
      if (elsewhere) {
        moving.push_back({&w, id, std::string(rel), std::move(kept_cover), elsewhere});
        continue;
      }
      if (!w.unwalked.empty() && under_any(rel, w.unwalked)) continue;
      if (!w.below_links.empty() && strictly_under_any(rel, w.below_links)) continue;
      // Another file system holds its folder now: its own disk is away.
      if (tagged && *disk != disk_at(w.present, rel)) continue;
      gone.push_back({id, std::move(kept_cover)});
    }
  }

  WriteResult out;
  // A moving row takes the found row at the same path below its disk's new folder, where
  // no row of the catalog stands already: its id, position and cover go with it.
  struct Move {
    int64_t id;
    const WalkedPlace* place;
    const FoundRows::Row* to;
  };
  std::vector<Move> moves;
  for (Moving& m : moving) {
    WalkedPlace& w = *m.place;
    const FoundRows::Row* to = nullptr;
    for (const std::string& key : *m.keys) {
      for (size_t at = 1; at < m.rel.size() && !to; ++at) {
        if (m.rel[at] != '/') continue;
        auto hit = w.found.index.find(key + m.rel.substr(at));
        if (hit == w.found.index.end() || w.seen[hit->second]) continue;
        w.seen[hit->second] = true;
        to = &w.found.rows[hit->second];
      }
      if (to) break;
    }
    if (to) {
      moves.push_back({m.id, &w, to});
      continue;
    }
    if (!w.unwalked.empty() && under_any(m.rel, w.unwalked)) continue;
    if (!w.below_links.empty() && strictly_under_any(m.rel, w.below_links)) continue;
    gone.push_back({m.id, std::move(m.cover)});  // its disk is here without it
  }
  if (!moves.empty()) {
    // Through a path no row has, so that two disks that swapped folders pass each other.
    VM_TRY(auto park, c.prepare("UPDATE movie SET relative_path = char(1) || id WHERE id = ?1"));
    for (const Move& m : moves) {
      VM_CHECK(park.reset());
      park.bind(1, m.id);
      VM_CHECK(park.run());
    }
    VM_TRY(auto move, c.prepare("UPDATE movie SET relative_path = ?2, title = ?3, children_json = ?4, disk = ?5 "
                                "WHERE id = ?1"));
    for (const Move& m : moves) {
      VM_CHECK(move.reset());
      move.bind(1, m.id).bind(2, *m.to->relative_path).bind(3, m.to->title).bind(4, m.to->children_json);
      move.bind(5, disk_of(*m.place, *m.to->relative_path));
      VM_CHECK(move.run());
      out.summary.updated.push_back(m.id);
    }
  }
  // Before the writes: a found row may take the path of a row that leaves.
  std::sort(gone.begin(), gone.end(), [](const GoneRow& a, const GoneRow& b) { return a.id < b.id; });
  VM_TRY(auto del, c.prepare("DELETE FROM movie WHERE id = ?1"));
  for (GoneRow& r : gone) {
    VM_CHECK(del.reset());
    del.bind(1, r.id);
    VM_CHECK(del.run());
    out.summary.removed.push_back(r.id);
    if (r.cover) out.covers.push_back(std::move(*r.cover));
  }
  if (!retag.empty()) {
    VM_TRY(auto tag, c.prepare("UPDATE movie SET disk = ?2 WHERE id = ?1"));
    for (const auto& [id, disk] : retag) {
      VM_CHECK(tag.reset());
      tag.bind(1, id).bind(2, disk);
      VM_CHECK(tag.run());
    }
  }

  // The row's id comes from the rows read above for an update and from the insert for a
  // new row, not from a RETURNING clause, which makes each upsert take three times as
  // long: the lock is held for these writes.
  VM_TRY(auto upsert, c.prepare("INSERT INTO movie (relative_path, place_id, title, children_json, disk) "
                                "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(relative_path, place_id) DO UPDATE "
                                "SET title = excluded.title, children_json = excluded.children_json, "
                                "disk = excluded.disk"));
  std::optional<db::Statement> find_id;
  auto write = [&](const WalkedPlace& w, const FoundRows::Row& m, std::optional<int64_t> known) -> Result<int64_t> {
    VM_CHECK(upsert.reset());
    upsert.bind(1, *m.relative_path).bind(2, w.id).bind(3, m.title).bind(4, m.children_json);
    upsert.bind(5, disk_of(w, *m.relative_path));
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
    for (size_t i = 0; i < w.empty_mounts.size(); ++i)
      if (w.empty_with_rows[i]) out.summary.away.push_back(w.path + w.empty_mounts[i]);
  }

  VM_TRY(auto mark, c.prepare("UPDATE place SET mounted_root = ?2 WHERE id = ?1 AND mounted_root IS NOT ?2"));
  for (const auto& [id, w] : counted) {
    VM_CHECK(mark.reset());
    mark.bind(1, id).bind(2, static_cast<int64_t>(w->mounted_root));
    VM_CHECK(mark.run());
    if (w->mounts_changed) VM_CHECK(set_mount_folders(c, id, w->mounts));
  }

  VM_CHECK(tx.commit());
  return out;
}

}  // namespace vm::scan_detail
