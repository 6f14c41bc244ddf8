// The update flow end to end against a local HTTPS server, with packages signed by the
// minisign CLI and dialogs answered by script.
#include <sys/file.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/invoke.h"
#include "core/json_writer.h"
#include "fixture.h"
#include "support/wait.h"

namespace vm::updater::test {
namespace {

enum class Sig { Good, Legacy, Tampered, OtherKey, ForgedKeyId, BadGlobal };
enum class PackageUrl { Served, Status404, PlainHttp, RedirectToHttp };
enum class Endpoint { Manifest, NoContent, Status500, PlainHttp, UntrustedCa, ClosedPort };
// A server that sends its answer a few bytes at a time: the manifest, or the package
// below the floor rate, in bursts that average below it, above it but slower than its
// size allows, or so while announcing a length that would allow days.
enum class Trickle { None, Manifest, PackageFloor, PackageBursts, PackageSize, PackageAnnounced };

struct FlowCase {
  const char* name;
  const char* version = "0.3.0";
  const char* current = kRunning;
  const char* notes = nullptr;
  Sig sig = Sig::Good;
  const char* trusted = nullptr;  // the trusted comment; default "velmarin version:{version} kind:{kind}"
  std::vector<bool> answers = {true};
  PackageUrl url = PackageUrl::Served;
  Endpoint endpoint = Endpoint::Manifest;
  std::optional<PackageKind> kind = PackageKind::AppImage;
  const char* platform = nullptr;  // the manifest's only key; default this build's key for `kind`
  Trickle trickle = Trickle::None;
  // What killed downloads left (beside the AppImage, or for other kinds in the temporary
  // directory), and files that only look so.
  bool leftovers = false;
  // Expected:
  const char* error = nullptr;  // a part of the error's chain; none: success
  bool offered = false;
  std::vector<std::string> titles = {};
  bool package_requested = false;
  bool installed = false;
  bool minisign_accepts = true;  // the reference tool's verdict on what is served
};

std::string offer(std::string_view version, std::string_view current) {
  return "Velmarin " + std::string(version) + " is now available. You have " + std::string(current) +
         ".\n\nWould you like to install it now?";
}
const std::string kOffer030 = offer("0.3.0", kRunning);
const std::string kUpdate(kUpdateTitle), kInstalled(kInstalledTitle);

const FlowCase kCases[] = {
    {.name = "same version", .version = kRunning},
    {.name = "older version", .version = "0.2.0"},
    {.name = "older pre-release of the next version", .version = "0.2.1-rc.1"},
    {.name = "declined", .notes = "\n\nFixes.\n\n", .answers = {false}, .offered = true, .titles = {kUpdate}},
    {.name = "blank notes", .notes = " \n\t ", .answers = {false}, .offered = true, .titles = {kUpdate}},
    {.name = "installed", .notes = "Fixes.", .offered = true, .titles = {kUpdate, kInstalled},
     .package_requested = true, .installed = true},
    {.name = "installed, legacy signature", .sig = Sig::Legacy, .offered = true, .titles = {kUpdate, kInstalled},
     .package_requested = true, .installed = true},
    {.name = "download 404", .url = PackageUrl::Status404, .error = "Download request failed with status: 404 Not Found",
     .titles = {kUpdate}},
    {.name = "tampered byte", .sig = Sig::Tampered, .error = "signature verification failed", .titles = {kUpdate},
     .package_requested = true, .minisign_accepts = false},
    {.name = "tampered byte, legacy", .sig = Sig::Legacy, .error = "signature verification failed",
     .titles = {kUpdate}, .package_requested = true, .minisign_accepts = false},
    {.name = "key id mismatch", .sig = Sig::OtherKey, .error = "is signed with key", .minisign_accepts = false},
    {.name = "wrong key under our key id", .sig = Sig::ForgedKeyId, .error = "trusted comment does not verify",
     .minisign_accepts = false},
    {.name = "bad global signature", .sig = Sig::BadGlobal, .error = "trusted comment does not verify",
     .minisign_accepts = false},
    {.name = "older package offered as new", .trusted = "velmarin version:0.1.0",
     .error = "the signature is for version `0.1.0`, not `0.3.0`"},
    {.name = "comment names no version", .trusted = "timestamp:1765000000 file:pkg", .error = "names no version"},
    {.name = "comment names two versions", .trusted = "version:0.3.0 version:0.1.0 kind:appimage",
     .error = "more than one version"},
    // Every package of a release carries its version: the kind tells them apart.
    {.name = "the release's deb under the AppImage entry", .trusted = "velmarin version:0.3.0 kind:deb",
     .error = "the signature is for kind `deb`, not `appimage`"},
    {.name = "the release's rpm under the deb entry", .trusted = "velmarin version:0.3.0 kind:rpm",
     .kind = PackageKind::Deb, .error = "the signature is for kind `rpm`, not `deb`"},
    {.name = "comment names no kind", .trusted = "velmarin version:0.3.0", .error = "names no package kind"},
    {.name = "comment names two kinds", .trusted = "velmarin version:0.3.0 kind:appimage kind:deb",
     .error = "more than one package kind"},
    {.name = "plain http package", .url = PackageUrl::PlainHttp, .error = "only https addresses are allowed",
     .titles = {kUpdate}},
    {.name = "redirect to plain http", .url = PackageUrl::RedirectToHttp, .error = "Protocol \"http\" not supported",
     .titles = {kUpdate}},
    {.name = "no content", .endpoint = Endpoint::NoContent},
    {.name = "endpoint 500", .endpoint = Endpoint::Status500,
     .error = "Update check failed with status: 500 Internal Server Error"},
    {.name = "plain http endpoint", .endpoint = Endpoint::PlainHttp, .error = "endpoint must be an https address"},
    {.name = "untrusted certificate", .endpoint = Endpoint::UntrustedCa, .error = "certificate"},
    {.name = "closed port", .endpoint = Endpoint::ClosedPort, .error = "Couldn't connect to server"},
    {.name = "no package for this platform", .platform = "linux-x86_64-msi"},
    {.name = "unknown package kind", .kind = std::nullopt, .error = "not supported for this kind of package"},
    // Offered, signed and served for its kind, and still nothing to install it with here.
    {.name = "msi package", .kind = PackageKind::Msi, .error = "not supported for this kind of package"},
    {.name = "nsis package", .kind = PackageKind::Nsis, .error = "not supported for this kind of package"},
    {.name = "debian package", .kind = PackageKind::Deb, .offered = true, .titles = {kUpdate, kInstalled},
     .package_requested = true, .installed = true},
    {.name = "rpm package", .kind = PackageKind::Rpm, .offered = true, .titles = {kUpdate, kInstalled},
     .package_requested = true, .installed = true},
    // Each time limit ends a request that would otherwise run for hours.
    {.name = "trickling manifest", .trickle = Trickle::Manifest, .error = "Timeout was reached"},
    {.name = "package below the floor rate", .trickle = Trickle::PackageFloor,
     .error = "less than 4096 bytes/s arrived over the last 1.0 s", .titles = {kUpdate}, .package_requested = true},
    // Each burst lifts the rate of the last few seconds above the floor, and the gaps stay
    // shorter than the window: only a count over the whole window sees the floor missed.
    {.name = "package in bursts below the floor rate", .trickle = Trickle::PackageBursts,
     .error = "less than 4096 bytes/s arrived over the last 8.0 s", .titles = {kUpdate}, .package_requested = true},
    {.name = "package slower than its size allows", .trickle = Trickle::PackageSize, .error = "s allowed for ",
     .titles = {kUpdate}, .package_requested = true},
    {.name = "package announcing 1 GiB, slower than what arrived allows", .trickle = Trickle::PackageAnnounced,
     .error = "s allowed for ", .titles = {kUpdate}, .package_requested = true},
    {.name = "leftover downloads removed at the next check", .version = kRunning, .leftovers = true},
    {.name = "leftover deb and rpm downloads removed at the next check", .version = kRunning,
     .kind = PackageKind::Deb, .leftovers = true},
    // The running version and the offered one go through the same reader as the program's
    // own context: a form it refuses never starts, and one it takes is updated.
    {.name = "running version with build metadata", .current = "0.2.1+build.5", .offered = true,
     .titles = {kUpdate, kInstalled}, .package_requested = true, .installed = true},
    {.name = "offered pre-release with build metadata", .version = "0.3.0-rc.1+b.07", .offered = true,
     .titles = {kUpdate, kInstalled}, .package_requested = true, .installed = true},
    {.name = "running version with an underscore", .current = "0.2.1-rc_1", .error = "invalid version `0.2.1-rc_1`"},
    {.name = "running version with a leading zero", .current = "0.2.1-01", .error = "invalid version `0.2.1-01`"},
    {.name = "running version with an empty build part", .current = "0.2.1+build..1",
     .error = "invalid version `0.2.1+build..1`"},
    {.name = "running version with an empty pre-release part", .current = "0.2.1-a..b",
     .error = "invalid version `0.2.1-a..b`"},
    {.name = "offered version with an underscore", .version = "0.3.0-rc_1",
     .error = "invalid update manifest: invalid version `0.3.0-rc_1`"},
};

// The folder of a stand-in AppImage, filled for a `leftovers` row: a download killed
// before its end (removed) and what must stay. Returns what the folder must hold after.
std::vector<std::string> plant_leftovers(const std::string& app_dir, std::vector<int>& held) {
  const std::string killed = app_dir + "/.Velmarin.AppImage.update-k1LLed";
  vm::test::write_file(killed, "partial download");
  std::vector<std::string> stay = {".Velmarin.AppImage.update-short", ".Velmarin.AppImage.update-k1LLed2",
                                   ".Other.AppImage.update-k1LLed", "Velmarin.AppImage.update-k1LLed"};
  for (const std::string& name : stay) vm::test::write_file(app_dir + "/" + name, "not ours to remove");
  std::filesystem::create_directory(app_dir + "/.Velmarin.AppImage.update-D1r000");
  std::filesystem::create_symlink(killed + ".target", app_dir + "/.Velmarin.AppImage.update-L1nk00");
  vm::test::write_file(killed + ".target", "a link's target");
  stay.insert(stay.end(), {".Velmarin.AppImage.update-D1r000", ".Velmarin.AppImage.update-L1nk00",
                           ".Velmarin.AppImage.update-k1LLed.target"});
  // A download that still runs holds its file locked.
  const std::string running = app_dir + "/.Velmarin.AppImage.update-Runn1n";
  vm::test::write_file(running, "a running download");
  int fd = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::flock(fd, LOCK_EX), 0);
  held.push_back(fd);
  stay.push_back(".Velmarin.AppImage.update-Runn1n");
  if (::geteuid() == 0) {
    const std::string others = app_dir + "/.Velmarin.AppImage.update-N0b0dy";
    vm::test::write_file(others, "another user's");
    EXPECT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    stay.push_back(".Velmarin.AppImage.update-N0b0dy");
  }
  stay.push_back("Velmarin.AppImage");
  std::sort(stay.begin(), stay.end());
  return stay;
}

// The temporary directory, filled for a `leftovers` row of a Debian or RPM package: the
// private directories of downloads killed before their end (removed, with the download)
// and what must stay. Returns the names that must stay there, and below them, what they
// must hold.
struct TempLeftovers {
  std::vector<std::string> stay;
  std::vector<std::string> stay_inside;  // "dir/name"
};
TempLeftovers plant_temp_leftovers(const std::string& tmp, std::vector<int>& held) {
  TempLeftovers t;
  auto dir = [&](const std::string& name) {
    std::filesystem::create_directory(tmp + "/" + name);
    ::chmod((tmp + "/" + name).c_str(), 0700);
    return tmp + "/" + name;
  };
  vm::test::write_file(dir("velmarin-update-K1lled") + "/update-a1B2c3.deb", "partial download");
  vm::test::write_file(dir("velmarin-update-K1lRpm") + "/update-a1B2c3.rpm", "partial download");
  dir("velmarin-update-Empty0");  // killed before its download was made
  // A download that still runs holds its file locked.
  const std::string running = dir("velmarin-update-Runn1n") + "/update-a1B2c3.deb";
  vm::test::write_file(running, "a running download");
  int fd = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::flock(fd, LOCK_EX), 0);
  held.push_back(fd);
  t.stay_inside.push_back("velmarin-update-Runn1n/update-a1B2c3.deb");
  // Only the download goes: what else such a directory holds stays, and so does it.
  const std::string mixed = dir("velmarin-update-M1xed0");
  vm::test::write_file(mixed + "/update-a1B2c3.deb", "partial download");
  for (const char* name : {"notes.txt", "update-a1B2c.deb", "update-a1B2c3.deb.part", "update-a1B2c3.tar"}) {
    vm::test::write_file(mixed + "/" + name, "not ours to remove");
    t.stay_inside.push_back(std::string("velmarin-update-M1xed0/") + name);
  }
  std::filesystem::create_symlink(mixed + "/notes.txt", mixed + "/update-L1nk00.deb");
  t.stay_inside.push_back("velmarin-update-M1xed0/update-L1nk00.deb");
  // A link of our name leads elsewhere, and names that only look like ours.
  const std::string target = dir("elsewhere");
  vm::test::write_file(target + "/update-a1B2c3.deb", "somebody's file");
  std::filesystem::create_directory_symlink(target, tmp + "/velmarin-update-L1nk00");
  t.stay_inside.push_back("elsewhere/update-a1B2c3.deb");
  vm::test::write_file(dir("velmarin-update-short") + "/update-a1B2c3.deb", "not ours");
  vm::test::write_file(dir("Velmarin-update-Upper0") + "/update-a1B2c3.deb", "not ours");
  vm::test::write_file(tmp + "/velmarin-update-F1le00", "a file, not a directory");
  t.stay = {"elsewhere", "velmarin-update-M1xed0", "velmarin-update-Runn1n", "velmarin-update-L1nk00",
            "velmarin-update-short", "Velmarin-update-Upper0", "velmarin-update-F1le00"};
  t.stay_inside.insert(t.stay_inside.end(), {"velmarin-update-short/update-a1B2c3.deb",
                                             "Velmarin-update-Upper0/update-a1B2c3.deb"});
  if (::geteuid() == 0) {
    // Another user's directory, and another user's download in a directory of ours.
    const std::string others = dir("velmarin-update-N0b0dy");
    vm::test::write_file(others + "/update-a1B2c3.deb", "another user's");
    EXPECT_EQ(::chown((others + "/update-a1B2c3.deb").c_str(), 65534, 65534), 0);
    EXPECT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    const std::string shared = dir("velmarin-update-Sh4red");
    vm::test::write_file(shared + "/update-a1B2c3.rpm", "another user's");
    EXPECT_EQ(::chown((shared + "/update-a1B2c3.rpm").c_str(), 65534, 65534), 0);
    t.stay.insert(t.stay.end(), {"velmarin-update-N0b0dy", "velmarin-update-Sh4red"});
    t.stay_inside.insert(t.stay_inside.end(),
                         {"velmarin-update-N0b0dy/update-a1B2c3.deb", "velmarin-update-Sh4red/update-a1B2c3.rpm"});
  }
  std::sort(t.stay.begin(), t.stay.end());
  return t;
}

