// Network namespaces for tests (root only): a scoped namespace, a pair joined by veth
// (scripts/netns-pair), and running code on a thread that has joined a namespace.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vm::test {

// A name unique to this process and call ("vmt-<tag>-<pid>-<n>").
std::string unique_netns_name(const std::string& tag);

// Runs `fn` on a new thread that joined the namespace /run/netns/<name>; sockets it
// opens live in that namespace. Returns an error text, empty on success.
std::string run_in_netns(const std::string& name, const std::function<void()>& fn);

// Runs `ip -n <ns> <args...>`; returns the error output, empty on success.
std::string ip_in(const std::string& ns, const std::vector<std::string>& args);

// A namespace that exists for the object's lifetime (lo left down, as created).
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& tag);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;
  const std::string& name() const { return name_; }
  // Empty when the namespace was created, else why not.
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  std::string error_;
};

// Two namespaces joined by a veth pair "vm0", made with scripts/netns-pair.
class NetnsPair {
 public:
  NetnsPair(const std::string& tag, std::string addr_a = "10.231.0.1/24", std::string addr_b = "10.231.0.2/24");
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& error() const { return error_; }

 private:
  std::string a_, b_, error_;
};

}  // namespace vm::test
