// What one peer's requests may hold of what all peers share: places on a blocking pool
// (queued or running work) and list answers in flight. A peer's share is the total
// divided among the peers holding places plus one, so a newcomer always finds room;
// past its share a peer's route waits (pool work) or is told "busy" (list answers).
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"

namespace vm {

class PeerWork {
 public:
  // `slots`: the places of the pool; every peer's share is at least `floor`.
  PeerWork(size_t slots, size_t floor = 1);
  PeerWork(const PeerWork&) = delete;
  PeerWork& operator=(const PeerWork&) = delete;

  // A place held: given back when destroyed.
  class Place {
   public:
    Place(PeerWork* owner, std::string peer) : owner_(owner), peer_(std::move(peer)) {}
    Place(Place&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), peer_(std::move(o.peer_)) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    PeerWork* owner_;
    std::string peer_;
  };

  // Waits for a place of the request's peer; none when the client left meanwhile. A
  // request outside a connection (no scope) is not counted.
  boost::asio::awaitable<std::optional<Place>> enter(const http::Request& req);
  // A place now or none, without waiting.
  std::optional<Place> try_enter(const std::string& peer);

  size_t held(const std::string& peer) const;
  size_t waiting(const std::string& peer) const;
  size_t share(const std::string& peer) const;

 private:
  struct Waiter;
  struct Peer {
    size_t held = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };
  size_t share_locked(const std::string& peer) const;
  void leave(const std::string& peer);
  void grant_locked();

  size_t slots_, floor_;
  mutable std::mutex mutex_;
  std::map<std::string, Peer> peers_;
};

// The catalog work of the LAN routes on blocking_pool() and the probes and stream
// starts on probe_pool(), each shared among the peers.
PeerWork& peer_catalog_work();
PeerWork& peer_probe_work();

// The answer of a route whose client left before its work began: never sent.
inline http::Response client_gone_response() { return http::text_response(503, "client gone"); }

}  // namespace vm
