#include "shell/cover_tile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/random.h"
#include "core/text.h"
#include "shell/file_text.h"

namespace vm::shell {
namespace {

// Names a cache file; not a digest of the content, which would need the source read first.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

Result<std::string> read_whole(const std::string& path) {
  VM_TRY(std::optional<std::string> text, read_file_text(path));
  if (!text) return fail("open " + path + ": " + std::strerror(ENOENT));
  return std::move(*text);
}

struct PixbufRef {
  GdkPixbuf* p = nullptr;
  ~PixbufRef() {
    if (p) g_object_unref(p);
  }
};

}  // namespace

std::string tile_cache_path(std::string_view cache_dir, std::string_view source, uint64_t size, int64_t mtime_ns) {
  return std::string(cache_dir) + "/" + to_hex(fnv1a(source), 16) + "-" + to_text_u(size) + "-" +
         to_text(mtime_ns) + ".jpg";
}

Status make_cover_tile(const std::string& source, const std::string& out) {
  GError* err = nullptr;
  PixbufRef full{gdk_pixbuf_new_from_file(source.c_str(), &err)};
  if (!full.p) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail("read cover " + source + ": " + why);
  }
  const int w = gdk_pixbuf_get_width(full.p);
  const int h = gdk_pixbuf_get_height(full.p);
  // The centre 2:3 part, as the tile's "object-fit: cover" would show it.
  int cw = w, ch = h;
  if (w * 3 > h * 2) cw = std::max(1, h * 2 / 3);
  else ch = std::max(1, w * 3 / 2);
  PixbufRef crop{gdk_pixbuf_new_subpixbuf(full.p, (w - cw) / 2, (h - ch) / 2, cw, ch)};
  if (!crop.p) return fail("crop cover " + source);
  const int th = std::min(ch, kTileHeight);
  const int tw = std::max(1, static_cast<int>((static_cast<int64_t>(cw) * th + ch / 2) / ch));
  PixbufRef tile{gdk_pixbuf_scale_simple(crop.p, tw, th, GDK_INTERP_BILINEAR)};
  if (!tile.p) return fail("scale cover " + source);

  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(out).parent_path(), ec);
  if (ec) return fail("create tile cache dir: " + ec.message());
  // Requests for the same tile may run at once: each writes a file of its own.
  uint64_t nonce = 0;
  if (!fill_random(&nonce, sizeof nonce).ok()) nonce = static_cast<uint64_t>(g_get_monotonic_time());
  const std::string tmp = out + ".part-" + to_hex(nonce, 16);
  if (!gdk_pixbuf_save(tile.p, tmp.c_str(), "jpeg", &err, "quality", "85", nullptr)) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    ::unlink(tmp.c_str());
    return fail("write tile " + out + ": " + why);
  }
  if (::rename(tmp.c_str(), out.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("write tile " + out + ": " + std::strerror(e));
  }
  return {};
}

Result<std::string> cover_tile(const std::string& cache_dir, const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail("stat " + source + ": " + std::strerror(errno));
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string path = tile_cache_path(cache_dir, source, static_cast<uint64_t>(st.st_size), mtime_ns);
  if (Result<std::string> cached = read_whole(path); cached.ok() && !cached->empty()) return cached;
  VM_CHECK(make_cover_tile(source, path));
  return read_whole(path);
}

}  // namespace vm::shell