std::string package_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

// Rewrites one base64 line of a .minisig text.
std::string edit_line(const std::string& sig, size_t line, const std::function<void(std::string&)>& edit) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < sig.size()) {
    size_t nl = sig.find('\n', start);
    lines.push_back(sig.substr(start, nl - start));
    start = nl == std::string::npos ? sig.size() : nl + 1;
  }
  Result<std::string> raw = base64_decode(lines.at(line));
  EXPECT_TRUE(raw.ok());
  edit(*raw);
  lines[line] = base64_encode(*raw);
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = missing_tools()) GTEST_SKIP() << *why;
    world.emplace();
  }
  std::optional<World> world;
};

TEST_F(UpdateFlow, Cases) {
  World& w = *world;
  const std::string old_app = "old AppImage\n";
  // The stand-in for pkexec records its arguments, the download directory's mode and
  // the bytes it was given.
  std::string tool = w.dir + "/privilege-tool";
  vm::test::write_file(tool, "#!/bin/sh\nrec=\"$(dirname \"$0\")/tool-record\"\nmkdir -p \"$rec\"\n"
                             "printf '%s\\n' \"$@\" > \"$rec/argv\"\nstat -c %a \"$(dirname \"$3\")\" > \"$rec/dirmode\"\n"
                             "cp \"$3\" \"$rec/installed\"\n");
  ::chmod(tool.c_str(), 0755);

  int index = 0;
  for (const FlowCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string id = std::to_string(index++);
    std::string case_dir = w.www + "/" + id;
    std::filesystem::create_directories(case_dir);
    std::string pkg = case_dir + "/pkg";
    std::string bytes = package_bytes(300 * 1024 + index, index);
    vm::test::write_file(pkg, bytes);

    std::string trusted = c.trusted ? c.trusted
                                    : std::string("velmarin version:") + c.version + " kind:" +
                                          std::string(package_kind_name(c.kind.value_or(PackageKind::AppImage)));
    const KeyPair& signer = c.sig == Sig::OtherKey || c.sig == Sig::ForgedKeyId ? w.other : w.good;
    std::string sig = w.sign(pkg, signer, trusted, c.sig == Sig::Legacy);
    if (c.sig == Sig::ForgedKeyId) {
      std::string good_id = base64_decode(vm::test::read_file(w.good.pub_path).substr(
                                              vm::test::read_file(w.good.pub_path).find('\n') + 1, 56))
                                .value()
                                .substr(2, 8);
      sig = edit_line(sig, 1, [&](std::string& raw) { raw.replace(2, 8, good_id); });
    }
    if (c.sig == Sig::BadGlobal) sig = edit_line(sig, 3, [](std::string& raw) { raw[10] ^= 0x01; });
    if (c.sig == Sig::Tampered || (c.sig == Sig::Legacy && c.error)) {
      bytes[bytes.size() / 2] ^= 0x20;
      vm::test::write_file(pkg, bytes);
    }
    EXPECT_EQ(w.minisign_accepts(pkg, sig, w.good), c.minisign_accepts);

    std::string url = w.base + "/" + id + "/pkg";
    if (c.url == PackageUrl::Status404) url = w.base + "/status/404";
    if (c.url == PackageUrl::PlainHttp) url = "http://127.0.0.1:1/" + id + "/pkg";
    if (c.url == PackageUrl::RedirectToHttp) url = w.base + "/redirect?to=http://127.0.0.1:1/" + id;
    std::string package_path = "/" + id + "/pkg";
    if (c.trickle == Trickle::PackageFloor) package_path = "/trickle/" + id + "/pkg?chunk=2&every=500";
    if (c.trickle == Trickle::PackageBursts) package_path = "/trickle/" + id + "/pkg?chunk=25000&every=7000";
    if (c.trickle == Trickle::PackageSize) package_path = "/trickle/" + id + "/pkg?chunk=8192&every=100";
    if (c.trickle == Trickle::PackageAnnounced)
      package_path = "/trickle/" + id + "/pkg?chunk=8192&every=100&announce=" + std::to_string(1u << 30);
    if (c.trickle != Trickle::None && c.trickle != Trickle::Manifest) url = w.base + package_path;
    std::string platform = c.platform ? c.platform : platform_key(c.kind.value_or(PackageKind::AppImage));
    json::Writer m;
    m.begin_object();
    m.key("version").value(c.version);
    if (c.notes) m.key("notes").value(c.notes);
    m.key("pub_date").value("2026-12-01T10:00:00Z");
    m.key("platforms").begin_object().key(platform).begin_object();
    m.key("url").value(url).key("signature").value(base64_encode(sig));
    m.end_object().end_object().end_object();
    vm::test::write_file(case_dir + "/update.json", m.take());

    std::string endpoint = w.base + "/" + id + "/update.json";
    if (c.endpoint == Endpoint::NoContent) endpoint = w.base + "/status/204";
    if (c.endpoint == Endpoint::Status500) endpoint = w.base + "/status/500";
    if (c.endpoint == Endpoint::PlainHttp) endpoint = "http://127.0.0.1:1/update.json";
    if (c.endpoint == Endpoint::ClosedPort) endpoint = "https://127.0.0.1:" + std::to_string(closed_port()) + "/u.json";
    if (c.trickle == Trickle::Manifest) endpoint = w.base + "/trickle/" + id + "/update.json?chunk=1&every=200";

    std::string app_dir = w.dir + "/app" + id;
    std::filesystem::create_directories(app_dir);
    std::string app = app_dir + "/Velmarin.AppImage";
    vm::test::write_file(app, old_app);
    ::chmod(app.c_str(), 0751);
    std::filesystem::remove_all(w.dir + "/tool-record");
    std::vector<int> held;
    std::vector<std::string> app_entries = {"Velmarin.AppImage"};
    const std::string tmp = std::filesystem::temp_directory_path().string();
    std::optional<TempLeftovers> temp_leftovers;
    if (c.leftovers && c.kind == PackageKind::AppImage) app_entries = plant_leftovers(app_dir, held);
    if (c.leftovers && c.kind != PackageKind::AppImage) temp_leftovers = plant_temp_leftovers(tmp, held);

    auto port = std::make_shared<ScriptedPort>(c.answers);
    auto u = w.updater(port, endpoint, app);
    u->settings.current_version = c.current;
    u->settings.kind = c.kind;
    u->privilege_tool = tool;
    if (c.endpoint == Endpoint::UntrustedCa) u->http.ca_file = w.foreign_cert;
    // Limits a test can wait for, in place of 30 s and 4 KiB/s.
    if (c.trickle == Trickle::Manifest) u->manifest_limits.total = std::chrono::seconds(1);
    if (c.trickle == Trickle::PackageFloor)
      u->package_limits = {.floor_bytes = 4096, .floor_window = std::chrono::seconds(1)};
    // 25,000 bytes every 7 s: over any 5 s above 4 KiB/s, over any 8 s below (32,768 bytes).
    if (c.trickle == Trickle::PackageBursts)
      u->package_limits = {.floor_bytes = 4096, .floor_window = std::chrono::seconds(8)};
    if (c.trickle == Trickle::PackageSize || c.trickle == Trickle::PackageAnnounced)
      u->package_limits = {.size_rate = 1 << 20, .size_slack = std::chrono::seconds(1)};

    auto started = std::chrono::steady_clock::now();
    Result<bool> r = w.run(u);
    auto took = std::chrono::steady_clock::now() - started;
    for (int fd : held) ::close(fd);
    // The trickles would take minutes to hours; the limit ends each in about a second,
    // the bursts at about their window's end.
    if (c.trickle == Trickle::PackageBursts) {
      EXPECT_LT(took, std::chrono::seconds(40));
    } else if (c.trickle != Trickle::None) {
      EXPECT_LT(took, std::chrono::seconds(10));
    }
    if (c.error) {
      EXPECT_FALSE(r.ok()) << "resolved " << r.value();
      if (!r.ok()) {
        EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
      }
    } else {
      EXPECT_TRUE(r.ok()) << r.error().chain();
      if (r.ok()) {
        EXPECT_EQ(*r, c.offered);
      }
    }
    std::vector<DialogMessage> shown = port->shown();
    std::vector<std::string> titles;
    for (const DialogMessage& d : shown) titles.push_back(d.title);
    EXPECT_EQ(titles, c.titles);
    if (!shown.empty()) {
      EXPECT_EQ(shown[0].buttons, DialogMessage::Buttons::YesNo);
      std::string expected = offer(c.version, c.current);
      std::string notes = c.notes ? c.notes : "";
      if (notes == "\n\nFixes.\n\n" || notes == "Fixes.") expected += "\n\nRelease Notes:\nFixes.";
      EXPECT_EQ(shown[0].text, expected);
    }
    if (shown.size() > 1) {
      EXPECT_EQ(shown[1].buttons, DialogMessage::Buttons::Ok);
      EXPECT_EQ(shown[1].text, std::string("Velmarin ") + c.version +
                                   " has been installed.\n\nQuit Velmarin and open it again to finish updating.");
    }
    EXPECT_EQ(w.requested(package_path), c.package_requested);

    bool appimage = c.kind == PackageKind::AppImage;
    EXPECT_EQ(vm::test::read_file(app), c.installed && appimage ? bytes : old_app);
    EXPECT_EQ(entries(app_dir), app_entries);
    if (temp_leftovers) {
      std::vector<std::string> left;
      for (const std::string& e : entries(tmp))
        if (e.rfind("velmarin-update-", 0) == 0 || e.rfind("Velmarin-update-", 0) == 0 || e == "elsewhere")
          left.push_back(e);
      EXPECT_EQ(left, temp_leftovers->stay);
      for (const std::string& inside : temp_leftovers->stay_inside)
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(tmp + "/" + inside))) << inside;
      EXPECT_FALSE(std::filesystem::exists(tmp + "/velmarin-update-M1xed0/update-a1B2c3.deb"));
      for (const std::string& e : temp_leftovers->stay) std::filesystem::remove_all(tmp + "/" + e);
    }
    struct stat st {};
    EXPECT_EQ(::stat(app.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    if (c.installed && !appimage) {
      std::string rec = w.dir + "/tool-record/";
      std::string argv = vm::test::read_file(rec + "argv");
      std::string file = c.kind == PackageKind::Deb ? ".deb" : ".rpm";
      std::string head = c.kind == PackageKind::Deb ? "dpkg\n-i\n" : "rpm\n-U\n";
      EXPECT_EQ(argv.substr(0, head.size()), head);
      EXPECT_NE(argv.find(file + "\n"), std::string::npos) << argv;
      EXPECT_EQ(vm::test::read_file(rec + "dirmode"), "700\n");
      EXPECT_EQ(vm::test::read_file(rec + "installed"), bytes);
    }
    if (!c.installed) {
      EXPECT_FALSE(std::filesystem::exists(w.dir + "/tool-record")) << "an install ran";
    }
  }
  // Every private download directory is gone, whatever the outcome.
  for (const std::string& e : entries(std::filesystem::temp_directory_path().string()))
    EXPECT_NE(e.rfind("velmarin-update-", 0), 0u) << e;
}

