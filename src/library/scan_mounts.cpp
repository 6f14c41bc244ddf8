#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

std::optional<bool> is_mount_point(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto self = identify(fd, "", AT_EMPTY_PATH);
  const auto parent = identify(fd, "..", 0);
  close(fd);
  if (!self || !parent) return std::nullopt;
  return mounted_below(*self, *parent);
}

namespace {

void collect(const DirNode& node, const std::string& root, bool no_record, bool top, Protected& out) {
  if (!top) {
    std::string key(strip_root_prefix(lossy_utf8(node.path), root));
    // A folder walked through another path is still a mount where this path meets it.
    if (node.mount_point) out.mounts.insert(key);
    if (node.skipped) return;
    if (node.unlisted || (no_record && node.listed == 0 && !node.mount_point)) out.unwalked.push_back(std::move(key));
  } else if (node.skipped) {
    return;
  }
  out.unwalked.insert(out.unwalked.end(), node.untyped.begin(), node.untyped.end());
  out.below_links.insert(out.below_links.end(), node.broken_links.begin(), node.broken_links.end());
  for (const auto& [at, sub] : node.subdirs) collect(*sub, root, no_record, false, out);
}

}  // namespace

void collect_protected(const DirNode& top, const std::string& root, const std::set<std::string>* recorded,
                       Protected& out) {
  collect(top, root, recorded == nullptr, true, out);
  if (!recorded) return;
  for (const auto& r : *recorded) {
    if (out.mounts.count(r)) continue;  // present: walked as any folder
    out.unwalked.push_back(r);
    out.mounts.insert(r);
  }
}

}  // namespace vm::scan_detail
