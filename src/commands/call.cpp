/*
 * Delivers one answer per call to its sink, whichever copy of the reply gives it, with the shared
 * state's destructor answering for a dropped call.
 */
#include "commands/call.h"

#include <atomic>

#include "core/json_writer.h"

namespace vm::commands {

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true) && sink) sink({Answer::Kind::Rejected, json::quote("the command ended without an answer")});
  }
  bool answer(Answer::Kind kind, std::string json) {
    // The exchange tests and claims in one step: of two threads answering together, one reads
    // false and calls the sink, the other returns false.
    if (done.exchange(true)) return false;
    if (sink) sink({kind, std::move(json)});
    return true;
  }
  Sink sink;
  std::atomic<bool> done{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Reply::resolve(std::string json) const { return state_->answer(Answer::Kind::Resolved, std::move(json)); }
bool Reply::reject(std::string json) const { return state_->answer(Answer::Kind::Rejected, std::move(json)); }
bool Reply::reject_text(std::string_view text) const { return reject(json::quote(text)); }
bool Reply::answered() const { return state_->done.load(); }

std::string not_found_text(std::string_view name) {
  std::string out = "Command ";
  out += name;
  out += " not found";
  return out;
}

}  // namespace vm::commands