// A Debian or RPM install outlives the app that started it (the privilege tool waits for
// the password): the next start's sweep keeps the download while a process still names
// it, and removes it at the first sweep after that process ended.
TEST(LeftoverDownloads, AnInstallStillRunningKeepsItsPackage) {
  const std::string tmp = std::filesystem::temp_directory_path().string();
  auto private_dir = [&](const std::string& name) {
    std::filesystem::create_directory(tmp + "/" + name);
    ::chmod((tmp + "/" + name).c_str(), 0700);
    return tmp + "/" + name;
  };
  const std::string installing = private_dir("velmarin-update-Inst4l") + "/update-a1B2c3.deb";
  const std::string killed = private_dir("velmarin-update-K1lled") + "/update-a1B2c3.deb";
  vm::test::write_file(installing, "a package being installed");
  vm::test::write_file(killed, "partial download");
  // Stands for `pkexec dpkg -i FILE`: a shell that names the file among its arguments.
  auto installer = ChildProcess::spawn({"sh", "-c", "sleep 60; :", "pkexec", "dpkg", "-i", installing}, {});
  ASSERT_TRUE(installer.ok()) << installer.error().chain();
  const std::string cmdline = "/proc/" + std::to_string(installer->pid()) + "/cmdline";
  ASSERT_TRUE(vm::test::wait_until(
      [&] { return vm::test::read_file(cmdline).find(installing) != std::string::npos; }, std::chrono::seconds(10)));

  const InstallTarget target{.kind = PackageKind::Deb};
  remove_leftover_downloads(target);
  EXPECT_TRUE(std::filesystem::exists(installing)) << "swept while its install runs";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(killed).parent_path())) << "the sweep did not run";

  installer->kill_and_wait();
  remove_leftover_downloads(target);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(installing).parent_path()))
      << "kept after its install ended";
}

