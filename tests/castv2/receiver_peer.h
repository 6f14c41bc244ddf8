// The scripted Cast receiver of tests/peers run by node, with a certificate made for
// the run. It listens on 127.0.0.1 and logs every message it receives.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "support/node_peer.h"

namespace vm::castv2::test {

class ReceiverPeer {
 public:
  // Why the peer cannot run here (node, openssl or the npm modules missing), or "".
  static std::string missing_requirement(const std::string& source_dir);
  // Starts the receiver with the script `script` (normal, launch_error, ...), its files in `dir`.
  static Result<std::unique_ptr<ReceiverPeer>> start(const std::string& script, const std::string& dir,
                                                     const std::string& source_dir,
                                                     const std::vector<std::string>& extra_args = {});

  uint16_t port() const { return peer_.port(); }
  // The messages received so far, waiting up to `wait` for at least `count` of them.
  std::vector<nlohmann::json> received(size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
  // The TLS connections accepted so far ({"servername", "protocol"}), likewise.
  std::vector<nlohmann::json> connections(size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
  std::string log_text() const;  // the peer's standard output and error

 private:
  explicit ReceiverPeer(vm::test::NodePeer peer) : peer_(std::move(peer)) {}
  std::vector<nlohmann::json> entries(bool connections, size_t count, std::chrono::milliseconds wait) const;
  vm::test::NodePeer peer_;
};

}  // namespace vm::castv2::test
