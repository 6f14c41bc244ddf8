// File bodies without copies and without waiting on storage on an I/O thread.
//
// A piece of a file range goes out with sendfile(2) straight from the page cache when
// it is resident; otherwise it is read on the blocking pool in small pieces and written
// from that buffer. Residency is probed with one preadv2(RWF_NOWAIT) of the piece's last
// byte: a probe never waits for storage (a page that is absent or still being read
// gives EAGAIN) and it starts the kernel's read-ahead for what is missing, so the pool
// read that follows is usually short. Read-ahead fills a piece in order, so its last
// page is the last to come; a page evicted from the middle of a piece whose end is
// resident costs a short wait in sendfile, which is rare (eviction works on whole
// runs of old pages) and was judged worth the eight probes per piece it saves.
// mincore(2) was not used: for a file the user cannot write it reports every page as
// resident. A file system without RWF_NOWAIT (EOPNOTSUPP) is always read on the pool.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vm::http {

inline constexpr size_t kFilePiece = 1024 * 1024;
// A piece read on the pool: what a stalled reader of a file that is not cached holds.
inline constexpr size_t kUncachedPiece = 64 * 1024;

enum class Residency { Resident, NotResident, End };

// Whether [offset, offset + length) of `fd` can be sent without touching storage (by
// its last byte); End when the file ends before offset + length.
Residency probe_residency(int fd, uint64_t offset, size_t length);

// Reads up to `length` bytes at `offset` on the blocking pool into `buffer` (reused);
// the result is shorter only when the file ended (or failed) early.
boost::asio::awaitable<std::string> read_file_piece(std::shared_ptr<const int> fd, uint64_t offset, size_t length,
                                                    std::string buffer);

}  // namespace vm::http
