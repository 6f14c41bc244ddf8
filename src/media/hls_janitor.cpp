// The janitor: one thread per manager that ends the sessions nobody uses any more or that
// grew too large, so that an abandoned player leaves neither ffmpeg nor segments behind.
#include <vector>

#include "media/hls_manager_state.h"

namespace vm {
namespace {

// The janitor's look: every expired session leaves the table under the lock, and is
// stopped after the lock is released.
void janitor_pass(HlsManager::State& s) {
  std::vector<HlsSession> removed;
  {
    std::lock_guard lock(s.mutex);
    const auto now = HlsClock::now();
    std::vector<std::string> expired;
    for (const auto& [id, session] : s.table)
      if (session_expired(session, now, s.config.idle_limit, s.config.size_limit)) expired.push_back(id);
    for (const auto& id : expired) {
      auto it = s.table.find(id);
      if (it == s.table.end()) continue;
      removed.push_back(std::move(it->second));
      s.table.erase(it);
    }
  }
  for (auto& session : removed) stop_session(std::move(session));
}

void run_janitor(HlsManager::State& s) {
  std::unique_lock lock(s.janitor_mutex);
  for (;;) {
    if (s.janitor_cv.wait_for(lock, s.config.janitor_period, [&] { return s.janitor_stop; })) return;
    lock.unlock();
    try {
      janitor_pass(s);
    } catch (...) {
      // A failed look (out of memory) must not end the thread; the next one retries.
    }
    lock.lock();
  }
}

}  // namespace

void start_janitor(HlsManager::State& s) {
  if (s.janitor_started.exchange(true)) return;
  try {
    s.janitor = std::thread([&s] { run_janitor(s); });
  } catch (...) {
    // No janitor this run: sessions then end only by eviction, timeout or exit.
  }
}

void stop_janitor(HlsManager::State& s) {
  {
    std::lock_guard lock(s.janitor_mutex);
    s.janitor_stop = true;
  }
  s.janitor_cv.notify_all();
  if (s.janitor.joinable()) s.janitor.join();
}

}  // namespace vm
