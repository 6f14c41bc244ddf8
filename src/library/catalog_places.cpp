// Places: the folders the scan walks.
#include "library/catalog.h"

namespace vm {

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
    // NULL stays an empty optional, so "not known yet" remains distinct from a stored 0.
    if (mounted) r.mounted_root = *mounted != 0;
    out.push_back(std::move(r));
  }
  return out;
}

// A place without recorded folders has no entry in the result, rather than an empty one.
Result<std::map<int64_t, MountFolders>> list_mount_folders(db::Connection& c) {
  VM_TRY(auto st, c.prepare("SELECT place_id, relative_path, fs FROM mount_folder"));
  std::map<int64_t, MountFolders> out;
  for (;;) {
    VM_TRY(bool row, st.step());
    if (!row) break;
    VM_TRY(int64_t place, st.get_i64(0));
    VM_TRY(std::string rel, st.get_text(1));
    VM_TRY(auto fs, st.get_opt_text(2));
    out[place].emplace(std::move(rel), std::move(fs));
  }
  return out;
}

// Replaces the whole record of the place; an empty map just clears it.
Status set_mount_folders(db::Connection& c, int64_t place_id, const MountFolders& folders) {
  VM_TRY(auto del, c.prepare("DELETE FROM mount_folder WHERE place_id = ?1"));
  del.bind(1, place_id);
  VM_CHECK(del.run());
  VM_TRY(auto ins, c.prepare("INSERT INTO mount_folder (place_id, relative_path, fs) VALUES (?1, ?2, ?3)"));
  for (const auto& [rel, fs] : folders) {
    // SQLite refuses new bindings on a statement that has run until it is reset.
    VM_CHECK(ins.reset());
    ins.bind(1, place_id).bind(2, rel).bind(3, fs);
    VM_CHECK(ins.run());
  }
  return {};
}

// Columns are read by position, and the statement is stepped to its end.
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

Result<int64_t> add_place(db::Connection& c, std::string_view path, const std::optional<std::string>& name) {
  {
    // The conflict branch updates the row in place, so its id and the movies that refer to it
    // survive. An absent name overwrites a stored one with NULL.
    VM_TRY(auto st, c.prepare("INSERT INTO place (path, name) VALUES (?1, ?2) "
                              "ON CONFLICT(path) DO UPDATE SET name = excluded.name"));
    st.bind(1, path).bind(2, name);
    VM_CHECK(st.run());
  }
  // The id is looked up by path because SQLite's last insert id does not change when the conflict
  // branch updates an existing row.
  VM_TRY(auto st, c.prepare("SELECT id FROM place WHERE path = ?1"));
  st.bind(1, path);
  VM_TRY(bool row, st.step());
  if (!row) return fail("place row missing after insert");
  return st.get_i64(0);
}

// Movies and progress go through the schema's cascades, which need foreign keys switched on. An id
// without a row deletes nothing and still succeeds.
Status remove_place(db::Connection& c, int64_t id) {
  VM_TRY(auto st, c.prepare("DELETE FROM place WHERE id = ?1"));
  st.bind(1, id);
  return st.run();
}

// "/media/a.mkv" with root "/media" gives "/a.mkv", the form movie rows store. A path shorter than
// the root comes back whole.
std::string_view strip_root_prefix(std::string_view path, std::string_view root) {
  if (path.substr(0, root.size()) == root) return path.substr(root.size());
  return path;
}

}  // namespace vm
