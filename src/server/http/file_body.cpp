/*
 * Probes whether file pieces are in the page cache and reads pieces away from the I/O thread. A
 * remote file's place travels in the deleter of its shared pointer, so both kinds of descriptor
 * have one type and read_file_piece picks the queue from the pointer alone.
 */
#include "server/http/file_body.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "global_state/blocking_pool.h"
#include "global_state/file_pool.h"
#include "server/http/message.h"

namespace vm::http {

namespace {

// The deleter that marks a remote file: it holds the descriptor's own owner.
struct RemoteFile {
  std::shared_ptr<const int> owner;
  std::string place;
  void operator()(const int*) { owner.reset(); }
};

}  // namespace

std::shared_ptr<const int> own_remote_fd(int fd, std::string place) {
  auto owner = own_fd(fd);
  // Taken before `owner` moves into the deleter, which keeps this int alive until the last copy
  // goes.
  const int* p = owner.get();
  return std::shared_ptr<const int>(p, RemoteFile{std::move(owner), std::move(place)});
}

const std::string* remote_place_of(const std::shared_ptr<const int>& fd) {
  const auto* d = std::get_deleter<RemoteFile>(fd);
  return d ? &d->place : nullptr;
}

Residency probe_residency(int fd, uint64_t offset, size_t length) {
  // With no length, the offset probed below would be the byte before the range.
  if (length == 0) return Residency::Resident;
  char byte;
  iovec iov{&byte, 1};
  ssize_t n;
  do {
    n = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset + length - 1), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Residency::End;
  if (n < 0) return Residency::NotResident;  // EAGAIN, EOPNOTSUPP, or an error the pool read reports
  return Residency::Resident;
}

boost::asio::awaitable<std::string> read_file_piece(std::shared_ptr<const int> fd, uint64_t offset, size_t length,
                                                    std::string buffer) {
  const std::string* place = remote_place_of(fd);
  // Copied because `place` points into the deleter of `fd`, which the closure below takes over.
  std::optional<std::string> remote = place ? std::optional<std::string>(*place) : std::nullopt;
  auto read = [fd = std::move(fd), offset, length, buf = std::move(buffer)]() mutable {
    buf.resize(length);
    size_t got = 0;
    // pread may return less than asked, so it is repeated until the piece is full, the file ends
    // or an error comes.
    while (got < length) {
      const ssize_t n = ::pread(*fd, buf.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return std::move(buf);
  };
  if (remote) {
    auto queued = run_file_read(std::move(*remote), std::move(read));
    std::optional<std::string> got = co_await std::move(queued);
    // A read the queue did not take looks like one that got no bytes.
    co_return got ? std::move(*got) : std::string();
  }
  co_return co_await run_blocking(blocking_pool(), std::move(read));
}

}  // namespace vm::http
