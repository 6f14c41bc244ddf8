/*
 * Serves a tree held in memory as a FUSE file system, speaking the kernel's protocol on /dev/fuse
 * directly; folders can be listed and entries looked up, but file contents are not served. The
 * constructor mounts it and starts one thread, which reads requests and hands them to answer().
 * Requests that the current mode leaves hanging are held, and tried again when set_mode() wakes
 * the thread through an eventfd. The mutex guards the tree and the mode, which callers change
 * while the thread runs; the held list belongs to the thread alone.
 */
#include "test_fuse.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vm::test {

namespace {

// The typed part of a request follows its header directly. Null means the request is too short to
// hold a T, so callers check before use.
template <class T>
const T* body_of(const std::vector<char>& request) {
  if (request.size() < sizeof(fuse_in_header) + sizeof(T)) return nullptr;
  return reinterpret_cast<const T*>(request.data() + sizeof(fuse_in_header));
}

}  // namespace

// Both rights are needed, as requests are read and replies written on the same descriptor.
// Mounting can still fail when this is true.
bool TestFuse::available() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

// A failure leaves its reason in error_ and starts no thread; the destructor copes with each of
// these half-built states.
TestFuse::TestFuse(const std::string& dir, bool typed, const std::string& source) : dir_(dir), typed_(typed) {
  nodes_[FUSE_ROOT_ID].dir = true;
  fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0 || wake_ < 0) {
    error_ = std::string("open /dev/fuse: ") + std::strerror(errno);
    return;
  }
  // The rootmode is octal: 40000 is S_IFDIR, a directory. Without allow_other, only processes of
  // the mounting user could enter.
  const std::string options =
      "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount(source.c_str(), dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = std::string("mount fuse: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  // mount() does not wait for the FUSE_INIT answer, so the thread can start after it.
  server_ = std::thread([this] { serve(); });
}

