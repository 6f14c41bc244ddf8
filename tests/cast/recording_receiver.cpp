#include "recording_receiver.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "support/test_env.h"

namespace vm::test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const size_t v = chars.find(c);
    if (v == std::string::npos) continue;  // '=' padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string RecordingReceiver::missing_requirement() { return find_executable("node") ? "" : "needs node"; }

Result<std::unique_ptr<RecordingReceiver>> RecordingReceiver::start(const std::vector<std::string>& args) {
  std::unique_ptr<RecordingReceiver> peer(new RecordingReceiver());
  peer->dir_ = make_temp_dir("receiver");
  const std::string port_file = peer->dir_ + "/port";
  ChildProcess::Options options;
  options.log_path = peer->dir_ + "/peer.log";
  std::vector<std::string> argv = {*find_executable("node"), source_dir() + "/tests/peers/airplay_receiver.js",
                                   "--log", peer->dir_ + "/requests.jsonl", "--port-file", port_file};
  argv.insert(argv.end(), args.begin(), args.end());
  VM_TRY(peer->child_, ChildProcess::spawn(argv, options));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(port_file)) {
    if (peer->child_.try_wait()) return fail("receiver exited: " + peer->log_text());
    if (std::chrono::steady_clock::now() > deadline) return fail("receiver did not start: " + peer->log_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto port = parse_u64(slurp(port_file));
  if (!port || *port == 0 || *port > 65535) return fail("bad port file");
  peer->port_ = static_cast<uint16_t>(*port);
  return peer;
}

std::string RecordingReceiver::base_url() const { return "http://127.0.0.1:" + to_text_u(port_); }

std::vector<std::string> RecordingReceiver::requests(size_t count, std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<std::string> out;
    std::string text = slurp(dir_ + "/requests.jsonl");
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(base64_decode(nlohmann::json::parse(line)["request"].get<std::string>()));
    if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string RecordingReceiver::log_text() const { return slurp(dir_ + "/peer.log"); }

}  // namespace vm::test
