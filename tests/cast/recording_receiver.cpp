/*
 * Runs one of two node scripts as a peer process and turns its log back into the raw requests it
 * received. start() and requests() meet in one file, requests.jsonl in the peer's directory: the
 * first passes its path to the script, the second reads it and undoes the base64 of each logged
 * request, so both must keep the same name.
 */
#include "recording_receiver.h"

#include <algorithm>

#include "core/text.h"
#include "support/test_env.h"

namespace vm::test {

namespace {

// Collects 6 bits per character and emits a byte once 8 are held. "TQ==" gives 19 and 16, so acc
// is 1232 with 12 bits; 1232 >> 4 is 77, "M", and the 4 bits left over are dropped.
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

std::string RecordingReceiver::missing_requirement() { return NodePeer::missing_node(); }

Result<std::unique_ptr<RecordingReceiver>> RecordingReceiver::start(const std::vector<std::string>& args) {
  const std::string dir = make_temp_dir("receiver");
  std::vector<std::string> options = {"--log", dir + "/requests.jsonl"};
  options.insert(options.end(), args.begin(), args.end());
  // "--dlna": the scripted media renderer, which logs its requests the same way.
  const bool dlna = std::find(args.begin(), args.end(), "--dlna") != args.end();
  const std::string script = dlna ? "/tests/peers/dlna_renderer.js" : "/tests/peers/airplay_receiver.js";
  VM_TRY(NodePeer peer, NodePeer::start("receiver", source_dir() + script, dir, options));
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  return std::unique_ptr<RecordingReceiver>(new RecordingReceiver(std::move(peer)));
}

std::string RecordingReceiver::base_url() const { return "http://127.0.0.1:" + to_text_u(peer_.port()); }

std::vector<std::string> RecordingReceiver::requests(size_t count, std::chrono::milliseconds wait) const {
  std::vector<std::string> out;
  // Log entries without a "request" key are filtered out, so the lookup of that key below always
  // finds one.
  const auto is_request = [](const nlohmann::json& entry) { return entry.contains("request"); };
  for (const auto& entry : peer_.json_lines("requests.jsonl", count, wait, is_request))
    out.push_back(base64_decode(entry["request"].get<std::string>()));
  return out;
}

std::string RecordingReceiver::log_text() const { return peer_.log_text(); }

}  // namespace vm::test