TestFuse::~TestFuse() {
  // A lazy detach works even while a caller is still stuck inside, where a plain unmount would
  // fail with EBUSY.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  // Set before the wake-up, so that the thread sees it when poll returns. The join comes before
  // the closes because the thread uses both descriptors.
  stopping_ = true;
  if (server_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    server_.join();
  }
  // Closing the device ends the connection: requests still held fail with ENOTCONN.
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

// Each name followed by a slash becomes a folder, the last one a file: "/Sub/a.mkv" with size 5
// makes the folder Sub with size 0 and a.mkv with size 5, while "/Sub/" makes only the folder.
// Entries that already exist keep their kind and size.
void TestFuse::add(const std::string& path, uint64_t size) {
  std::lock_guard lock(mutex_);
  uint64_t at = FUSE_ROOT_ID;
  size_t start = 0;
  while (start < path.size()) {
    const size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool dir = slash != std::string::npos;
    start = dir ? slash + 1 : path.size();
    if (name.empty()) continue;
    uint64_t id = find(at, name);
    if (!id) {
      id = next_id_++;
      Node& n = nodes_[id];
      n.parent = at;
      n.name = name;
      n.dir = dir;
      n.size = dir ? 0 : size;
      nodes_[at].children.push_back(id);
    }
    at = id;
  }
}

void TestFuse::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  uint64_t at = FUSE_ROOT_ID;
  size_t start = 0;
  while (at && start < path.size()) {
    const size_t slash = path.find('/', start);
    at = find(at, path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    start = slash == std::string::npos ? path.size() : slash + 1;
  }
  if (!at || at == FUSE_ROOT_ID) return;
  auto& siblings = nodes_[nodes_[at].parent].children;
  // Only the parent's link goes. The node stays in the map, so a request by an id the kernel still
  // holds finds it, while a lookup by name gets ENOENT.
  std::erase(siblings, at);
}

// The wake-up makes the thread try held requests under the new mode. The eventfd adds up its
// writes, so several quick calls may end in one pass.
void TestFuse::set_mode(Mode m) {
  {
    std::lock_guard lock(mutex_);
    mode_ = m;
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

// The caller holds the mutex. Zero means not found, which no node can be mistaken for, as ids
// start at the root's 1.
uint64_t TestFuse::find(uint64_t parent, const std::string& name) const {
  auto p = nodes_.find(parent);
  if (p == nodes_.end()) return 0;
  for (uint64_t c : p->second.children)
    if (nodes_.at(c).name == name) return c;
  return 0;
}

// The id must exist, since at() throws otherwise; callers check it first.
void TestFuse::attr_of(uint64_t id, void* out) const {
  auto* a = static_cast<fuse_attr*>(out);
  std::memset(a, 0, sizeof *a);
  const Node& n = nodes_.at(id);
  a->ino = id;
  a->size = n.size;
  // Counted in units of 512 bytes, rounded up: 1000 bytes give 1511 / 512 = 2.
  a->blocks = (n.size + 511) / 512;
  a->mtime = a->ctime = a->atime = 1700000000;
  a->mode = n.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  a->nlink = n.dir ? 2 : 1;
  a->blksize = 4096;
}

// An error reply is the bare header with the errno negated: ENOENT goes out as -2 with a length of
// 16. The unique number ties the reply to its request, and the device takes each reply in a single
// write.
void TestFuse::reply(uint64_t unique, int error, const void* body, size_t size) {
  std::vector<char> out(sizeof(fuse_out_header) + (error ? 0 : size));
  auto* h = reinterpret_cast<fuse_out_header*>(out.data());
  h->len = static_cast<uint32_t>(out.size());
  h->error = -error;
  h->unique = unique;
  if (!error && size) std::memcpy(out.data() + sizeof *h, body, size);
  (void)!::write(fd_, out.data(), out.size());
}

// False means no reply was sent and the caller must keep the request; true means it is finished,
// also where none is due.
bool TestFuse::answer(const std::vector<char>& request) {
  const auto* in = reinterpret_cast<const fuse_in_header*>(request.data());
  // No answer is ever sent for these.
  if (in->opcode == FUSE_FORGET || in->opcode == FUSE_BATCH_FORGET || in->opcode == FUSE_INTERRUPT) return true;
  std::lock_guard lock(mutex_);
  // FUSE_INIT is answered in every mode, because the kernel sends nothing else before it. Under
  // HangBelow, looking up a child of the root still works, as that request names the root's id,
  // but asking for the child's attributes hangs.
  if (in->opcode != FUSE_INIT &&
      (mode_ == Mode::Hang || (mode_ == Mode::HangBelow && in->nodeid != FUSE_ROOT_ID)))
    return false;
  const bool eio = mode_ == Mode::Eio;
  switch (in->opcode) {
    case FUSE_INIT: {
      const auto* init = body_of<fuse_init_in>(request);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      // Both sides must speak the older of the two minor versions: 31 against 38 gives 31.
      out.minor = init && init->minor < FUSE_KERNEL_MINOR_VERSION ? init->minor : FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init ? init->max_readahead : 0;
      out.max_write = 4096;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.time_gran = 1;
      reply(in->unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_LOOKUP: {
      const std::string name(request.data() + sizeof(fuse_in_header));
      if (eio) return reply(in->unique, EIO), true;
      const uint64_t id = find(in->nodeid, name);
      if (!id) return reply(in->unique, ENOENT), true;
      // The validity times stay zero, so the kernel does not cache the entry and a later change of
      // tree or mode shows at once.
      fuse_entry_out out{};
      out.nodeid = id;
      attr_of(id, &out.attr);
      reply(in->unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_GETATTR: {
      // In Eio mode the root itself keeps working, so the failures appear on what lies below it.
      if (eio && in->nodeid != FUSE_ROOT_ID) return reply(in->unique, EIO), true;
      if (!nodes_.count(in->nodeid)) return reply(in->unique, ENOENT), true;
      fuse_attr_out out{};
      attr_of(in->nodeid, &out.attr);
      reply(in->unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_OPENDIR: {
      if (eio && in->nodeid != FUSE_ROOT_ID) return reply(in->unique, EIO), true;
      fuse_open_out out{};
      reply(in->unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_READDIR: {
      const auto* read = body_of<fuse_read_in>(request);
      auto dir = nodes_.find(in->nodeid);
      if (!read || dir == nodes_.end()) return reply(in->unique, EIO), true;
      std::vector<char> out;
      const auto& children = dir->second.children;
      // The offset is the index of the next child: after the child at index 2 the record says 3,
      // and the next request starts there. Past the last child the reply is empty, which ends the
      // listing.
      for (size_t i = read->offset; i < children.size(); ++i) {
        const Node& n = nodes_.at(children[i]);
        // Records are padded to 8 bytes: a 5-letter name takes 24 + 5 = 29, so 32.
        const size_t len = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + n.name.size());
        if (out.size() + len > read->size) break;
        std::vector<char> rec(len, 0);
        auto* d = reinterpret_cast<fuse_dirent*>(rec.data());
        d->ino = children[i];
        d->off = i + 1;
        d->namelen = static_cast<uint32_t>(n.name.size());
        // DT_UNKNOWN forces the reader to ask for the attributes to learn the kind.
        d->type = typed_ ? (n.dir ? DT_DIR : DT_REG) : DT_UNKNOWN;
        std::memcpy(rec.data() + FUSE_NAME_OFFSET, n.name.data(), n.name.size());
        out.insert(out.end(), rec.begin(), rec.end());
      }
      reply(in->unique, 0, out.data(), out.size());
      return true;
    }
    case FUSE_RELEASEDIR:
      reply(in->unique, 0);
      return true;
    default:
      reply(in->unique, ENOSYS);
      return true;
  }
}

void TestFuse::serve() {
  // The device refuses reads into a buffer smaller than FUSE_MIN_READ_BUFFER.
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 4096 * 32);
  while (!stopping_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      // Reading resets the eventfd; otherwise poll would return at once for ever.
      uint64_t n;
      (void)!::read(wake_, &n, sizeof n);
      std::vector<std::vector<char>> held;
      // Swapped out first, because requests that still hang are put back into held_ during the
      // loop.
      held.swap(held_);
      for (auto& r : held)
        if (!answer(r)) held_.push_back(std::move(r));
      held_count_ = held_.size();
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0) {
      // ENOENT means the request was aborted before it could be read, and EAGAIN that none is
      // left; neither ends the connection.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;  // ENODEV: unmounted
    }
    if (static_cast<size_t>(got) < sizeof(fuse_in_header)) continue;
    std::vector<char> request(buffer.data(), buffer.data() + got);
    request.push_back('\0');  // names end in a NUL already; a bound for the odd one
    const auto* in = reinterpret_cast<const fuse_in_header*>(request.data());
    // A deaf server drops the interrupt, so the interrupted request stays held.
    if (in->opcode == FUSE_INTERRUPT && deaf_) continue;
    if (in->opcode == FUSE_INTERRUPT) {
      // A caller that got a signal (a process ending) is let go, as a server that
      // handles interrupts does; one that is not answered otherwise stays held.
      if (const auto* what = body_of<fuse_interrupt_in>(request)) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
          if (reinterpret_cast<const fuse_in_header*>(it->data())->unique != what->unique) continue;
          reply(what->unique, EINTR);
          held_.erase(it);
          held_count_ = held_.size();
          break;
        }
      }
      continue;
    }
    if (!answer(request)) held_.push_back(std::move(request));
    held_count_ = held_.size();
  }
}

}  // namespace vm::test
