// The receiver channel: the device's status, its volume and the launch of an
// application, with the records read from its replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "castv2/connection.h"
#include "castv2/json_record.h"

namespace vm::castv2 {

inline constexpr std::string_view kDefaultMediaReceiverAppId = "CC1AD845";

struct Volume {
  std::optional<float> level;
  std::optional<bool> muted;
  bool operator==(const Volume&) const = default;
};

struct AppNamespace {
  std::string name;
  bool operator==(const AppNamespace&) const = default;
};

struct Application {
  std::string app_id;
  std::string session_id;
  std::string transport_id;  // "" when absent
  std::vector<AppNamespace> namespaces;
  std::string display_name;
  std::string status_text;
  bool operator==(const Application&) const = default;
};

struct ReceiverStatus {
  std::vector<Application> applications;
  bool is_active_input = false;
  bool is_stand_by = false;
  Volume volume;
  bool operator==(const ReceiverStatus&) const = default;
};

struct ReceiverStatusReply {
  uint32_t request_id = 0;
  ReceiverStatus status;
};
// LAUNCH_ERROR, and INVALID_REQUEST on either channel.
struct ReasonReply {
  uint32_t request_id = 0;
  std::optional<std::string> reason;
};
struct LaunchErrorReply : ReasonReply {};
struct InvalidRequestReply : ReasonReply {};
// Any other reply type ("" when the reply is no object or has no text "type").
struct NotImplementedReply {
  std::string type;
  JsonValue value;
};

using ReceiverReply = std::variant<ReceiverStatusReply, LaunchErrorReply, InvalidRequestReply, NotImplementedReply>;

std::string receiver_get_status_json(uint32_t request_id);
// `level` is already the 32-bit value that is sent.
std::string set_volume_json(uint32_t request_id, float level);
std::string launch_json(uint32_t request_id, std::string_view app_id);

// Fails with Internal "Binary payload is not supported!", or Json for a syntax or record
// error.
CastResult<ReceiverReply> parse_receiver_reply(const ChannelMessage& message);
// Read by the other channels' parsers too.
CastResult<InvalidRequestReply> read_invalid_request(const JsonAt& at);

// The exchanges: each sends one request with a fresh id and waits for the reply that
// carries it; other replies on the receiver namespace are set aside, and one that cannot
// be parsed ends the wait with its error.
CastResult<ReceiverStatus> get_receiver_status(CastConnection& c);
// Sends the level bounded to 0..1 as a 32-bit float, "muted" as null.
CastResult<Volume> set_receiver_volume(CastConnection& c, double level);
// The first application of the matching status. A LAUNCH_ERROR fails with Internal
// "Could not run application ({reason or Unknown})."; a status with no application with
// Internal "launch reply lists no application".
CastResult<Application> launch_app(CastConnection& c, std::string_view app_id);

}  // namespace vm::castv2
