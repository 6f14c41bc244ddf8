// Update package figures: verify-and-install of a package signed by the minisign CLI
// (streamed through the download sink: the file beside the AppImage + BLAKE2b-512, the
// Ed25519 check, then the AppImage replaced: mode, fsync, rename) against `minisign -V` on the same file
// in the same run, as a ratio; the signature check alone; and the peak resident memory
// of the verify-and-install for two package sizes (it should not grow with the package).
//   usage: updater_bench [package MiB, default 200] [runs, default 3]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/random.h"
#include "core/subprocess.h"
#include "features/updater/install.h"
#include "features/updater/minisign.h"

namespace {

using namespace vm;
using namespace vm::updater;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, and a read error ends the loop with whatever
// came before it.
std::string read_all(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[65536];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  return out;
}

bool run_ok(const std::vector<std::string>& argv) {
  Result<RunOutput> r = run_process(argv, {.timeout = std::chrono::minutes(5)});
  // The order of the test matters: `r` holds a result only when ok() is true. The message follows
  // the same split, with the error chain for a process that could not be run and the captured
  // output for one that ended badly.
  if (!r.ok() || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.ok() ? r->output.c_str() : r.error().chain().c_str());
    return false;
  }
  return true;
}

void make_package(const std::string& path, size_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // 2^18 words of 4 bytes are exactly 1 MiB, so one block per pass gives a file of `mib` MiB.
  std::vector<uint32_t> block(1 << 18);
  // The xorshift state must not start at zero, since it would stay zero. The fixed seed gives the
  // same bytes in every run, and carrying `x` from block to block keeps the blocks from being
  // copies of each other.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < mib; ++i) {
    for (uint32_t& v : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      v = x;
    }
    (void)!::write(fd, block.data(), block.size() * 4);
  }
  ::fsync(fd);
  ::close(fd);
}

// The flow's work after the download has started: every piece goes to the private file
// and the hash, then the signature check and the AppImage replacement.
Status verify_and_install(const MinisignKey& key, const MinisignSignature& sig, const std::string& package,
                          const std::string& appimage) {
  VM_CHECK(check_global_signature(key, sig));
  // Both signature steps come before PackageFile::create, so a key or signature refused here ends
  // the call before the private file is made.
  VM_TRY(PackageVerifier verifier, PackageVerifier::start(key, sig));
  InstallTarget target{PackageKind::AppImage, appimage};
  VM_TRY(PackageFile file, PackageFile::create(target));
  int in = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open the package");
  std::vector<char> buf(64 * 1024);  // about what curl hands over per call
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
    // Each piece is hashed and written from the same buffer, so the package is read once and
    // memory use here is one 64 KiB buffer whatever its size.
    VM_CHECK(verifier.update(buf.data(), static_cast<size_t>(n)));
    VM_CHECK(file.write(buf.data(), static_cast<size_t>(n)));
  }
  ::close(in);
  // This must follow the last write, because it takes the finished file's descriptor and size, and
  // must precede install_package: a failed check returns while the old AppImage is still in place.
  VM_CHECK(verifier.finish(file.fd(), file.size()));
  return install_package(target, file);
}

// Streams the package through the verifier with the same buffer size as verify_and_install but
// writes nothing, so the gap between the two times is the cost of writing and replacing the file.
Status verify_only(const MinisignKey& key, const MinisignSignature& sig, const std::string& package) {
  VM_CHECK(check_global_signature(key, sig));
  VM_TRY(PackageVerifier verifier, PackageVerifier::start(key, sig));
  int in = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(64 * 1024);
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
    VM_CHECK(verifier.update(buf.data(), static_cast<size_t>(n)));
  ::close(in);
  // There is no written copy here, hence no descriptor and a size of 0.
  return verifier.finish(-1, 0);
}

