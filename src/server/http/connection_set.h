// Connection admission, shared by HTTP/1.1 and HTTP/2: the caps that the descriptor
// limit allows, the I/O thread count, and the set of open connections that admits,
// evicts and stops them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace vm::http {

struct ConnectionState;

// What unfinished heads may hold together, across both protocols: far above what a
// household's requests hold at once (a head is read in a few milliseconds), far below
// what thousands of connections with heads at the header limit would.
inline constexpr size_t kHeadBudget = 4 * 1024 * 1024;
// What a connection is counted as holding until its first head is complete, beside
// the head's bytes: its state, coroutines and read buffer; an HTTP/2 connection also
// its session and its reader's buffer.
inline constexpr size_t kConnectionCost = 2 * 1024;
inline constexpr size_t kHttp2ConnectionCost = 32 * 1024;
// Open file answers at most, whatever the descriptor limit: far above any household,
// and what their pieces may hold stays bounded.
inline constexpr size_t kMaxFileAnswers = 4096;

struct ConnectionCaps {
  size_t total = 0;
  size_t per_peer = 0;
  size_t files = 0;  // open file answers
  size_t head_bytes = kHeadBudget;
};
// Caps below the soft descriptor limit, leaving room for files, children and the
// catalog that the connections' requests open; file answers take half of that room,
// up to kMaxFileAnswers.
ConnectionCaps connection_caps(size_t descriptor_limit);
// Half the hardware threads, 2 to 4: the other half stays for the blocking pools and
// the rest of the app.
size_t io_threads_for(unsigned hardware_threads);

// The open connections of one server. request_stop() closes idle ones at once and lets
// the others finish their current exchange; wait_empty() ends when the last one closed.
//
// Caps: admit() is asked for every accepted connection. When a cap is reached it makes
// room by closing a connection (of that peer when the peer's cap is the one reached):
// the oldest one whose first head is not complete, else the oldest idle one that never
// presented a credential, else the oldest idle one, else the oldest that never
// presented a credential, so that neither a flood of idle connections nor unauthorised
// holders lock newcomers out. Only when none of those is left is the newcomer refused.
// An evicted connection gets a short grace to finish its exchange; one in the middle
// of a head has none to finish and is closed at once.
//
// Heads: what unfinished heads hold (head_holds) has one budget for all connections;
// past it the oldest unfinished head's connection is closed at once, so that a flood
// of slow heads costs the budget, not memory per connection.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  ConnectionSet();
  explicit ConnectionSet(ConnectionCaps caps);
  bool admit(const std::string& peer);
  void add(const std::shared_ptr<ConnectionState>& c, const std::string& peer);
  void remove(uint64_t id);
  // What the head that connection `id` is reading holds now (its first head: with the
  // connection's own cost); head_complete: it is complete.
  void head_holds(uint64_t id, size_t bytes);
  void head_complete(uint64_t id);
  void request_stop();
  bool stopping() const;
  boost::asio::awaitable<void> wait_empty();
  size_t size() const;
  // Closes every connection's socket on its own thread, whatever it is doing, and runs
  // `closed` after each close; returns how many closes were posted.
  size_t close_all(const std::function<void()>& closed);

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Entry {
    std::weak_ptr<ConnectionState> conn;
    std::string peer;
    bool evicted = false;  // asked to close: no longer counted
    bool first_head_done = false;
    size_t head = 0;  // counted in head_total_
  };
  bool evict_one(const std::string* peer);
  void evict_locked(Entry& e, const std::shared_ptr<ConnectionState>& c);
  void trim_heads_locked();
  mutable std::mutex mutex_;
  ConnectionCaps caps_;
  std::map<uint64_t, Entry> open_;  // by id: oldest first
  std::unordered_map<std::string, size_t> per_peer_;  // counted (not evicted) entries
  size_t counted_ = 0;
  size_t head_total_ = 0;
  bool stopping_ = false;
  std::shared_ptr<Channel> empty_waiter_;
};

}  // namespace vm::http
