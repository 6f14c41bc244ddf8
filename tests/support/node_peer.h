// A peer script of tests/peers run by node on 127.0.0.1. The script takes
// "--port-file {path}" and writes the port it listens on there once it is ready; what
// it logs goes to JSON-lines files in the peer's directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/subprocess.h"

namespace vm::test {

class NodePeer {
 public:
  // "needs node" when node is not installed, else "".
  static std::string missing_node();
  // Runs `node {script} {args} --port-file {dir}/port`, standard output and error in
  // {dir}/peer.log, and waits up to 20 s for the port. Fails with "{name} exited: {log}",
  // "{name} did not start: {log}" or "bad port file".
  static Result<NodePeer> start(std::string_view name, const std::string& script, const std::string& dir,
                                const std::vector<std::string>& args);

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string log_text() const;  // the peer's standard output and error

  // The entries of the JSON-lines file {dir}/{file} that `keep` accepts (all without
  // one), whole lines only, asking again until there are `count` or `wait` has passed.
  std::vector<nlohmann::json> json_lines(const std::string& file, size_t count, std::chrono::milliseconds wait,
                                         const std::function<bool(const nlohmann::json&)>& keep = {}) const;

 private:
  NodePeer() = default;
  ChildProcess child_;
  std::string dir_;
  uint16_t port_ = 0;
};

}  // namespace vm::test
