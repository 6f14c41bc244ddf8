// A ByteStream over memory: scripted input handed out in chunks of a chosen size,
// everything written kept for inspection. The stream stays shared with the test after
// the connection takes it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "castv2/byte_stream.h"
#include "castv2/connection.h"
#include "castv2/message_manager.h"

namespace vm::castv2::test {

struct MemoryData {
  std::string input;
  size_t read_pos = 0;
  size_t chunk = 1 << 20;  // the most bytes one read_some returns
  std::string output;
  size_t writes = 0;                       // write_some calls
  size_t write_limit = std::string::npos;  // bytes accepted before writes take none
  std::vector<Deadline> deadlines;         // every deadline set, in order
};

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::shared_ptr<MemoryData> data) : data_(std::move(data)) {}
  CastResult<size_t> read_some(uint8_t* buf, size_t len) override;
  CastResult<size_t> write_some(const uint8_t* buf, size_t len) override;
  void set_deadline(Deadline d) override { data_->deadlines.push_back(d); }

 private:
  std::shared_ptr<MemoryData> data_;
};

// A frame as a device would send it: 4-byte length, then the envelope.
std::string frame_of(const ChannelMessage& m);
// A text message on `ns` from the device's receiver to us.
ChannelMessage device_text(std::string_view ns, std::string json);

// A connection over memory whose input is the given frames.
struct MemoryConnection {
  std::shared_ptr<MemoryData> data = std::make_shared<MemoryData>();
  CastConnection connection;

  explicit MemoryConnection(const std::vector<ChannelMessage>& replies = {}, MessageOptions options = {});
  // The messages written so far, decoded.
  std::vector<ChannelMessage> sent() const;
};

}  // namespace vm::castv2::test