// The command and the start-up task on the same flow: what the page receives and what
// the start-up check writes to standard error.
struct AnswerCase {
  const char* name;
  const char* version;
  std::vector<bool> answers;
  bool missing_package = false;
  bool closed_port = false;
  const char* command_answer;  // "ok JSON" / "err JSON"; a trailing "*" matches a prefix
  std::vector<std::string> command_texts;
  const char* startup_line;  // nullptr: nothing written; a trailing "*" matches a prefix
};

const AnswerCase kAnswers[] = {
    {"current version", kRunning, {}, false, false, "ok false", {"Velmarin is up to date."}, nullptr},
    {"declined", "0.3.0", {false}, false, false, "ok true", {kOffer030}, nullptr},
    {"download 404", "0.3.0", {true}, true, false, "err \"Download request failed with status: 404 Not Found\"",
     {kOffer030}, "updater failed: Download request failed with status: 404 Not Found"},
    {"no network", "0.3.0", {}, false, true, "err \"request to https://127.0.0.1:*", {},
     "updater failed: request to https://127.0.0.1:*"},
};

bool matches(const std::string& got, std::string_view want) {
  if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  return got == want;
}

std::vector<std::string> texts_of(ScriptedPort& port) {
  std::vector<std::string> out;
  for (const DialogMessage& d : port.shown()) out.push_back(d.text);
  return out;
}

