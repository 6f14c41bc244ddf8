/*
 * Prepares and runs the scripted receiver, then reads back what it logged. start() makes a key and
 * certificate in the given directory and hands their paths, with that of a log file, to a node
 * script; received() and connections() both read this one log through entries().
 * missing_requirement() is separate, and start() does not call it.
 */
#include "receiver_peer.h"

#include <filesystem>

namespace vm::castv2::test {

// Reports the first thing missing, in the order node, openssl, npm modules; an empty string means
// that all three were found.
std::string ReceiverPeer::missing_requirement(const std::string& source_dir) {
  if (std::string node = vm::test::NodePeer::missing_node(); !node.empty()) return node;
  if (!find_executable("openssl")) return "needs openssl";
  if (!std::filesystem::exists(source_dir + "/tests/peers/node_modules/castv2"))
    return "needs the npm modules of tests/peers (scripts/bootstrap test)";
  return "";
}

Result<std::unique_ptr<ReceiverPeer>> ReceiverPeer::start(const std::string& script, const std::string& dir,
                                                          const std::string& source_dir,
                                                          const std::vector<std::string>& extra_args) {
  const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
  VM_TRY(RunOutput made, run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=cast-peer",
                                      "-keyout", key, "-out", cert}));
  if (!made.success()) return fail("openssl req: " + made.output);
  std::vector<std::string> args = {"--cert", cert, "--key", key, "--log", dir + "/received.jsonl", "--script", script};
  // Appended last, for example "--tls-max", "TLSv1.2".
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  VM_TRY(vm::test::NodePeer peer,
         vm::test::NodePeer::start("receiver peer", source_dir + "/tests/peers/castv2_receiver.js", dir, args));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ReceiverPeer>(new ReceiverPeer(std::move(peer)));
}

std::vector<nlohmann::json> ReceiverPeer::received(size_t count, std::chrono::milliseconds wait) const {
  return entries(false, count, wait);
}

std::vector<nlohmann::json> ReceiverPeer::connections(size_t count, std::chrono::milliseconds wait) const {
  return entries(true, count, wait);
}

std::vector<nlohmann::json> ReceiverPeer::entries(bool connections, size_t count, std::chrono::milliseconds wait) const {
  // Connection records and messages share the file, told apart by whether the entry has a
  // "connection" member.
  return peer_.json_lines("received.jsonl", count, wait,
                          [connections](const nlohmann::json& e) { return e.contains("connection") == connections; });
}

std::string ReceiverPeer::log_text() const { return peer_.log_text(); }

}  // namespace vm::castv2::test
