// The shell's copy of the front-end, as the page scheme reads it: files by path (with a
// leading "/"), stored Brotli-compressed or plain, and the CSP hashes of the build.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/csp.h"

namespace vm::shell {

struct PageFile {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::string_view data;
  bool brotli = true;     // `data` is a Brotli stream
};

struct PageContent {
  std::string_view path;  // the table entry that answered
  std::string_view mime;
  std::string bytes;      // decompressed
};

// Largest decompressed file the scheme will produce.
inline constexpr size_t kMaxPageFile = 64u << 20;

// Decompresses one Brotli stream; fails on a damaged or over-long stream.
Result<std::string> brotli_decompress(std::string_view data, size_t max_size = kMaxPageFile);

class PageAssets {
 public:
  PageAssets() = default;
  // `files` must outlive this table (static data of the executable).
  PageAssets(std::span<const PageFile> files, std::vector<CspHash> script_hashes,
             std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes);

  // Exact entry, decompressed; nothing when absent (or when its stream is damaged).
  std::optional<PageContent> get(std::string_view path) const;
  // The page scheme's lookup: the path, path + ".html", path + "/index.html", then
  // "/index.html"; the empty path and "/" mean "/index.html".
  std::optional<PageContent> resolve(std::string_view request_path) const;
  // The script hashes, then the page's own.
  std::vector<CspHash> csp_hashes(std::string_view page_path) const;
  std::span<const PageFile> files() const { return files_; }

 private:
  const PageFile* find(std::string_view path) const;
  std::span<const PageFile> files_;
  std::vector<CspHash> script_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes_;
};

}  // namespace vm::shell
