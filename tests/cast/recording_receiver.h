// The recording HTTP receiver of tests/peers (airplay_receiver.js) run by node on
// 127.0.0.1: it keeps the exact bytes of every request and answers from a status table.
// With "--dlna" it is the scripted media renderer (dlna_renderer.js) instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "support/node_peer.h"

namespace vm::test {

class RecordingReceiver {
 public:
  // Why it cannot run here (node missing), or "".
  static std::string missing_requirement();
  // `args` are the receiver's options (--status, --table, --body-bytes, ...).
  static Result<std::unique_ptr<RecordingReceiver>> start(const std::vector<std::string>& args = {});

  uint16_t port() const { return peer_.port(); }
  std::string base_url() const;
  // The raw requests received so far, waiting up to `wait` for at least `count`.
  std::vector<std::string> requests(size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
  std::string log_text() const;

 private:
  explicit RecordingReceiver(NodePeer peer) : peer_(std::move(peer)) {}
  NodePeer peer_;
};

}  // namespace vm::test
