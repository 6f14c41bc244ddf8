// The window shell's copy of the front-end: the same files as the LAN server's table
// (embedded_assets.h), Brotli-compressed, with the content-security-policy hashes the
// pages need. Generated at build time; defined by the velmarin_shell_assets target.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vm {

struct ShellAsset {
  std::string_view path;    // with a leading "/", e.g. "/index.html"
  std::string_view mime;
  std::string_view brotli;  // the file's Brotli stream
  std::size_t size;         // length of the decompressed file
};

// Sorted by path in byte order.
std::span<const ShellAsset> shell_assets();
// Exact, case-sensitive match on the "/"-rooted path; none when absent.
const ShellAsset* lookup_shell_asset(std::string_view path);

// One "'sha256-{base64}'" policy source per script file of the table, in table order,
// over the uncompressed bytes.
std::span<const std::string_view> shell_script_hashes();
// The hashes of a page's inline scripts (empty for a page without any); none when
// `page` ("/index.html", "/mobile.html") is not a page of the table.
std::optional<std::span<const std::string_view>> shell_page_script_hashes(std::string_view page);

}  // namespace vm
