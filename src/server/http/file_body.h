// File bodies without copies and without waiting on storage on an I/O thread.
//
// A piece of a file range goes out with sendfile(2) straight from the page cache when
// every probed page of it is resident; otherwise it is read on the blocking pool and
// written from that buffer. Residency is probed with preadv2(RWF_NOWAIT) of one byte
// every 128 KiB of the piece and at its last byte: a probe never waits for storage
// (a page that is absent or still being read gives EAGAIN) and it starts the kernel's
// read-ahead for what is missing, so the pool read that follows is usually short.
// mincore(2) was not used: for a file the user cannot write it reports every page as
// resident. A file system without RWF_NOWAIT (EOPNOTSUPP) is always read on the pool.
// The pages between two probes are nearly always in the same state (read-ahead and
// eviction work on whole runs); one that is not costs a short wait in sendfile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vm::http {

inline constexpr size_t kFilePiece = 1024 * 1024;

enum class Residency { Resident, NotResident, End };

// Whether [offset, offset + length) of `fd` can be sent without touching storage; End
// when the file ends before offset + length.
Residency probe_residency(int fd, uint64_t offset, size_t length);

// Reads up to `length` bytes at `offset` on the blocking pool into `buffer` (reused);
// the result is shorter only when the file ended (or failed) early.
boost::asio::awaitable<std::string> read_file_piece(std::shared_ptr<const int> fd, uint64_t offset, size_t length,
                                                    std::string buffer);

}  // namespace vm::http
