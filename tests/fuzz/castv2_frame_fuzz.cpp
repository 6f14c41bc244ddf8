// Device bytes into the frame reader and the envelope decoder: the input is the
// stream, read frame after frame until it fails; whatever decodes must re-encode and
// decode to the same message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "castv2/frame.h"
#include "castv2/message_manager.h"

namespace {

class InputStream final : public vm::castv2::ByteStream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  vm::castv2::CastResult<size_t> read_some(uint8_t* buf, size_t len) override {
    // Odd chunk sizes exercise the gathering of partial reads.
    const size_t n = std::min({len, size_ - pos_, size_t{7}});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return n;
  }
  vm::castv2::CastResult<size_t> write_some(const uint8_t*, size_t len) override { return len; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vm::castv2;
  // The raw bytes as one body.
  auto direct = decode_cast_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (direct.ok()) {
    auto again = encode_cast_message(*direct);
    if (!again.ok() || !decode_cast_message(*again).ok() || *decode_cast_message(*again) != *direct) std::abort();
  }
  // The bytes as a stream of frames.
  MessageManager manager(std::make_unique<InputStream>(data, size));
  for (int i = 0; i < 64; ++i) {
    auto m = manager.receive_message();
    if (!m.ok()) break;
  }
  return 0;
}
