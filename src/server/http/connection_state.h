// The state of one open connection, shared by the HTTP/1.1 and HTTP/2 sides and by the
// connection set that stops and evicts connections.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vm::http {

class FileClaim;
class ConnectionSet;

// Deadlines are kept by one watchdog per connection rather than a timer per operation
// (Beast's tcp_stream), which would double the handler runs of every request. Every
// member but `idle` is used only on the socket's executor (one thread).
struct ConnectionState {
  using Clock = std::chrono::steady_clock;
  explicit ConnectionState(boost::asio::ip::tcp::socket s);
  ~ConnectionState();
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  void arm(Clock::duration d) { deadline = Clock::now() + d; }
  void disarm() { deadline = Clock::time_point::max(); }

  uint64_t id;
  std::string peer;  // peer_key of its address: its connections and file answers are counted by it
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();  // of the read or write under way
  Clock::duration write_timeout = std::chrono::seconds(60);
  bool closed = false;
  // Set on eviction: the watchdog closes the connection at this time whatever it does.
  Clock::time_point close_by = Clock::time_point::max();
  // Waiting for the next request (or, on HTTP/2, no stream open): a stop or an
  // eviction may close it at once. Read by the connection set from any thread.
  std::atomic<bool> idle{true};
  // A request on it presented a valid credential (Request::authenticated).
  std::atomic<bool> authenticated{false};
  // When its first byte came; none yet: max. Its first head must be complete within the
  // head timeout from then.
  Clock::time_point first_byte = Clock::time_point::max();
  bool first_head_done = false;
  size_t head_reported = 0;  // what the set counts for the head being read
  // The set that counts it, for what its unfinished heads hold (ConnectionSet::head_holds).
  std::weak_ptr<ConnectionSet> set;
  // Tells the set what the head being read holds now, when it counts (the first head, or
  // any head before a credential); a credentialed connection's later heads keep only
  // the per-connection limits. False once the budget closed the connection: it reads
  // no further, so that it gives back what it holds now rather than when its close,
  // queued behind other connections' reads, comes.
  bool head_holds(size_t bytes);
  // Set by the connection set, from any thread, when the head budget closes it.
  std::atomic<bool> head_evicted{false};
  // The head being read is complete: it holds nothing of the budget any more.
  void head_complete();
  bool stopping = false;
  // Run on the socket's executor when the set asks the connection to stop (HTTP/2: GOAWAY); none:
  // close at once when idle, else after the answer in progress.
  std::function<void()> on_stop;
  // HTTP/1.1: the place of the file answer being sent, told of its write progress.
  std::shared_ptr<FileClaim> file_claim;
};

// A request body must keep moving: it may take the read timeout plus the time its bytes
// take at the floor rate, rather than a fresh timeout for every piece.
inline constexpr uint64_t kBodyFloorRate = 16 * 1024;  // bytes per second
inline ConnectionState::Clock::time_point body_deadline(ConnectionState::Clock::time_point started,
                                                        uint64_t received, ConnectionState::Clock::duration timeout) {
  return started + timeout + std::chrono::milliseconds(received * 1000 / kBodyFloorRate);
}

// After an answer, what the peer still sends of its request is read and dropped, up to
// kLingerLimit bytes within kLingerTime, so that it sees the answer rather than a reset.
inline constexpr size_t kLingerLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kLingerTime{2};

// How often a connection's deadlines are looked at: a quarter of the shorter timeout,
// 50 ms to 5 s.
inline ConnectionState::Clock::duration deadline_period(ConnectionState::Clock::duration read_timeout,
                                                        ConnectionState::Clock::duration write_timeout) {
  return std::clamp<ConnectionState::Clock::duration>(std::min(read_timeout, write_timeout) / 4,
                                                      std::chrono::milliseconds(50), std::chrono::seconds(5));
}

}  // namespace vm::http
