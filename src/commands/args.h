// Decoding of one call's shared records and arguments, in the order a command asks for
// them. Every failure is already the call's rejection: records name their key, argument
// failures read "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/call.h"
#include "commands/context.h"
#include "core/json_read.h"
#include "core/result.h"
#include "global_state/cast_records.h"
#include "library/app_handle.h"
#include "library/catalog.h"

namespace vm::commands {

// A rejection as it goes to the page: a JSON string with a text, or a CastError object.
struct Rejection {
  std::string json;
  static Rejection text(std::string_view message);
  static Rejection cast(const CastError& e);  // members in byte order of their names
};
// The JSON text of an answer, or the rejection.
using Outcome = Result<std::string, Rejection>;

template <class T>
using Decoded = Result<T, Rejection>;

// The movie-list filter as the page sends it: an object with the optional members
// offset, limit and search (others ignored), or an array of exactly those three. The
// reason text on failure reads "invalid type: string \"x\", expected struct MoviesQuery".
Result<MoviesQuery> read_movies_query(const json::Value& v);

class CallInput {
 public:
  CallInput(const CommandContext& ctx, std::string_view command, const Payload& payload);

  std::string_view command() const { return command_; }
  const CommandContext& context() const { return ctx_; }

  // Shared records (a missing one: "shared record `{key}` is not available to command `{command}`").
  Decoded<std::shared_ptr<DesktopShell>> shell() const;
  Decoded<AppHandlePtr> app() const;
  Decoded<DbHandle> db() const;
  Decoded<SseBus> bus() const;
  Decoded<ServerControlHandle> control() const;
  Decoded<CastHubHandle> hub() const;
  // The updater belongs to the application handle: a missing one names `app`.
  Decoded<std::shared_ptr<const updater::Updater>> updater() const;

  // Arguments; the optional forms take absent and null as absent.
  Decoded<std::string> text(std::string_view key);
  Decoded<std::optional<std::string>> optional_text(std::string_view key);
  Decoded<int64_t> integer(std::string_view key);
  Decoded<std::optional<int64_t>> optional_integer(std::string_view key);
  Decoded<double> number(std::string_view key);  // integers accepted
  Decoded<bool> boolean(std::string_view key);
  Decoded<std::optional<MoviesQuery>> optional_movies_query(std::string_view key);

 private:
  // The member for `key` (nullptr when absent), or the rejection when the payload is
  // bytes or not JSON.
  Decoded<const json::Value*> lookup(std::string_view key);
  Rejection invalid(std::string_view key, std::string_view reason) const;
  Rejection missing_record(std::string_view key) const;
  template <class T>
  Decoded<T> required(std::string_view key, Result<T> (*convert)(const json::Value&));
  template <class T>
  Decoded<std::optional<T>> optional(std::string_view key, Result<T> (*convert)(const json::Value&));

  const CommandContext& ctx_;
  std::string command_;
  const Payload& payload_;
  bool parsed_ = false;
  Result<json::Value> args_ = json::Value();
};

}  // namespace vm::commands