TEST_F(UpdateFlow, CommandAndStartUpAnswers) {
  World& w = *world;
  int index = 0;
  for (const AnswerCase& c : kAnswers) {
    SCOPED_TRACE(c.name);
    std::string id = "answers" + std::to_string(index++);
    std::string endpoint = w.publish(id, c.version, c.missing_package ? w.base + "/status/404" : "");
    if (c.closed_port) endpoint = "https://127.0.0.1:" + std::to_string(closed_port()) + "/update.json";
    std::string app = w.dir + "/" + id + ".AppImage";
    vm::test::write_file(app, "old");

    auto port = std::make_shared<ScriptedPort>(c.answers);
    commands::CommandContext ctx;
    ctx.updater = w.updater(port, endpoint, app);
    ctx.runtime = w.io.get_executor();
    commands::Dispatcher dispatcher(ctx);
    auto answer = std::make_shared<std::promise<commands::Answer>>();
    auto future = answer->get_future();
    commands::Reply reply([answer](commands::Answer a) { answer->set_value(a); });
    EXPECT_TRUE(dispatcher.invoke_handler({.name = "check_update", .payload = std::string("{}"), .reply = reply}));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    commands::Answer a = future.get();
    std::string shown = (a.kind == commands::Answer::Kind::Resolved ? "ok " : "err ") + a.json;
    EXPECT_TRUE(matches(shown, c.command_answer)) << shown;
    EXPECT_EQ(texts_of(*port), c.command_texts);

    // The start-up check shows the same offer but never says that the version is current.
    auto startup_port = std::make_shared<ScriptedPort>(c.answers);
    std::vector<std::string> lines;
    auto task = updater_task(w.updater(startup_port, endpoint, app), [&](const std::string& l) { lines.push_back(l); });
    auto done = boost::asio::co_spawn(w.io, std::move(task), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    done.get();
    if (c.startup_line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(matches(lines[0], c.startup_line)) << lines[0];
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{});
    }
    std::vector<std::string> offers = c.command_texts;
    if (!offers.empty() && offers[0] == kUpToDateText) offers.clear();
    EXPECT_EQ(texts_of(*startup_port), offers);
  }
}

