// One desktop command call as the window shell hands it over: a name, the arguments
// (JSON text of an object, or raw bytes), and a reply that takes exactly one answer.
// Nothing here touches GTK; the shell's bridge adapts the reply to the page's promise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vm::commands {

struct BytesPayload {
  std::vector<uint8_t> bytes;
};
// JSON text of the arguments object, or the bytes of a raw payload.
using Payload = std::variant<std::string, BytesPayload>;

struct Answer {
  enum class Kind { Resolved, Rejected };
  Kind kind = Kind::Rejected;
  std::string json;  // compact JSON text of the value or of the rejection
};

// Shared by copies; the first resolve/reject wins and later ones are ignored (they
// return false). Callable from any thread. When the last copy goes away unanswered the
// call is rejected, so a page promise never hangs on a dropped task.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;
  explicit Reply(Sink sink);

  bool resolve(std::string json) const;
  bool reject(std::string json) const;
  // Rejects with a JSON string holding `text`.
  bool reject_text(std::string_view text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Call {
  std::string name;
  Payload payload;
  Reply reply;
};

// "Command {} not found"
std::string not_found_text(std::string_view name);

}  // namespace vm::commands
