/*
 * Reads the manifest in two stages: parse_manifest checks the size and parses the JSON, then read
 * takes the members it knows from the root through the text helpers. The first error ends the
 * parse, and parse_manifest puts the same leading context before it.
 */
#include "features/updater/manifest.h"

#include "core/json_read.h"

namespace vm::updater {
namespace {

// Built with append: g++ 12 warns falsely (-Wrestrict) on "literal" + std::string.
std::string quoted(std::string_view key) {
  std::string out(1, '`');
  out.append(key);
  out += '`';
  return out;
}

Result<std::string> text_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::member(obj, key);
  if (!v) return fail(std::string("missing ").append(quoted(key)));
  Result<std::string> s = json::as_string(*v);
  if (!s.ok()) return fail(quoted(key).append(": ").append(s.error().outer()));
  return s;
}

Result<std::optional<std::string>> optional_text(const json::Value& obj, std::string_view key) {
  if (json::is_absent(obj, key)) return std::optional<std::string>();
  VM_TRY(std::string s, text_member(obj, key));
  return std::optional<std::string>(std::move(s));
}

Result<Manifest> read(const json::Value& root) {
  if (!root.is_object()) return fail("expected an object");
  Manifest m;
  VM_TRY(m.version, text_member(root, "version"));
  // The text is kept beside its parsed form; one that parse_semver refuses fails the whole
  // manifest.
  VM_TRY(m.parsed_version, parse_semver(m.version));
  VM_TRY(m.notes, optional_text(root, "notes"));
  VM_TRY(m.pub_date, optional_text(root, "pub_date"));
  const json::Value* platforms = json::member(root, "platforms");
  if (!platforms || !platforms->is_object()) return fail("`platforms` must be an object");
  for (auto it = platforms->begin(); it != platforms->end(); ++it) {
    if (!it->is_object()) return fail("platform `" + it.key() + "` must be an object");
    PlatformEntry e;
    // Each entry is read whatever the running platform is, so a bad one for another platform fails
    // the manifest too.
    VM_TRY(e.url, text_member(*it, "url").context("platform `" + it.key() + "`"));
    VM_TRY(e.signature, text_member(*it, "signature").context("platform `" + it.key() + "`"));
    // emplace would keep the first of two equal keys, but parse_manifest has the parser reject
    // duplicates.
    m.platforms.emplace(it.key(), std::move(e));
  }
  return m;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view body) {
  // Checked first, so an oversized body is never parsed; exactly 1048576 bytes still pass.
  if (body.size() > kMaxManifestBytes) return fail(Error("larger than 1 MiB").context("invalid update manifest"));
  Result<json::Value> root = json::parse(body, {.reject_duplicate_keys = true});
  if (!root.ok()) return fail(Error(root.error().chain()).context("invalid update manifest"));
  Result<Manifest> m = read(*root);
  if (!m.ok()) return fail(Error(m.error().chain()).context("invalid update manifest"));
  return m;
}

}  // namespace vm::updater
