/*
 * Maps asset URLs to image files below one allowed directory and reads them. A scope pattern is
 * reduced to its root, and a URL path is decoded to an absolute file path. That path is resolved
 * against the root and checked for containment, image type and file kind; the read then opens the
 * resolved path and checks the open file again, since the disk may change in between.
 */
#include "shell/asset_protocol.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/mime_table.h"
#include "core/path_inside.h"
#include "core/text.h"
#include "core/url.h"

namespace vm::shell {
namespace {

// Resolves symbolic links and ".." on disk, so the path must exist; any failure gives nullopt.
std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

AssetError refuse(AssetRefusal kind, std::string message) { return {kind, std::move(message)}; }

}  // namespace

std::string scope_root(std::string_view pattern, std::string_view app_data_dir) {
  std::string p(pattern);
  constexpr std::string_view kVar = "$APPDATA";
  if (p.compare(0, kVar.size(), kVar) == 0) p.replace(0, kVar.size(), app_data_dir);
  for (std::string_view suffix : {"/**", "/*"}) {
    if (ends_with(p, suffix)) {
      p.resize(p.size() - suffix.size());
      break;
    }
  }
  return p;
}

std::optional<std::string> decode_url_path(std::string_view s) {
  // A decoded "%00" is refused because C calls taking the path would stop at it and see a
  // different, shorter name.
  std::optional<std::string> out = percent_decode_strict(s);
  if (!out || out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::string asset_url(std::string_view path) {
  return std::string(kAssetScheme) + "://localhost/" + percent_encode(path, UrlKeep::Unreserved);
}

std::optional<std::string> asset_path_from_url_path(std::string_view url_path) {
  // Drops only the slash that separates host and path; the file's own leading slash comes encoded.
  // "/%2Fa%2Fb.png" gives "/a/b.png", while "/a/b.png" leaves "a/b.png" and is refused as
  // relative.
  if (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  std::optional<std::string> p = decode_url_path(url_path);
  if (!p || p->empty() || p->front() != '/') return std::nullopt;
  return p;
}


Result<ScopedAsset, AssetError> resolve_scoped_asset(std::string_view root, std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos)
    return fail(refuse(AssetRefusal::Forbidden, "asset path is not absolute"));
  std::optional<std::string> croot = canonical(std::string(root));
  if (!croot) return fail(refuse(AssetRefusal::NotFound, "asset scope root is missing"));
  std::optional<std::string> cpath = canonical(p);
  if (!cpath) return fail(refuse(AssetRefusal::NotFound, "asset not found"));
  // Both sides are canonical by now, so a link inside the root that points elsewhere is refused.
  // The root itself is no asset either.
  if (*cpath == *croot || !path_inside(*croot, *cpath))
    return fail(refuse(AssetRefusal::Forbidden, "asset path outside the allowed scope"));
  // Judged by the resolved name: a link "x.png" to "notes.txt" is not an image.
  std::optional<std::string_view> mime = image_mime_type(*cpath);
  if (!mime) return fail(refuse(AssetRefusal::Forbidden, "asset is not an image"));
  struct stat st {};
  if (::stat(cpath->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(refuse(AssetRefusal::Forbidden, "asset is not a regular file"));
  return ScopedAsset{std::move(*cpath), std::string(*mime)};
}

Result<AssetFile, AssetError> read_scoped_asset(std::string_view root, std::string_view path) {
  VM_TRY(ScopedAsset asset, resolve_scoped_asset(root, path));
  // O_NOFOLLOW fails if the last component has become a link since it was resolved, and O_NONBLOCK
  // keeps a FIFO put there from blocking the open.
  int fd = ::open(asset.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(refuse(AssetRefusal::NotFound, std::string("open asset: ") + std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(refuse(AssetRefusal::Forbidden, "asset is not a regular file"));
  }
  // Checked before the buffer is sized, so the limit also bounds the allocation.
  if (static_cast<uint64_t>(st.st_size) > kMaxAssetFile) {
    ::close(fd);
    return fail(refuse(AssetRefusal::Forbidden, "asset too large"));
  }
  AssetFile out{std::move(asset.mime), {}};
  out.bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // A read may return less than asked or be interrupted by a signal, hence the loop. The size from
  // fstat is the ceiling: bytes appended later are left out, and a file that shrank is trimmed
  // below to what was read.
  while (got < out.bytes.size()) {
    ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.bytes.resize(got);
  return out;
}

}  // namespace vm::shell
