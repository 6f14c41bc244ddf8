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

struct ConnectionCaps {
  size_t total = 0;
  size_t per_peer = 0;
  size_t files = 0;  // open file answers
};
// Caps below the soft descriptor limit, leaving room for files, children and the
// catalog that the connections' requests open; file answers take half of that room.
ConnectionCaps connection_caps(size_t descriptor_limit);
// Half the hardware threads, 2 to 4: the other half stays for the blocking pools and
// the rest of the app.
size_t io_threads_for(unsigned hardware_threads);

// The open connections of one server. request_stop() closes idle ones at once and lets
// the others finish their current exchange; wait_empty() ends when the last one closed.
//
// Caps: admit() is asked for every accepted connection. When a cap is reached it makes
// room by closing a connection (of that peer when the peer's cap is the one reached):
// the oldest idle one that never presented a credential, else the oldest idle one,
// else the oldest that never presented a credential, so that neither a flood of idle
// connections nor unauthorised holders lock newcomers out. Only when none of those is
// left is the newcomer refused. An evicted connection gets a short grace to finish.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  ConnectionSet();
  explicit ConnectionSet(ConnectionCaps caps);
  bool admit(const std::string& peer);
  void add(const std::shared_ptr<ConnectionState>& c, const std::string& peer);
  void remove(uint64_t id);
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
  };
  bool evict_one(const std::string* peer);
  mutable std::mutex mutex_;
  ConnectionCaps caps_;
  std::map<uint64_t, Entry> open_;  // by id: oldest first
  std::unordered_map<std::string, size_t> per_peer_;  // counted (not evicted) entries
  size_t counted_ = 0;
  bool stopping_ = false;
  std::shared_ptr<Channel> empty_waiter_;
};

}  // namespace vm::http
