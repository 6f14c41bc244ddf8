// What an HlsManager holds (hls_sessions.cpp) and its janitor (hls_janitor.cpp) reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "media/hls_files.h"
#include "media/hls_sessions.h"

namespace vm {

struct HlsManager::State {
  explicit State(HlsConfig c) : config(std::move(c)) {}

  const HlsConfig config;

  mutable std::mutex mutex;  // the table; held for one operation, never with the db lock
  HlsSessionTable table;
  bool closed = false;  // under `mutex`
  std::atomic<bool> closing{false};

  std::atomic<uint64_t> counter{0};
  std::once_flag encoder_once;
  std::string encoder;

  std::atomic<bool> janitor_started{false};
  std::thread janitor;
  std::mutex janitor_mutex;
  std::condition_variable janitor_cv;
  bool janitor_stop = false;

  std::string root() const { return config.root.empty() ? hls_root_dir() : config.root; }
};

// Starts the janitor thread once: every janitor_period it stops the sessions that
// session_expired names. A janitor that cannot start leaves sessions to end by
// eviction, timeout or exit.
void start_janitor(HlsManager::State& s);
// Stops the janitor thread, if it runs, and waits for it.
void stop_janitor(HlsManager::State& s);

}  // namespace vm
