// minisign signatures on OpenSSL: the public key and signature file formats, the global
// signature over the trusted comment, and the package check, streamed for the prehashed
// "ED" form (BLAKE2b-512 of the file) and over the whole file for the legacy "Ed" form.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vm::updater {

using KeyId = std::array<uint8_t, 8>;

struct MinisignKey {
  KeyId key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Standard base64 with padding; fails with "invalid base64".
Result<std::string> base64_decode(std::string_view text);

// `pub_base64` is the base64 of a two-line .pub file (untrusted comment, key line).
// Fails with "invalid update public key: {why}".
Result<MinisignKey> parse_public_key(std::string_view pub_base64);

// `file` is the text of a .minisig file. Fails with "invalid signature file: {why}".
Result<MinisignSignature> parse_signature(std::string_view file);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const KeyId& id);

// The checks that need no package: the key ids match ("the update is signed with key
// {} but the trusted key is {}") and the global signature over the signature and the
// trusted comment verifies ("the signature's trusted comment does not verify").
Status check_global_signature(const MinisignKey& key, const MinisignSignature& sig);

// The trusted comment names the release a package belongs to, "version:{v} kind:{k}"
// among its tokens; the comment is signed, the manifest is not. Both must equal the
// offered `version` and the running `kind` ("appimage", "deb", "rpm"), so that a
// release's package of another kind is never installed in place of this one. Fails with
// "the signature is for version `{}`, not `{}`", "the signature is for kind `{}`, not
// `{}`", "the signature names no version" / "no package kind", or "… names more than one …".
Status check_signed_package(const MinisignSignature& sig, std::string_view version, std::string_view kind);

// Feeds the package as it arrives; finish() checks the file signature. For the legacy
// form the whole package is needed at once, so finish() reads it from `fd` (mapped).
class PackageVerifier {
 public:
  static Result<PackageVerifier> start(const MinisignKey& key, const MinisignSignature& sig);
  Status update(const void* data, size_t size);
  // Fails with "signature verification failed" when the package does not match.
  Status finish(int fd, uint64_t size);

 private:
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  MinisignKey key_;
  MinisignSignature sig_;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> hash_;
};

}  // namespace vm::updater
