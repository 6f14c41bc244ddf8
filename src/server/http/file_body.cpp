#include "server/http/file_body.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "global_state/blocking_pool.h"

namespace vm::http {

Residency probe_residency(int fd, uint64_t offset, size_t length) {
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
  auto read = [fd = std::move(fd), offset, length, buf = std::move(buffer)]() mutable {
    buf.resize(length);
    size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(*fd, buf.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return std::move(buf);
  };
  co_return co_await run_blocking(blocking_pool(), std::move(read));
}

}  // namespace vm::http
