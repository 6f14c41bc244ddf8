#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <fstream>
#include <sstream>

#include "core/path_inside.h"
#include "core/text.h"
#include "library/catalog.h"
#include "library/scan_internal.h"

namespace vm::scan_detail {

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U
#endif
std::optional<DirIdentity> identify(int dirfd, const char* name, int flags) {
  struct statx sx;
  if (statx(dirfd, name, flags, STATX_INO | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  DirIdentity out{{makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)}, std::nullopt};
  if (sx.stx_mask & STATX_MNT_ID) out.mount = sx.stx_mnt_id;
  return out;
}

bool mounted_below(const DirIdentity& self, const DirIdentity& parent) {
  if (self.id.dev != parent.id.dev) return true;
  return self.mount && parent.mount && *self.mount != *parent.mount;
}

std::optional<MountSeen> is_mount_point(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto self = identify(fd, "", AT_EMPTY_PATH);
  const auto parent = identify(fd, "..", 0);
  std::optional<MountSeen> out;
  if (self && parent) {
    out.emplace();
    out->mounted = mounted_below(*self, *parent);
    if (out->mounted) out->fs = fs_identity(fd, *self);
  }
  close(fd);
  return out;
}

namespace {

struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string type, source;
};

// The mount's line of /proc/self/mountinfo: "id parent major:minor root point options
// [optional fields] - type source super-options".
std::optional<MountEntry> mount_entry(uint64_t mount_id) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    uint64_t id = 0;
    std::string parent, devno, word;
    if (!(fields >> id >> parent >> devno) || id != mount_id) continue;
    MountEntry e;
    if (std::sscanf(devno.c_str(), "%u:%u", &e.major, &e.minor) != 2) return std::nullopt;
    while (fields >> word && word != "-") {
    }
    if (!(fields >> e.type >> e.source)) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

// The UUID the device manager names a block device by; readable without privileges
// where it runs (a desktop), absent in most containers.
std::optional<std::string> device_uuid(dev_t dev) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/dev/disk/by-uuid"), closedir);
  if (!dir) return std::nullopt;
  const int dfd = dirfd(dir.get());
  while (dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) return e->d_name;
  }
  return std::nullopt;
}

}  // namespace

std::string fs_identity(int fd, const DirIdentity& self) {
  std::optional<MountEntry> entry;
  if (self.mount) entry = mount_entry(*self.mount);
  if (entry && entry->major != 0)
    if (auto uuid = device_uuid(makedev(entry->major, entry->minor))) return "uuid:" + *uuid;
  char buf[96];
  struct statfs sf;
  if (fstatfs(fd, &sf) == 0 && (sf.f_fsid.__val[0] != 0 || sf.f_fsid.__val[1] != 0)) {
    std::snprintf(buf, sizeof buf, "fsid:%lx:%08x%08x", static_cast<unsigned long>(sf.f_type),
                  static_cast<unsigned>(sf.f_fsid.__val[0]), static_cast<unsigned>(sf.f_fsid.__val[1]));
    return buf;
  }
  // FUSE and network file systems give no fsid; their source ("host:/export", the
  // user's remote) is what a remount keeps. A block device's node name is not: another
  // disk gets it next.
  if (entry && entry->major == 0 && !entry->source.empty() && entry->source != "none" &&
      entry->source != entry->type)
    return "source:" + entry->type + ":" + entry->source;
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return "";
  if (!(sx.stx_mask & STATX_BTIME)) return "";  // device and inode alone change with a remount
  std::snprintf(buf, sizeof buf, "root:%u:%u:%llu:%lld.%u", sx.stx_dev_major, sx.stx_dev_minor,
                static_cast<unsigned long long>(sx.stx_ino), static_cast<long long>(sx.stx_btime.tv_sec),
                sx.stx_btime.tv_nsec);
  return buf;
}

namespace {

void collect(const DirNode& node, const std::string& root, bool no_record, bool top, Protected& out) {
  if (!top) {
    std::string key(strip_root_prefix(lossy_utf8(node.path), root));
    // A folder walked through another path is still a mount where this path meets it.
    if (node.mount_point) {
      out.mounts.emplace(key, node.fs);
      if (!node.skipped) out.present.emplace_back(key, node.fs);
    }
    if (node.skipped) return;
    // An empty mount of its own is a disk or share that is not there yet (a server that
    // shares its disk before mounting it): a user who emptied it removes the place.
    const bool empty_mount = node.mount_point && !node.unlisted && node.listed == 0;
    if (empty_mount) out.empty_mounts.push_back(key);
    if (node.via_link && !node.mount_point && !node.unlisted && node.listed > 0) out.linked_listing.insert(key);
    if (node.unlisted || empty_mount || (no_record && node.listed == 0 && !node.mount_point))
      out.unwalked.push_back(std::move(key));
  } else if (node.skipped) {
    return;
  }
  out.unwalked.insert(out.unwalked.end(), node.untyped.begin(), node.untyped.end());
  out.below_links.insert(out.below_links.end(), node.broken_links.begin(), node.broken_links.end());
  for (const auto& [at, sub] : node.subdirs) collect(*sub, root, no_record, false, out);
}

}  // namespace

void collect_protected(const DirNode& top, const std::string& root, const MountFolders* recorded, Protected& out) {
  collect(top, root, recorded == nullptr, true, out);
  // Innermost first, for disk_at.
  std::sort(out.present.begin(), out.present.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  if (!recorded) return;
  for (const auto& [key, fs] : *recorded) {
    if (out.mounts.count(key)) continue;  // present: walked as any folder
    // The release before judged a linked folder against the link's own folder and took a
    // link into another partition for a mount: judged once more by its target.
    if (!fs && out.linked_listing.count(key)) continue;
    out.unwalked.push_back(key);
    out.mounts.emplace(key, fs);  // a record of the release before stays one until present
  }
}

const std::string& disk_at(const std::vector<std::pair<std::string, std::string>>& present, std::string_view rel) {
  static const std::string none;
  for (const auto& [key, fs] : present)
    if (path_inside(key, rel)) return fs;
  return none;
}

}  // namespace vm::scan_detail
