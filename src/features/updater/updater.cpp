/*
 * Runs one update check from end to end. The settings are first turned into a parsed key, version
 * and package kind; then a pool thread fetches the manifest and yields an offer only when a newer
 * version's signature checks out. The coroutine asks the user, and on yes a second pool task
 * downloads, verifies and installs the package. Each step hands its failure back as a value, and
 * the start-up task turns that, or a thrown exception, into one line of text.
 */
#include "features/updater/updater.h"

#include <cstdio>
#include <exception>

#include "core/semver.h"
#include "core/text.h"
#include "features/updater/manifest.h"
#include "features/updater/minisign.h"
#include "global_state/blocking_pool.h"

namespace vm::updater {
namespace {

// The settings after checking and parsing. Both pool tasks take their own copy, so neither parses
// again.
struct Built {
  MinisignKey key;
  SemVer current;
  PackageKind kind = PackageKind::AppImage;
};

Result<Built> build(const UpdaterSettings& s) {
  Built b;
  if (!s.kind || !installable(*s.kind)) return fail("updates are not supported for this kind of package");
  b.kind = *s.kind;
  // rfind from position 0 can match only at the very start, and the match is case-sensitive.
  if (s.endpoint.rfind("https://", 0) != 0) return fail("the update endpoint must be an https address");
  VM_TRY(b.key, parse_public_key(s.pubkey));
  VM_TRY(b.current, parse_semver(s.current_version));
  return b;
}

// An update worth offering: a newer version for this platform, with a signature made
// by our key over this very version and package kind.
struct Offer {
  Manifest manifest;
  PlatformEntry package;
  MinisignSignature signature;
};

Result<std::optional<Offer>> fetch_offer(const Updater& u, const Built& b) {
  std::string body;
  auto collect = [&body](const char* d, size_t n) -> Status {
    body.append(d, n);
    return {};
  };
  remove_leftover_downloads(InstallTarget{b.kind, u.settings.appimage_path});
  VM_TRY(Response r, https_get(u.settings.endpoint, u.http, u.manifest_limits, kMaxManifestBytes, collect));
  // 204 lies inside the success range below, so it must be caught first or its body would go to
  // the manifest parser.
  if (r.status == 204) return std::optional<Offer>();
  if (r.status < 200 || r.status > 299) return fail("Update check failed with status: " + status_text(r.status));
  VM_TRY(Manifest m, parse_manifest(body));
  // An equal version compares as 0 and gives no offer, and an older one is never offered as a
  // downgrade.
  if (compare_semver(m.parsed_version, b.current) <= 0) return std::optional<Offer>();
  auto entry = m.platforms.find(platform_key(b.kind));
  if (entry == m.platforms.end()) return std::optional<Offer>();
  Result<std::string> sig_file = base64_decode(entry->second.signature);
  if (!sig_file.ok()) return fail("invalid signature file: not base64");
  VM_TRY(MinisignSignature sig, parse_signature(*sig_file));
  // The order matters: the global signature covers the trusted comment, so it has to verify before
  // the version and kind named there are believed.
  VM_CHECK(check_global_signature(b.key, sig));
  VM_CHECK(check_signed_package(sig, m.version, package_kind_name(b.kind)));
  Offer o{std::move(m), entry->second, std::move(sig)};
  return std::optional<Offer>(std::move(o));
}

Status download_and_install(const Updater& u, const Built& b, const Offer& offer) {
  InstallTarget target{b.kind, u.settings.appimage_path, u.privilege_tool};
  // An unsuitable target fails here, before anything is downloaded.
  VM_CHECK(check_install_target(target));
  VM_TRY(PackageVerifier verifier, PackageVerifier::start(b.key, offer.signature));
  VM_TRY(PackageFile file, PackageFile::create(target));
  // Every chunk goes to the verifier before the file, so both see the same bytes in the same
  // order.
  auto sink = [&](const char* d, size_t n) -> Status {
    VM_CHECK(verifier.update(d, n));
    return file.write(d, n);
  };
  VM_TRY(Response r, https_get(offer.package.url, u.http, u.package_limits, kMaxPackageBytes, sink));
  // The sink may already have taken an error response's body; returning here keeps it from being
  // installed.
  if (r.status < 200 || r.status > 299) return fail("Download request failed with status: " + status_text(r.status));
  // Must come before install_package: until finish() succeeds, the bytes in the file are
  // unverified.
  VM_CHECK(verifier.finish(file.fd(), file.size()));
  return install_package(target, file);
}

boost::asio::thread_pool& pool_of(const Updater& u) { return u.pool ? *u.pool : blocking_pool(); }

}  // namespace

std::string offer_text(std::string_view version, std::string_view current, const std::optional<std::string>& notes) {
  std::string text = "Velmarin " + std::string(version) + " is now available. You have " + std::string(current) +
                     ".\n\nWould you like to install it now?";
  if (notes) {
    // Notes of nothing but white space add no heading.
    std::string_view trimmed = trim_space(*notes);
    if (!trimmed.empty()) text += "\n\nRelease Notes:\n" + std::string(trimmed);
  }
  return text;
}

std::string installed_text(std::string_view version) {
  return "Velmarin " + std::string(version) + " has been installed.\n\nQuit Velmarin and open it again to finish updating.";
}

boost::asio::awaitable<Result<bool>> check_and_install_update(UpdaterHandle u) {
  Result<Built> built = build(u->settings);
  if (!built.ok()) co_return fail(std::move(built).error());
  // The task holds its own handle and settings, since it may outlive a caller destroyed while it
  // runs.
  auto check = [u, b = *built] { return fetch_offer(*u, b); };
  // Each awaitable is made before its co_await: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto checking = run_blocking(pool_of(*u), std::move(check));
  Result<std::optional<Offer>> offer = co_await std::move(checking);
  if (!offer.ok()) co_return fail(std::move(offer).error());
  if (!*offer) co_return false;
  // Refers into `offer`, which stays in the coroutine frame, so it holds across the awaits below.
  const Manifest& m = (*offer)->manifest;

  DialogMessage question{std::string(kUpdateTitle), offer_text(m.version, u->settings.current_version, m.notes),
                         DialogMessage::Buttons::YesNo};
  auto asking = ask(u->dialogs, std::move(question));
  bool yes = co_await std::move(asking);
  // Declining still counts as an offer made, so the answer is true.
  if (!yes) co_return true;

  // The offer is copied, not moved, because `m` is read again for the closing dialog.
  auto install = [u, b = *built, o = **offer] { return download_and_install(*u, b, o); };
  auto installing = run_blocking(pool_of(*u), std::move(install));
  Status installed = co_await std::move(installing);
  if (!installed.ok()) co_return fail(std::move(installed).error());

  DialogMessage done{std::string(kInstalledTitle), installed_text(m.version), DialogMessage::Buttons::Ok};
  auto telling = ask(u->dialogs, std::move(done));
  co_await std::move(telling);
  co_return true;
}

boost::asio::awaitable<void> updater_task(UpdaterHandle u, std::function<void(const std::string&)> write_line) {
  std::string failure;
  try {
    auto flow = check_and_install_update(std::move(u));
    Result<bool> r = co_await std::move(flow);
    if (!r.ok()) failure = r.error().chain();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // An empty text stands for success, whether or not there was an offer.
  if (failure.empty()) co_return;
  std::string line = "updater failed: " + failure;
  if (write_line) {
    write_line(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

}  // namespace vm::updater
