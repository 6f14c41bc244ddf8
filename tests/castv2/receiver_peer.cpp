#include "receiver_peer.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"

namespace vm::castv2::test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string ReceiverPeer::missing_requirement(const std::string& source_dir) {
  if (!find_executable("node")) return "needs node";
  if (!find_executable("openssl")) return "needs openssl";
  if (!std::filesystem::exists(source_dir + "/tests/peers/node_modules/castv2"))
    return "needs the npm modules of tests/peers (scripts/bootstrap test)";
  return "";
}

Result<std::unique_ptr<ReceiverPeer>> ReceiverPeer::start(const std::string& script, const std::string& dir,
                                                          const std::string& source_dir,
                                                          const std::vector<std::string>& extra_args) {
  std::unique_ptr<ReceiverPeer> peer(new ReceiverPeer());
  peer->dir_ = dir;
  const std::string key = dir + "/key.pem", cert = dir + "/cert.pem", port_file = dir + "/port";
  VM_TRY(RunOutput made, run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=cast-peer",
                                      "-keyout", key, "-out", cert}));
  if (!made.success()) return fail("openssl req: " + made.output);
  ChildProcess::Options options;
  options.log_path = dir + "/peer.log";
  std::vector<std::string> argv = {*find_executable("node"), source_dir + "/tests/peers/castv2_receiver.js",
                                   "--cert", cert, "--key", key, "--log", dir + "/received.jsonl",
                                   "--port-file", port_file, "--script", script};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  VM_TRY(peer->child_, ChildProcess::spawn(argv, options));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(port_file)) {
    if (peer->child_.try_wait()) return fail("receiver peer exited: " + peer->log_text());
    if (std::chrono::steady_clock::now() > deadline) return fail("receiver peer did not start: " + peer->log_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto port = parse_u64(slurp(port_file));
  if (!port || *port == 0 || *port > 65535) return fail("bad port file");
  peer->port_ = static_cast<uint16_t>(*port);
  return peer;
}

std::vector<nlohmann::json> ReceiverPeer::received(size_t count, std::chrono::milliseconds wait) const {
  return entries(false, count, wait);
}

std::vector<nlohmann::json> ReceiverPeer::connections(size_t count, std::chrono::milliseconds wait) const {
  return entries(true, count, wait);
}

std::vector<nlohmann::json> ReceiverPeer::entries(bool connections, size_t count, std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<nlohmann::json> out;
    std::string text = slurp(dir_ + "/received.jsonl");
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // whole lines only
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) {
        auto entry = nlohmann::json::parse(line);
        if (entry.contains("connection") == connections) out.push_back(std::move(entry));
      }
    if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReceiverPeer::log_text() const { return slurp(dir_ + "/peer.log"); }

}  // namespace vm::castv2::test
