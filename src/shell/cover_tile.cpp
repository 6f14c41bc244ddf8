#include "shell/cover_tile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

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

// A temporary rendition's name holds this; one older than kPartAge was left by a write
// that never finished.
constexpr std::string_view kPartMark = ".part-";
constexpr std::chrono::minutes kPartAge{10};

}  // namespace

std::string tile_cache_path(std::string_view cache_dir, std::string_view source, uint64_t size, int64_t mtime_ns) {
  return std::string(cache_dir) + "/" + to_hex(fnv1a(source), 16) + "-" + to_text_u(size) + "-" +
         to_text(mtime_ns) + ".jpg";
}

Result<std::string> render_cover_tile(const std::string& source) {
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
  gchar* buf = nullptr;
  gsize len = 0;
  if (!gdk_pixbuf_save_to_buffer(tile.p, &buf, &len, "jpeg", &err, "quality", "85", nullptr)) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail("encode tile " + source + ": " + why);
  }
  std::string bytes(buf, len);
  g_free(buf);
  return bytes;
}

namespace {

Status write_tile(const std::string& out, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(out).parent_path(), ec);
  if (ec) return fail("create tile cache dir: " + ec.message());
  // Requests for the same tile may run at once: each writes a file of its own.
  uint64_t nonce = 0;
  if (!fill_random(&nonce, sizeof nonce).ok()) nonce = static_cast<uint64_t>(g_get_monotonic_time());
  const std::string tmp = out + std::string(kPartMark) + to_hex(nonce, 16);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("write tile " + out + ": " + std::strerror(errno));
  size_t done = 0;
  int e = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(tmp.c_str(), out.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return fail("write tile " + out + ": " + std::strerror(e));
  }
  return {};
}

int64_t mtime_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Before the run's first rendition, so that the trim never judges one made meanwhile;
// the other first requests wait for it (a listing of the cover folder, once).
void trim_once(const std::string& cache_dir, const std::string& source) {
  static std::once_flag once;
  std::call_once(once, [&] {
    try {
      trim_tile_cache(cache_dir, std::filesystem::path(source).parent_path().string());
    } catch (...) {
      // The cache stays as it is for this run.
    }
  });
}

}  // namespace

Status make_cover_tile(const std::string& source, const std::string& out) {
  VM_TRY(std::string bytes, render_cover_tile(source));
  return write_tile(out, bytes);
}

Result<std::string> cover_tile(const std::string& cache_dir, const std::string& source) {
  trim_once(cache_dir, source);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail("stat " + source + ": " + std::strerror(errno));
  const int64_t mtime_ns = mtime_of(st);
  const std::string path = tile_cache_path(cache_dir, source, static_cast<uint64_t>(st.st_size), mtime_ns);
  if (Result<std::string> cached = read_whole(path); cached.ok() && !cached->empty()) return cached;
  VM_TRY(std::string bytes, render_cover_tile(source));
  // A full or read-only cache only costs the next request the same work.
  (void)write_tile(path, bytes);
  return bytes;
}

TileTrim trim_tile_cache(const std::string& cache_dir, const std::string& cover_dir, uint64_t cap) {
  namespace fs = std::filesystem;
  TileTrim out;
  std::error_code ec;
  if (!fs::is_directory(cache_dir, ec)) return out;
  // The names of the current renditions of every cover (whether made yet or not).
  std::set<std::string> current;
  const std::string covers = fs::weakly_canonical(cover_dir, ec).string();
  if (ec) return out;
  for (fs::recursive_directory_iterator it(covers, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t mtime_ns = mtime_of(st);
    current.insert(fs::path(tile_cache_path(cache_dir, it->path().string(), static_cast<uint64_t>(st.st_size),
                                            mtime_ns)).filename().string());
  }
  // A cover folder that could not be listed to the end says nothing of what is stale.
  if (ec) return out;
  struct Kept {
    int64_t mtime_ns;
    uint64_t size;
    std::string path;
  };
  std::vector<Kept> kept;
  const auto now = std::chrono::system_clock::now();
  for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    const std::string path = it->path().string();
    const std::string name = it->path().filename().string();
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t mtime_ns = mtime_of(st);
    if (name.find(kPartMark) != std::string::npos) {
      // Another request may be writing this one now.
      const auto age = now - std::chrono::system_clock::time_point(std::chrono::nanoseconds(mtime_ns));
      if (age < kPartAge) continue;
    } else if (current.count(name) != 0) {
      kept.push_back({mtime_ns, static_cast<uint64_t>(st.st_size), path});
      continue;
    }
    if (::unlink(path.c_str()) == 0) ++out.removed;
  }
  uint64_t total = 0;
  for (const auto& k : kept) total += k.size;
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.mtime_ns < b.mtime_ns; });
  size_t i = 0;
  for (; i < kept.size() && total > cap; ++i) {
    if (::unlink(kept[i].path.c_str()) == 0) ++out.removed;
    total -= kept[i].size;
  }
  out.kept = kept.size() - i;
  return out;
}

}  // namespace vm::shell