// Open offers wait as pending completions: with one runtime thread and two pool threads,
// two offers left unanswered must not stop another check from finishing.
TEST_F(UpdateFlow, AnOpenOfferHoldsNoThread) {
  World& w = *world;
  std::string offer = w.publish("open", "0.3.0");
  std::string current = w.publish("current", kRunning);
  std::string app = w.dir + "/open.AppImage";
  vm::test::write_file(app, "old");
  auto port = std::make_shared<ScriptedPort>();
  port->hold(2);
  // A failing run must not leave the runtime stuck in the fixture's teardown.
  struct Release {
    ScriptedPort& port;
    ~Release() { port.release_all(false); }
  } release{*port};
  auto u = w.updater(port, offer, app);
  auto first = boost::asio::co_spawn(w.io, [u]() -> boost::asio::awaitable<std::optional<Result<bool>>> {
    auto flow = check_and_install_update(u);
    co_return co_await std::move(flow);
  }, boost::asio::use_future);
  auto second = boost::asio::co_spawn(w.io, [u]() -> boost::asio::awaitable<std::optional<Result<bool>>> {
    auto flow = check_and_install_update(u);
    co_return co_await std::move(flow);
  }, boost::asio::use_future);
  vm::test::wait_until([&] { return port->shown().size() >= 2; }, std::chrono::seconds(10), std::chrono::milliseconds(25));
  ASSERT_EQ(port->shown().size(), 2u);

  auto other = boost::asio::co_spawn(w.io, [u = w.updater(port, current, app)]()
      -> boost::asio::awaitable<std::optional<Result<bool>>> {
    auto flow = check_and_install_update(u);
    co_return co_await std::move(flow);
  },
      boost::asio::use_future);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::optional<Result<bool>> r = other.get();
  ASSERT_TRUE(r->ok()) << r->error().chain();
  EXPECT_FALSE(r->value());
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  EXPECT_EQ(port->release_all(false), 2u);
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::optional<Result<bool>> o = f->get();
    ASSERT_TRUE(o->ok()) << o->error().chain();
    EXPECT_TRUE(o->value());
  }
  EXPECT_FALSE(w.requested("/open/pkg"));
}

}  // namespace
}  // namespace vm::updater::test
