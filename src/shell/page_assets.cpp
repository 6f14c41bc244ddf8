/*
 * Serves the embedded front-end by path. resolve tries a few spellings of a request, get unpacks
 * the entry that matches exactly, and csp_hashes supplies the hashes for a page.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>

#include "core/text.h"

namespace vm::shell {

Result<std::string> brotli_decompress(std::string_view data, size_t max_size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail("brotli: out of memory");
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buf[16384];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t produced = sizeof buf - avail_out;
    // Checked before appending, so `out` never grows past `max_size`. At most one 16 KiB buffer is
    // decoded beyond it.
    if (out.size() + produced > max_size) {
      BrotliDecoderDestroyInstance(st);
      return fail("brotli: file too large");
    }
    out.append(reinterpret_cast<const char*>(buf), produced);
  }
  BrotliDecoderDestroyInstance(st);
  // All input is given at once, so a decoder asking for more means a cut-off stream. Input left
  // over means bytes after the stream's end. Both count as damage.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return fail("brotli: damaged stream");
  return out;
}

PageAssets::PageAssets(std::span<const PageFile> files, std::vector<CspHash> script_hashes,
                       std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes)
    : files_(files), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {}

const PageFile* PageAssets::find(std::string_view path) const {
  for (const PageFile& f : files_)
    if (f.path == path) return &f;
  return nullptr;
}

std::optional<PageContent> PageAssets::get(std::string_view path) const {
  const PageFile* f = find(path);
  if (!f) return std::nullopt;
  // Path and type are views into the table's strings, and only the bytes are owned by the result.
  PageContent c{f->path, f->mime, {}};
  if (!f->brotli) {
    c.bytes.assign(f->data);
    return c;
  }
  Result<std::string> bytes = brotli_decompress(f->data);
  if (!bytes.ok()) return std::nullopt;
  c.bytes = std::move(bytes).value();
  return c;
}

std::optional<PageContent> PageAssets::resolve(std::string_view request_path) const {
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  // "docs/" gives the key "/docs/" and trimmed "/docs", so the tries are "/docs/", "/docs.html",
  // "/docs/index.html" and "/index.html".
  std::string key(1, '/');
  key.append(request_path.empty() ? std::string_view("index.html") : request_path);
  const std::string trimmed(trim_trailing_slashes(key));
  // An entry that can't be unpacked counts as absent and the next one is tried. Because the index
  // page comes last, an unknown path yields that page, and its `path` shows which entry answered.
  for (const std::string& candidate : {key, trimmed + ".html", trimmed + "/index.html", std::string("/index.html")})
    if (auto c = get(candidate)) return c;
  return std::nullopt;
}

std::vector<CspHash> PageAssets::csp_hashes(std::string_view page_path) const {
  std::vector<CspHash> out = script_hashes_;
  // A page with no hashes of its own gets just the shared ones. The map's std::less<> allows the
  // lookup by view without building a string.
  if (auto it = page_hashes_.find(page_path); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

}  // namespace vm::shell
