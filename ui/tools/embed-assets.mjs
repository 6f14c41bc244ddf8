#!/usr/bin/env node
// Turns a built front-end folder into the two C++ tables the program carries:
//   --embedded FILE  the LAN server's table: path, times, MIME type, SHA-256, bytes
//   --shell FILE     the window shell's copy: Brotli-compressed bytes and the
//                    content-security-policy hashes of the scripts
//   --list FILE      the relative paths, one a line (what the build wrote)
// Usage: node embed-assets.mjs --dist DIR --embedded FILE --shell FILE [--list FILE]
// Written for this build because the tables need a fixed order and digests that a
// generic resource compiler does not give.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, writeFileSync, existsSync, statSync } from "node:fs";
import { join, extname } from "node:path";
import { brotliCompressSync, constants as z } from "node:zlib";

const BUILD_TIME = 1788839116;

const MIME = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".webmanifest": "application/manifest+json",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".webp": "image/webp",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".txt": "text/plain",
  ".wasm": "application/wasm",
};
const TEXT_MIME = /^text\/|javascript|json|svg/;

function fail(message) {
  process.stderr.write(`embed-assets: ${message}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    if (!key.startsWith("--") || i + 1 >= argv.length) fail(`bad argument ${key}`);
    args[key.slice(2)] = argv[i + 1];
  }
  for (const required of ["dist", "embedded", "shell"]) {
    if (!args[required]) fail(`--${required} is required`);
  }
  return args;
}

function walk(root, rel = "") {
  const out = [];
  for (const entry of readdirSync(join(root, rel), { withFileTypes: true })) {
    const path = rel ? `${rel}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...walk(root, path));
    else if (entry.isFile()) out.push(path);
    else fail(`${path}: not a regular file`);
  }
  return out;
}

// Whole bytes as a C++ string literal, split into lines; printable ASCII stays
// readable, everything else is a three-digit octal escape (never swallows a digit).
function cString(buf) {
  const lines = [];
  let line = "";
  for (const b of buf) {
    if (b === 0x5c) line += "\\\\";
    else if (b === 0x22) line += '\\"';
    else if (b === 0x3f) line += "\\?";
    else if (b === 0x0a) line += "\\n";
    else if (b >= 0x20 && b < 0x7f) line += String.fromCharCode(b);
    else line += `\\${b.toString(8).padStart(3, "0")}`;
    if (line.length >= 120 || b === 0x0a) {
      lines.push(`"${line}"`);
      line = "";
    }
  }
  if (line || lines.length === 0) lines.push(`"${line}"`);
  return lines.join("\n    ");
}

const cBytes = (buf) => `{${[...buf].map((b) => `0x${b.toString(16).padStart(2, "0")}`).join(", ")}}`;
const cText = (s) => cString(Buffer.from(s, "utf8"));