// Keeps the fastest run, because other load on the machine only adds time. A single failed run
// gives -1, which main tests for before it prints.
template <class F>
double best_seconds(int runs, F f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!f()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Peak resident memory (KiB) of a child that does `f` once.
template <class F>
long child_peak_kib(F f) {
  // The peak that wait4 reports is a high-water mark for a whole process, so each measurement gets
  // its own child and the two package sizes do not mix.
  pid_t pid = ::fork();
  // _exit skips the exit handlers and the stdio flush, so buffered output inherited from the
  // parent is not written a second time.
  if (pid == 0) _exit(f() ? 0 : 1);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  // A child that failed or was killed by a signal gives -1 instead of the peak of unfinished work.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ru.ru_maxrss : -1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 200;
  int runs = 3;
  // from_chars leaves its target alone when the text has no leading number, so "abc" keeps the
  // default of 200.
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), mib);
  if (argc > 2) std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), runs);
  if (!find_executable("minisign")) {
    std::fprintf(stderr, "minisign is not installed\n");
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / ("updater-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  std::string pub = dir + "/k.pub", sec = dir + "/k.key", appimage = dir + "/Velmarin.AppImage";
  // -W makes a key without a password, so neither this command nor the signing below stops at a
  // prompt.
  if (!run_ok({"minisign", "-G", "-f", "-W", "-p", pub, "-s", sec})) return 1;
  Result<MinisignKey> key = parse_public_key(base64_encode(read_all(pub)));
  if (!key.ok()) return std::fprintf(stderr, "%s\n", key.error().chain().c_str()), 1;

  long peak[2] = {0, 0};
  // The small size is a tenth of the large one but at least 1 MiB: 200 gives 20 and 200, while 5
  // gives 1 and 5.
  size_t sizes[2] = {std::max<size_t>(mib / 10, 1), mib};
  double ours = 0, check = 0, reference = 0;
  for (int k = 0; k < 2; ++k) {
    std::string package = dir + "/package-" + std::to_string(sizes[k]);
    make_package(package, sizes[k]);
    if (!run_ok({"minisign", "-S", "-W", "-s", sec, "-m", package, "-x", package + ".minisig", "-t",
                 "velmarin version:9.9.9"}))
      return 1;
    Result<MinisignSignature> sig = parse_signature(read_all(package + ".minisig"));
    if (!sig.ok()) return std::fprintf(stderr, "%s\n", sig.error().chain().c_str()), 1;
    auto install = [&] {
      // Every call starts from a fresh small executable file, since the previous call left the
      // installed package at this path.
      std::FILE* f = std::fopen(appimage.c_str(), "w");
      std::fputs("old", f);
      std::fclose(f);
      ::chmod(appimage.c_str(), 0755);
      Status s = verify_and_install(*key, *sig, package, appimage);
      if (!s.ok()) std::fprintf(stderr, "verify-and-install: %s\n", s.error().chain().c_str());
      return s.ok();
    };
    peak[k] = child_peak_kib(install);
    // The small package serves only the memory comparison; times are taken on the full size.
    if (k == 1) {
      // This time includes starting the minisign process, while the two measurements after it run
      // inside this one.
      reference = best_seconds(runs, [&] {
        return run_ok({"minisign", "-V", "-q", "-p", pub, "-m", package, "-x", package + ".minisig"});
      });
      ours = best_seconds(runs, install);
      check = best_seconds(runs, [&] { return verify_only(*key, *sig, package).ok(); });
    }
  }
  std::error_code ec;
  // The error_code form does not throw, so a failed cleanup does not lose the figures. It runs
  // before the check below, so failed timings are cleaned up too.
  std::filesystem::remove_all(dir, ec);
  if (ours < 0 || check < 0 || reference < 0) return 1;
  std::printf("package %zu MiB, best of %d runs\n", mib, runs);
  std::printf("minisign -V                         %8.3f s\n", reference);
  std::printf("signature check (stream + Ed25519)  %8.3f s  ratio %.2f\n", check, check / reference);
  std::printf("verify-and-install (AppImage)       %8.3f s  ratio %.2f\n", ours, ours / reference);
  std::printf("peak RSS verify-and-install  %4zu MiB: %ld KiB, %4zu MiB: %ld KiB\n", sizes[0], peak[0], sizes[1], peak[1]);
  return 0;
}
