// Device JSON into the receiver and media reply parsers.
#include <cstdint>
#include <string>

#include "castv2/media.h"
#include "castv2/receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vm::castv2;
  ChannelMessage m;
  m.source = "receiver-0";
  m.destination = "sender-0";
  m.payload = MessagePayload::text(std::string(reinterpret_cast<const char*>(data), size));
  // One message serves both parsers: only its namespace changes between the calls, so the same
  // bytes reach the receiver parser and then the media parser.
  m.namespace_ = std::string(kReceiverNamespace);
  (void)parse_receiver_reply(m);
  m.namespace_ = std::string(kMediaNamespace);
  (void)parse_media_reply(m);
  return 0;
}
