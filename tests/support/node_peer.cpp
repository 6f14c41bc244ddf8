/*
 * Runs a script under node as a child process and talks to it through files in one directory.
 * start() returns a peer only after the script's port file has appeared and held a usable port;
 * log_text() and json_lines() then read what the script writes beside it. json_lines() polls,
 * because the script writes while the test reads.
 */
#include "support/node_peer.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "support/wait.h"

namespace vm::test {

namespace {

// A file that cannot be opened reads as empty, so a log that does not exist yet is no error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string NodePeer::missing_node() { return find_executable("node") ? "" : "needs node"; }

Result<NodePeer> NodePeer::start(std::string_view name, const std::string& script, const std::string& dir,
                                 const std::vector<std::string>& args) {
  auto node = find_executable("node");
  if (!node) return fail("needs node");
  NodePeer peer;
  peer.dir_ = dir;
  const std::string port_file = dir + "/port";
  ChildProcess::Options options;
  options.log_path = dir + "/peer.log";
  std::vector<std::string> argv = {*node, script};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--port-file", port_file});
  VM_TRY(peer.child_, ChildProcess::spawn(argv, options));
  const std::string who(name);
  bool exited = false;
  const bool ready = wait_until(
      [&] {
        // An exit counts only while the port file is missing, and it ends the wait early instead
        // of using up the 20 seconds.
        exited = !std::filesystem::exists(port_file) && peer.child_.try_wait().has_value();
        return exited || std::filesystem::exists(port_file);
      },
      std::chrono::seconds(20));
  // Tested before `ready`, which is true for an early exit as well.
  if (exited) return fail(who + " exited: " + peer.log_text());
  if (!ready) return fail(who + " did not start: " + peer.log_text());
  auto port = parse_u64(slurp(port_file));
  // Without the upper bound the cast would wrap: 70000 would become port 4464.
  if (!port || *port == 0 || *port > 65535) return fail("bad port file");
  peer.port_ = static_cast<uint16_t>(*port);
  return peer;
}

std::string NodePeer::log_text() const { return slurp(dir_ + "/peer.log"); }

std::vector<nlohmann::json> NodePeer::json_lines(const std::string& file, size_t count, std::chrono::milliseconds wait,
                                                 const std::function<bool(const nlohmann::json&)>& keep) const {
  std::vector<nlohmann::json> out;
  wait_until(
      [&] {
        // Each poll reads the file from the start, so entries of the previous round must go or
        // they would appear twice. The result can hold more than `count` entries, or fewer once
        // the wait has run out.
        out.clear();
        std::string text = slurp(dir_ + "/" + file);
        // The script may be in the middle of a line: of `{}`, a newline and `{"a`, the first three
        // characters stay. Text without a newline becomes empty.
        text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // whole lines only
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
          if (line.empty()) continue;
          auto entry = nlohmann::json::parse(line);
          if (!keep || keep(entry)) out.push_back(std::move(entry));
        }
        return out.size() >= count;
      },
      wait, std::chrono::milliseconds(10));
  return out;
}

}  // namespace vm::test
