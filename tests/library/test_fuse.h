// A small FUSE file system served by a thread of the test itself, for shares that fail in
// ways no local disk does: listings without entry types, a `stat` that fails with EIO, a
// server that stops answering. Mounting needs root (run it in a private mount namespace).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vm::test {

class TestFuse {
 public:
  // Whether this system has the FUSE device at all (containers may lack it).
  static bool available();

  enum class Mode {
    Normal,
    Eio,         // every entry below the root fails `stat` (lookup, getattr) with EIO
    Hang,        // nothing is answered until the mode changes (or the caller is interrupted)
    HangBelow,   // the root answers; nothing below it does until the mode changes
  };

  // Mounts an empty file system on `dir`; `typed` false: listings carry no entry type.
  // `source` is what the mount table names it by, as a share's "host:/export".
  TestFuse(const std::string& dir, bool typed, const std::string& source = "velmarin-fuse");
  // Unmounts it; requests still held end with ENOTCONN.
  ~TestFuse();
  TestFuse(const TestFuse&) = delete;
  TestFuse& operator=(const TestFuse&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // A file of `size` bytes (its folders made); a path ending in "/" makes a folder.
  void add(const std::string& path, uint64_t size = 0);
  void remove(const std::string& path);
  // Held requests are answered once the mode lets them be.
  void set_mode(Mode m);
  // Deaf: a held request's interrupt is not answered either, so that its caller stays held
  // also when its process ends (the kernel then waits without end), as on a hard mount
  // of a server that went away.
  void set_deaf(bool deaf) { deaf_ = deaf; }
  // Requests held now.
  size_t held() const { return held_count_; }

 private:
  struct Node {
    uint64_t parent = 0;
    std::string name;
    bool dir = false;
    uint64_t size = 0;
    std::vector<uint64_t> children;
  };
  void serve();
  // False: the request is held.
  bool answer(const std::vector<char>& request);
  void reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0);
  uint64_t find(uint64_t parent, const std::string& name) const;  // under mutex_
  void attr_of(uint64_t id, void* out) const;                      // a fuse_attr, under mutex_

  std::string dir_;
  bool typed_;
  int fd_ = -1;
  int wake_ = -1;  // eventfd: a mode change or the end
  bool mounted_ = false;
  std::string error_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Normal;
  std::map<uint64_t, Node> nodes_;
  uint64_t next_id_ = 2;
  std::vector<std::vector<char>> held_;  // server thread only
  std::atomic<size_t> held_count_{0};
  std::atomic<bool> deaf_{false};
  std::thread server_;
};

}  // namespace vm::test
