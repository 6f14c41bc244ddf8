/*
 * Checks minisign signatures with OpenSSL's Ed25519. parse_public_key and parse_signature turn the
 * text files into fixed-size fields, check_global_signature ties the trusted comment to the key,
 * and check_signed_package compares the version and kind which that comment names. The last does
 * no cryptography, so its result counts only once check_global_signature has passed for the same
 * signature. The package itself goes through PackageVerifier: start, update for each piece in
 * order, then finish once.
 */
#include "features/updater/minisign.h"

#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <vector>

namespace vm::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Ed25519 takes its message in one call and does its own hashing, hence the null digest. `sig`
// must point at 64 bytes; an OpenSSL error counts as a failed check.
bool ed25519_verify(const std::array<uint8_t, 32>& pk, const uint8_t* sig, const void* msg, size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, static_cast<const uint8_t*>(msg), len) == 1;
}

// Copies N bytes without a length check: callers must have checked the decoded size.
template <size_t N>
void copy_to(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

// Strict decoding: the length must be a multiple of 4, whitespace is refused, and padding may be
// only the last one or two characters. Empty text gives an empty result.
Result<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return fail("invalid base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    size_t pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Only padding may follow padding: "TQ=A" fails here.
      if (pad) return fail("invalid base64");
      v[j] = value(c);
      if (v[j] < 0) return fail("invalid base64");
    }
    // "TWFu" has the values 19, 22, 5 and 46, so `n` is 0x4D616E, the bytes of "Man". One pad
    // character drops the last byte, two drop the last two.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

// Decodes twice: the outer base64 holds the whole key file, and that file's second line is base64
// again.
Result<MinisignKey> parse_public_key(std::string_view pub_base64) {
  auto bad = [](std::string why) { return fail("invalid update public key: " + why); };
  Result<std::string> file = base64_decode(pub_base64);
  if (!file.ok()) return bad("not base64");
  std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return bad("expected an untrusted comment and a key line");
  Result<std::string> raw = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the copies below rely on this length.
  if (!raw.ok() || raw->size() != 42) return bad("malformed key line");
  if (raw->substr(0, 2) != "Ed") return bad("unsupported key algorithm");
  MinisignKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_signature(std::string_view file) {
  auto bad = [](std::string why) { return fail("invalid signature file: " + why); };
  std::vector<std::string_view> lines = lines_of(file);
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return bad("expected four lines with an untrusted and a trusted comment");
  Result<std::string> raw = base64_decode(lines[1]);
  // 2 + 8 + 64 bytes: algorithm, key id and signature.
  if (!raw.ok() || raw->size() != 74) return bad("malformed signature line");
  MinisignSignature sig;
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  // The case of the second letter tells what was signed: "ED" the package's BLAKE2b-512 digest,
  // "Ed" the package itself.
  if (alg == "ED") sig.prehashed = true;
  else if (alg == "Ed") sig.prehashed = false;
  else return bad("unsupported signature algorithm");
  copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  Result<std::string> global = base64_decode(lines[3]);
  if (!global.ok() || global->size() != 64) return bad("malformed global signature");
  copy_to(sig.global_signature, *global);
  return sig;
}

// Prints the bytes last to first, as a little-endian number: 01 02 03 04 05 06 07 08 gives
// 0807060504030201.
std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = id.size(); i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

// A key id is only a label: a mismatch gives a clear error early, but the signature check below is
// what proves the key.
Status check_global_signature(const MinisignKey& key, const MinisignSignature& sig) {
  if (key.key_id != sig.key_id)
    return fail("the update is signed with key " + key_id_text(sig.key_id) + " but the trusted key is " +
                key_id_text(key.key_id));
  // The global signature covers the 64 signature bytes followed by the comment, which binds the
  // comment to this one signature.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (!ed25519_verify(key.public_key, sig.global_signature.data(), signed_part.data(), signed_part.size()))
    return fail("the signature's trusted comment does not verify");
  return {};
}

namespace {

// The value of the one `{name}:` token of a trusted comment. Two such tokens would let a
// reader pick either: the ambiguity is refused.
Result<std::string_view> signed_token(const MinisignSignature& sig, std::string_view name, std::string_view what) {
  std::string_view c = sig.trusted_comment;
  std::optional<std::string_view> found;
  size_t i = 0;
  while (i < c.size()) {
    while (i < c.size() && (c[i] == ' ' || c[i] == '\t')) ++i;
    size_t end = i;
    while (end < c.size() && c[end] != ' ' && c[end] != '\t') ++end;
    std::string_view token = c.substr(i, end - i);
    // For `name` "version" the token "version:0.3.0" gives "0.3.0"; "versions:1" does not match,
    // as the colon must follow the name directly.
    if (token.size() > name.size() && token.substr(0, name.size()) == name && token[name.size()] == ':') {
      if (found) return fail("the signature names more than one " + std::string(what));
      found = token.substr(name.size() + 1);
    }
    i = end;
  }
  if (!found) return fail("the signature names no " + std::string(what));
  return *found;
}

}  // namespace

Status check_signed_package(const MinisignSignature& sig, std::string_view version, std::string_view kind) {
  VM_TRY(std::string_view signed_version, signed_token(sig, "version", "version"));
  if (signed_version != version)
    return fail("the signature is for version `" + std::string(signed_version) + "`, not `" + std::string(version) +
                "`");
  VM_TRY(std::string_view signed_kind, signed_token(sig, "kind", "package kind"));
  if (signed_kind != kind)
    return fail("the signature is for kind `" + std::string(signed_kind) + "`, not `" + std::string(kind) + "`");
  return {};
}

// `hash_` is set only for a prehashed signature; for the other form update ignores the pieces and
// finish reads the package from its file.
Result<PackageVerifier> PackageVerifier::start(const MinisignKey& key, const MinisignSignature& sig) {
  PackageVerifier v;
  v.key_ = key;
  v.sig_ = sig;
  if (sig.prehashed) {
    v.hash_.reset(EVP_MD_CTX_new());
    if (!v.hash_ || EVP_DigestInit_ex(v.hash_.get(), EVP_blake2b512(), nullptr) != 1)
      return fail("BLAKE2b-512 is not available");
  }
  return v;
}

Status PackageVerifier::update(const void* data, size_t size) {
  if (hash_ && EVP_DigestUpdate(hash_.get(), data, size) != 1) return fail("hashing the package failed");
  return {};
}

// The prehashed case ignores `fd` and `size`: its digest covers just the pieces given to update.
// Finalizing ends the hash, so no update may follow.
Status PackageVerifier::finish(int fd, uint64_t size) {
  bool good = false;
  if (sig_.prehashed) {
    uint8_t digest[64];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(hash_.get(), digest, &len) != 1 || len != 64) return fail("hashing the package failed");
    good = ed25519_verify(key_.public_key, sig_.signature.data(), digest, sizeof digest);
  } else if (size == 0) {
    // mmap refuses a length of 0, so an empty package is checked without a mapping.
    good = ed25519_verify(key_.public_key, sig_.signature.data(), "", 0);
  } else {
    // Here the signature is over the raw package, which the check needs in one piece. `size` must
    // not pass the end of the file, since reading mapped pages beyond it raises SIGBUS.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return fail(std::string("map the package: ") + std::strerror(errno));
    good = ed25519_verify(key_.public_key, sig_.signature.data(), map, size);
    ::munmap(map, size);
  }
  if (!good) return fail("signature verification failed");
  return {};
}

}  // namespace vm::updater
