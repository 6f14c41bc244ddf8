// The updater's test world: two minisign key pairs made by the minisign CLI, a
// self-signed certificate for 127.0.0.1 made by openssl, a local HTTPS server serving
// a directory, a scripted dialog port and a stand-in AppImage.
#pragma once

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/random.h"
#include "core/subprocess.h"
#include "features/updater/minisign.h"
#include "features/updater/updater.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::updater::test {

// The running version the flows are given. Not this build's version: the versions the
// cases offer (0.2.0, 0.3.0, 0.2.1-rc.1, …) are chosen around it.
inline constexpr const char* kRunning = "0.2.1";

inline std::optional<std::string> missing_tools() {
  for (const char* tool : {"minisign", "openssl", "python3"})
    if (!vm::test::have_program(tool)) return std::string(tool) + " is not installed";
  return std::nullopt;
}

inline void run_ok(const std::vector<std::string>& argv) {
  Result<RunOutput> r = run_process(argv);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(r->success()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r->output;
}

// Answers from a script (Yes/No in order; Ok dialogs take no answer) and records every
// dialog. `hold` keeps the next dialog open until release() answers it.
class ScriptedPort : public DialogPort {
 public:
  explicit ScriptedPort(std::vector<bool> answers = {}) : answers_(std::move(answers)) {}
  void show(DialogMessage m, std::function<void(bool)> answered) override {
    std::unique_lock lock(mu_);
    shown_.push_back(m);
    if (hold_ > 0) {
      held_.push_back(std::move(answered));
      --hold_;
      return;
    }
    bool yes = true;
    if (m.buttons == DialogMessage::Buttons::YesNo) {
      yes = next_ < answers_.size() ? answers_[next_] : false;
      ++next_;
    }
    lock.unlock();
    answered(yes);
  }
  // Keeps the next `n` dialogs open until release_all(), which also ends the holding.
  void hold(size_t n) {
    std::lock_guard lock(mu_);
    hold_ = n;
  }
  size_t release_all(bool yes) {
    std::vector<std::function<void(bool)>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
      hold_ = 0;
    }
    for (auto& f : held) f(yes);
    return held.size();
  }
  std::vector<DialogMessage> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> answers_;
  size_t next_ = 0;
  std::vector<DialogMessage> shown_;
  size_t hold_ = 0;
  std::vector<std::function<void(bool)>> held_;
};

struct KeyPair {
  std::string pub_path, sec_path;
  std::string pub_base64;  // as the build setting carries it
};

class World {
 public:
  World() {
    dir = vm::test::make_temp_dir("upd");
    www = dir + "/www";
    std::filesystem::create_directories(www);
    good = make_key("good");
    other = make_key("other");
    cert = make_cert("cert");
    foreign_cert = make_cert("foreign");
    start_server();
  }
  ~World() {
    work.reset();
    io.stop();
    runner.join();
    pool.join();
    if (server) server->kill_and_wait();
  }

  KeyPair make_key(const std::string& name) {
    KeyPair k{.pub_path = dir + "/" + name + ".pub", .sec_path = dir + "/" + name + ".key", .pub_base64 = ""};
    run_ok({"minisign", "-G", "-f", "-W", "-p", k.pub_path, "-s", k.sec_path});
    k.pub_base64 = base64_encode(vm::test::read_file(k.pub_path));
    return k;
  }
  std::string make_cert(const std::string& name) {
    std::string c = dir + "/" + name + ".pem";
    run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", dir + "/" + name + ".key.pem", "-out", c, "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1"});
    return c;
  }
  void start_server() {
    std::string port_file = dir + "/port";
    log = dir + "/requests.log";
    vm::test::write_file(log, "");
    std::string script = vm::test::source_dir() + "/tests/updater/https_server.py";
    // Debian's interpreter when present: a version manager's shim is slow to start under load.
    std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    auto child = ChildProcess::spawn({python, script, www, cert, dir + "/cert.key.pem", port_file, log},
                                     {dir + "/server.log", ""});
    ASSERT_TRUE(child.ok()) << child.error().chain();
    server.emplace(std::move(child).value());
    vm::test::wait_until([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(25));
    ASSERT_TRUE(std::filesystem::exists(port_file)) << vm::test::read_file(dir + "/server.log");
    base = "https://127.0.0.1:" + vm::test::read_file(port_file);
  }

  // Signs `file` with `key`; returns the .minisig text.
  std::string sign(const std::string& file, const KeyPair& key, const std::string& trusted, bool legacy = false) {
    std::string sig = file + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-W", "-s", key.sec_path, "-m", file, "-x", sig, "-t", trusted};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    run_ok(argv);
    return vm::test::read_file(sig);
  }
  // minisign's own verdict on `file` and a signature text, with `key`.
  bool minisign_accepts(const std::string& file, const std::string& sig_text, const KeyPair& key) {
    std::string sig = file + ".check.minisig";
    vm::test::write_file(sig, sig_text);
    Result<RunOutput> r = run_process({"minisign", "-V", "-q", "-p", key.pub_path, "-m", file, "-x", sig});
    return r.ok() && r->success();
  }
  // Serves a manifest offering `version` (signed for it) with the package at `url`
  // (default: the package itself); returns the manifest's address.
  std::string publish(const std::string& id, const std::string& version, std::string url = "") {
    std::string d = www + "/" + id;
    std::filesystem::create_directories(d);
    vm::test::write_file(d + "/pkg", "package " + id + "\n");
    std::string sig = sign(d + "/pkg", good, "velmarin version:" + version + " kind:appimage");
    if (url.empty()) url = base + "/" + id + "/pkg";
    vm::test::write_file(d + "/update.json", "{\"version\":\"" + version + "\",\"platforms\":{\"" +
                                                 platform_key(PackageKind::AppImage) + "\":{\"url\":\"" + url +
                                                 "\",\"signature\":\"" + base64_encode(sig) + "\"}}}");
    return base + "/" + id + "/update.json";
  }
  bool requested(const std::string& path) {
    std::string all = vm::test::read_file(log);
    return all.find(path + "\n") != std::string::npos;
  }

  std::shared_ptr<Updater> updater(std::shared_ptr<DialogPort> port, const std::string& endpoint,
                                   const std::string& appimage) {
    auto u = std::make_shared<Updater>();
    u->settings = {.endpoint = endpoint,
                   .pubkey = good.pub_base64,
                   .current_version = kRunning,
                   .kind = PackageKind::AppImage,
                   .appimage_path = appimage};
    u->dialogs = std::move(port);
    u->pool = &pool;
    u->http.ca_file = cert;
    u->http.connect_timeout = std::chrono::seconds(5);
    return u;
  }

  // Runs the flow on a one-thread runtime and waits for its outcome.
  Result<bool> run(UpdaterHandle u) {
    auto body = [u]() -> boost::asio::awaitable<std::optional<Result<bool>>> {
      auto flow = check_and_install_update(u);
      co_return co_await std::move(flow);
    };
    auto f = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("test: no outcome in 60 s");
    return *f.get();
  }

  std::string dir, www, cert, foreign_cert, log, base;
  KeyPair good, other;
  std::optional<ChildProcess> server;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::jthread runner{[this] { io.run(); }};
  boost::asio::thread_pool pool{2};
};

}  // namespace vm::updater::test
