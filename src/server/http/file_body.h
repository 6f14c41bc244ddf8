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
// A file that is not on a local file system is read in its place's queue of the file
// pool (global_state/file_pool.h) instead, so that a share that hangs holds none of the
// catalog's threads.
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

// Owns `fd` (as message.h's own_fd) of a file that is not on a local file system, opened
// below `place`: read_file_piece reads it in that place's queue.
std::shared_ptr<const int> own_remote_fd(int fd, std::string place);
// The place of a descriptor from own_remote_fd; none for any other.
const std::string* remote_place_of(const std::shared_ptr<const int>& fd);

// Reads up to `length` bytes at `offset` on the blocking pool into `buffer` (reused), or
// in the file pool's queue of a remote file's place; the result is shorter only when the
// file ended (or failed) early, or when that place already holds as many reads as it
// may (the connection then ends the body).
boost::asio::awaitable<std::string> read_file_piece(std::shared_ptr<const int> fd, uint64_t offset, size_t length,
                                                    std::string buffer);

}  // namespace vm::http