// Inline scripts of a page: a <script> without src whose type runs as a script.
function inlineScripts(html) {
  const scripts = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (const m of html.matchAll(re)) {
    const attrs = m[1];
    if (/\bsrc\s*=/i.test(attrs)) continue;
    const type = /\btype\s*=\s*["']?([^"'\s>]+)/i.exec(attrs)?.[1]?.toLowerCase();
    if (type && type !== "module" && !type.includes("javascript")) continue;
    scripts.push(m[2]);
  }
  return scripts;
}

const sha256 = (buf) => createHash("sha256").update(buf).digest();
const cspHash = (buf) => `'sha256-${sha256(buf).toString("base64")}'`;

function writeIfChanged(file, text) {
  if (existsSync(file) && readFileSync(file, "utf8") === text) return;
  writeFileSync(file, text);
}

const args = parseArgs(process.argv.slice(2));
if (!existsSync(args.dist) || !statSync(args.dist).isDirectory()) fail(`${args.dist}: no such folder`);
const paths = walk(args.dist).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
for (const page of ["index.html", "mobile.html"]) {
  if (!paths.includes(page)) fail(`${args.dist} holds no ${page}: not a front-end build`);
}

const files = paths.map((path) => {
  const bytes = readFileSync(join(args.dist, path));
  const mime = MIME[extname(path).toLowerCase()] ?? "application/octet-stream";
  return { path, bytes, mime };
});

// LAN server table.
{
  let out = `// Generated from the front-end build by ui/tools/embed-assets.mjs. Do not edit.
#include "core/embedded_assets.h"

#include <algorithm>
#include <string>

namespace vm {
namespace {
`;
  files.forEach((f, i) => {
    out += `constexpr unsigned char kSha${i}[32] = ${cBytes(sha256(f.bytes))};\n`;
    out += `constexpr char kData${i}[] =\n    ${cString(f.bytes)};\n`;
  });
  out += `
constexpr EmbeddedAsset kAssets[] = {
${files
  .map(
    (f, i) =>
      `    {${cText(f.path)}, ${BUILD_TIME}u, ${BUILD_TIME}u, ${cText(f.mime)}, kSha${i}, {kData${i}, sizeof(kData${i}) - 1}},`,
  )
  .join("\n")}
};
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }

const EmbeddedAsset* lookup_embedded_asset(std::string_view path) {
  std::string slashed;
  if (path.find('\\\\') != std::string_view::npos) {
    slashed.assign(path);
    std::replace(slashed.begin(), slashed.end(), '\\\\', '/');
    path = slashed;
  }
  const auto* it = std::lower_bound(std::begin(kAssets), std::end(kAssets), path,
                                    [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != std::end(kAssets) && it->path == path ? it : nullptr;
}

}  // namespace vm
`;
  writeIfChanged(args.embedded, out);
}

// Window shell's copy.
{
  const compressed = files.map((f) =>
    brotliCompressSync(f.bytes, {
      params: {
        [z.BROTLI_PARAM_QUALITY]: z.BROTLI_MAX_QUALITY,
        [z.BROTLI_PARAM_MODE]: TEXT_MIME.test(f.mime) ? z.BROTLI_MODE_TEXT : z.BROTLI_MODE_GENERIC,
        [z.BROTLI_PARAM_SIZE_HINT]: f.bytes.length,
      },
    }),
  );
  const scriptHashes = files.filter((f) => f.mime === "text/javascript").map((f) => cspHash(f.bytes));
  if (scriptHashes.length === 0) fail(`${args.dist} holds no script: not a front-end build`);
  const pages = files.filter((f) => f.mime === "text/html");
  let out = `// Generated from the front-end build by ui/tools/embed-assets.mjs. Do not edit.
#include "core/shell_assets.h"

#include <algorithm>

namespace vm {
namespace {
`;
  compressed.forEach((c, i) => {
    out += `constexpr char kBrotli${i}[] =\n    ${cString(c)};\n`;
  });
  out += `
constexpr ShellAsset kAssets[] = {
${files.map((f, i) => `    {${cText(`/${f.path}`)}, ${cText(f.mime)}, {kBrotli${i}, sizeof(kBrotli${i}) - 1}, ${f.bytes.length}u},`).join("\n")}
};

constexpr std::string_view kScriptHashes[] = {
${scriptHashes.map((h) => `    ${cText(h)},`).join("\n")}
};
`;
  pages.forEach((p, i) => {
    const hashes = inlineScripts(p.bytes.toString("utf8")).map((s) => cspHash(Buffer.from(s, "utf8")));
    // A zero-length array is not C++: keep one slot and expose none of it.
    out += `constexpr std::string_view kPage${i}[] = {${hashes.length ? hashes.map(cText).join(", ") : '""'}};\n`;
    p.hashCount = hashes.length;
  });
  out += `
struct PageHashes {
  std::string_view page;
  const std::string_view* hashes;
  std::size_t count;
};
constexpr PageHashes kPages[] = {
${pages.map((p, i) => `    {${cText(`/${p.path}`)}, kPage${i}, ${p.hashCount}},`).join("\n")}
};
}  // namespace

std::span<const ShellAsset> shell_assets() { return kAssets; }

const ShellAsset* lookup_shell_asset(std::string_view path) {
  const auto* it = std::lower_bound(std::begin(kAssets), std::end(kAssets), path,
                                    [](const ShellAsset& a, std::string_view p) { return a.path < p; });
  return it != std::end(kAssets) && it->path == path ? it : nullptr;
}

std::span<const std::string_view> shell_script_hashes() { return kScriptHashes; }

std::optional<std::span<const std::string_view>> shell_page_script_hashes(std::string_view page) {
  for (const auto& p : kPages) {
    if (p.page == page) return std::span<const std::string_view>(p.hashes, p.count);
  }
  return std::nullopt;
}

}  // namespace vm
`;
  writeIfChanged(args.shell, out);
}

if (args.list) writeIfChanged(args.list, paths.map((p) => `${p}\n`).join(""));
