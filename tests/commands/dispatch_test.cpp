/*
 * Checks the dispatcher from the caller's side: which names it knows, how it decodes arguments,
 * and that a call is answered once, whatever its body does. Most tests send JSON text through the
 * harness and compare the whole answer as one string. Others call the dispatcher directly to see
 * what the harness hides, such as the order of answers and the thread that gives them. Rejection
 * texts are compared word for word, so a change of wording in the dispatcher shows up here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "commands/invoke.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "global_state/lan_address.h"
#include "harness.h"
#include "support/wait.h"

namespace vm::commands::test {
namespace {

// The harness's application reports this build's version.
const std::string kVersionJson = "\"" VELMARIN_VERSION "\"";

// The arguments are raw text and not a JSON value, so that a case can also hold malformed input.
struct CallCase {
  const char* name;
  const char* args;
  std::string expected;  // "ok {json}" or "err {json}"
};

// The cases share one harness and run in order, so what one leaves behind is seen by the next. A
// mismatch is reported with its name and arguments, and the remaining cases still run.
void run_cases(Harness& h, const std::vector<CallCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(show(h.call(c.name, std::string(c.args))), c.expected) << c.name << " " << c.args;
}

// Compares the whole sequence, so adding, renaming or moving a command in the table needs the same
// change here.
TEST(CommandDispatch, NamesAreTheTwentySevenInTableOrder) {
  const std::vector<std::string_view> expected = {
      "app_version", "exit_app", "open_website", "check_update", "is_auto_launch_enabled", "set_auto_launch",
      "add_place", "remove_place", "list_places", "refresh_library", "query_movies", "query_movie",
      "update_progress", "playability", "get_config", "set_config", "server_status", "server_url",
      "server_local_url", "discover_devices", "cast_state", "select_device", "cast_play", "cast_pause",
      "cast_stop", "cast_seek", "cast_volume"};
  auto names = Dispatcher::names();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
}

// There are two ways in: invoke_handler returns false for a name it does not know and leaves the
// reply to its caller, while invoke, which the harness uses, rejects the call itself.
TEST(CommandDispatch, UnknownNamesAreNotHandledAndLeaveTheReplyAlone) {
  Harness h;
  auto& d = h.start();
  // Near misses that an exact lookup must refuse: other case, a trailing blank, nothing at all, a
  // name of another form, and one letter short.
  for (const char* name : {"App_Version", "app_version ", "", "plugin:window|close", "app_versio"}) {
    std::atomic<int> answers{0};
    {
      Reply reply([&](Answer) { ++answers; });
      // The call holds a copy of the reply. Dropping that copy must not count as an unanswered
      // call while the original is still alive.
      EXPECT_FALSE(d.invoke_handler({.name = name, .payload = std::string("{}"), .reply = reply})) << name;
      EXPECT_FALSE(reply.answered()) << name;
      reply.reject_text("shell's own");
    }
    // Counted after the reply has left its scope, so a second answer caused by dropping it would
    // show here.
    EXPECT_EQ(answers.load(), 1) << name;
    EXPECT_EQ(show(h.call(name)), rejected("\"Command " + std::string(name) + " not found\"")) << name;
  }
}

// A link with a raw blank is refused, while an upper-case scheme passes and is handed on as typed.
// Non-ASCII letters are encoded from their UTF-8 bytes, so ß becomes %C3%9F.
TEST(CommandDispatch, SystemCommands) {
  Harness h;
  run_cases(h, {
                   {"app_version", "{}", resolved(kVersionJson)},
                   {"app_version", "{\"x\":1}", resolved(kVersionJson)},
                   // a command without arguments never looks at the payload
                   {"app_version", "not json", resolved(kVersionJson)},
                   {"exit_app", "{}", resolved("null")},
                   {"open_website", "{\"url\":\"https://example.org/a b?q=1\"}",
                    rejected("\"only absolute http and https links can be opened\"")},
                   {"open_website", "{\"url\":\"https://example.org/help?q=1#top\"}", resolved("null")},
                   {"open_website", "{\"url\":\"HTTP://EXAMPLE.ORG\"}", resolved("null")},
                   // Typed with non-ASCII characters: handed on percent-encoded, not refused.
                   {"open_website", "{\"url\":\"https://example.org/stra\u00dfe?q=\u00fc\"}", resolved("null")},
                   {"open_website", "{}",
                    rejected("\"invalid args `url` for command `open_website`: command open_website missing "
                             "required key url\"")},
                   {"open_website", "{\"url\":null}",
                    rejected("\"invalid args `url` for command `open_website`: invalid type: null, expected a "
                             "string\"")},
                   {"check_update", "{}", rejected("\"shared record `app` is not available to command `check_update`\"")},
               });
  // Exactly one exit with code 0, and below just the three accepted links in call order: refused
  // ones must not reach the shell.
  EXPECT_EQ(h.shell->exit_codes, std::vector<int>{0});
  EXPECT_EQ(h.shell->opened, (std::vector<std::string>{"https://example.org/help?q=1#top", "HTTP://EXAMPLE.ORG",
                                                        "https://example.org/stra%C3%9Fe?q=%C3%BC"}));
}

TEST(CommandDispatch, OpenWebsiteHandsOnlyWebLinksToTheOpener) {
  Harness h;
  // Each entry breaks the rule in its own way, among them no scheme, a different scheme, a single
  // slash, an empty host, a blank inside the host and a line break at the end.
  const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "--help",
                           "example.org", "http:/nohost", "https://", "ftp://example.org/",
                           "mailto:a@example.org", "http://exa mple.org/", "http://example.org/\n"};
  for (const char* url : refused) {
    // Built with the writer so that the line break in the last link is escaped. Pasted in raw it
    // would make the JSON invalid, and the call would fail in decoding before the link was judged.
    auto a = h.call("open_website", json::Writer().begin_object().member("url", url).end_object().take());
    EXPECT_EQ(show(a), rejected("\"only absolute http and https links can be opened\"")) << url;
  }
  // Has to come before the next step, because the recording shell notes a link even when it then
  // reports an error.
  EXPECT_TRUE(h.shell->opened.empty());

  // This link is acceptable, so the call gets as far as the shell, whose own message must become
  // the rejection.
  h.shell->open_error = "no handler for this link";
  EXPECT_EQ(show(h.call("open_website", std::string("{\"url\":\"http://127.0.0.1:1/\"}"))),
            rejected("\"no handler for this link\""));
}

TEST(CommandDispatch, ServerLinksFollowTheControlRecord) {
  Harness h;
  run_cases(h, {
                   {"server_status", "{}", resolved("false")},
                   {"server_url", "{}", resolved("null")},
                   {"server_local_url", "{}", resolved("null")},
               });
  // Different letters make a mix-up visible: the loopback link must carry the d string and the LAN
  // link the c string.
  const std::string control(43, 'c'), desktop(43, 'd');
  h.ctx.control->set_running({control, std::string(43, 'm'), desktop}, 6601);
  EXPECT_EQ(show(h.call("server_status")), resolved("true"));
  EXPECT_EQ(show(h.call("server_local_url")), resolved("\"http://127.0.0.1:6601/#desktop=" + desktop + "\""));
  // Computed by the same function from the same record, since the address depends on the host that
  // runs the test.
  auto addr = lan_address(*h.ctx.control);
  ASSERT_TRUE(addr);
  EXPECT_EQ(show(h.call("server_url")), resolved("\"http://" + addr->text() + "/#access=" + control + "\""));
  // After clearing, the link must be null again rather than the last one built.
  h.ctx.control->clear();
  EXPECT_EQ(show(h.call("server_url")), resolved("null"));
}

TEST(CommandDispatch, CastStateIsTheHubSnapshot) {
  Harness h;
  // With no session the state still has all its members: the volume starts at 1.0, the episode at
  // 0, and the rest are null, false or 0.0.
  EXPECT_EQ(show(h.call("cast_state")),
            resolved("{\"deviceId\":null,\"deviceName\":null,\"movieId\":null,\"episode\":0,\"title\":null,"
                     "\"playing\":false,\"positionSecs\":0.0,\"volume\":1.0,\"mode\":null}"));
  // The quotes in the device name check the escaping, and the title is left out to see an unset
  // member come back as null inside an active session.
  h.ctx.hub->replace_session({.device_id = "dlna:http://10.0.0.9/desc.xml",
                               .device_name = "Living \"room\"",
                               .movie_id = 7,
                               .episode = 2,
                               .playing = true,
                               .position_secs = 12.5,
                               .volume = 0.25,
                               .mode = "direct"});
  EXPECT_EQ(show(h.call("cast_state")),
            resolved("{\"deviceId\":\"dlna:http://10.0.0.9/desc.xml\",\"deviceName\":\"Living \\\"room\\\"\","
                     "\"movieId\":7,\"episode\":2,\"title\":null,\"playing\":true,\"positionSecs\":12.5,"
                     "\"volume\":0.25,\"mode\":\"direct\"}"));
}

// Arguments are decoded before the hub is asked; with an empty registry and the LAN
// server stopped the hub answers with its own CastError objects.
TEST(CommandDispatch, CastCommandsDecodeBeforeTheHub) {
  Harness h;
  // The device x is in no registry, yet cast_play reports the stopped server instead, because it
  // checks that first. The other cast commands here get as far as the device lookup.
  const std::string unknown = rejected("{\"id\":\"x\",\"kind\":\"deviceNotFound\"}");
  const std::string stopped = rejected("{\"kind\":\"serverNotRunning\"}");
  // Number types are strict in one direction: 3.0 is refused where an integer is expected, while
  // the integer 12 is accepted as a position in seconds and reaches the hub.
  run_cases(h, {
      {"select_device", "{\"deviceId\":\"dlna:x\"}", rejected("{\"id\":\"dlna:x\",\"kind\":\"deviceNotFound\"}")},
      {"select_device", "{}",
       rejected("\"invalid args `deviceId` for command `select_device`: command select_device missing required key "
                "deviceId\"")},
      {"cast_play", "{\"deviceId\":\"x\",\"movieId\":3}", stopped},
      {"cast_play", "{\"deviceId\":\"x\",\"movieId\":3,\"episode\":null}", stopped},
      {"cast_play", "{\"deviceId\":\"x\",\"movieId\":3.0}",
       rejected("\"invalid args `movieId` for command `cast_play`: invalid type: floating point `3.0`, expected "
                "i64\"")},
      {"cast_play", "{\"deviceId\":\"x\",\"movieId\":3,\"episode\":\"1\"}",
       rejected("\"invalid args `episode` for command `cast_play`: invalid type: string \\\"1\\\", expected i64\"")},
      {"cast_pause", "{\"deviceId\":\"x\"}", unknown},
      {"cast_stop", "{\"deviceId\":7}",
       rejected("\"invalid args `deviceId` for command `cast_stop`: invalid type: integer `7`, expected a string\"")},
      {"cast_seek", "{\"deviceId\":\"x\",\"positionSecs\":12}", unknown},
      {"cast_seek", "{\"deviceId\":\"x\"}",
       rejected("\"invalid args `positionSecs` for command `cast_seek`: command cast_seek missing required key "
                "positionSecs\"")},
      {"cast_volume", "{\"deviceId\":\"x\",\"level\":\"loud\"}",
       rejected("\"invalid args `level` for command `cast_volume`: invalid type: string \\\"loud\\\", expected f64\"")},
      {"cast_volume", "{\"deviceId\":\"x\",\"level\":0.5}", unknown},
  });
}

// A payload that is no JSON: the rejection names the member that failed, says why in
// plain words, and is valid UTF-8 whatever bytes the payload held.
TEST(CommandDispatch, UnreadablePayloadsNameTheFailingMember) {
  Harness h;
  // The member that is blamed need not be an argument of the command: note is unknown to cast_stop
  // but holds the bad byte. 1e400 is well-formed JSON but lies beyond the range of a double. In
  // the last case no member was reached, so the first argument is named; its n could still begin
  // null, which is why the text fails only at the second byte.
  run_cases(h, {
      {"cast_seek", "{\"deviceId\":\"x\",\"positionSecs\":1e400}",
       rejected("\"invalid args `positionSecs` for command `cast_seek`: a number is out of range\"")},
      {"cast_play", "{\"deviceId\":\"x\",\"movieId\":3,\"episode\":-1e999}",
       rejected("\"invalid args `episode` for command `cast_play`: a number is out of range\"")},
      {"open_website", "{\"url\":\"https://example.org/\xff\"}",
       rejected("\"invalid args `url` for command `open_website`: a text is not valid UTF-8\"")},
      {"cast_stop", "{\"note\":\"\xc3\",\"deviceId\":\"x\"}",
       rejected("\"invalid args `note` for command `cast_stop`: a text is not valid UTF-8\"")},
      {"cast_stop", "{\"deviceId\":\"x\"",
       rejected("\"invalid args `deviceId` for command `cast_stop`: the arguments end too early\"")},
      {"cast_stop", "nonsense",
       rejected("\"invalid args `deviceId` for command `cast_stop`: the arguments are not valid JSON (at byte 2)\"")},
  });
}

// All four calls are sent before an answer is awaited. Each carries its own device id, and the
// rejection repeats that id, so a swapped answer would be noticed.
TEST(CommandDispatch, TaskCallsMadeTogetherEachGetTheirOwnAnswer) {
  Harness h;
  auto& d = h.start();
  // Sized once and not grown afterwards, because the replies keep references to the elements.
  std::vector<std::promise<Answer>> answers(4);
  for (size_t i = 0; i < answers.size(); ++i) {
    auto& p = answers[i];
    d.invoke({.name = "cast_pause",
              .payload = "{\"deviceId\":\"dlna:" + std::to_string(i) + "\"}",
              .reply = Reply([&p](Answer a) { p.set_value(std::move(a)); })});
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    // Fetching the future this late is fine: a promise that has already been fulfilled still hands
    // over its value.
    auto f = answers[i].get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(show(f.get()), rejected("{\"id\":\"dlna:" + std::to_string(i) + "\",\"kind\":\"deviceNotFound\"}"));
  }
}

// A body that throws what is no std::exception (a foreign library's throw) still answers
// its call, and the command thread and the runtime go on serving.
TEST(CommandDispatch, ForeignThrowsAnswerTheCall) {
  Harness h;
  // Set before the first call, since that is what builds the dispatcher from ctx. Throwing an int
  // gets past a handler that catches only std::exception.
  h.ctx.wake_cover_worker = [](const AppHandlePtr&) -> bool { throw 7; };
  h.shell->version_throws = true;
  EXPECT_EQ(show(h.call("app_version")), rejected("\"command app_version failed: unknown exception\""));
  EXPECT_EQ(show(h.call("refresh_library")), rejected("\"command refresh_library failed: unknown exception\""));
  // The same command must work again once the cause is gone, which proves that its thread survived
  // the throw. The cast_pause below does the same for the runtime.
  h.shell->version_throws = false;
  EXPECT_EQ(show(h.call("app_version")), resolved(kVersionJson));
  EXPECT_EQ(show(h.call("cast_pause", std::string("{\"deviceId\":\"dlna:1\"}"))),
            rejected("{\"id\":\"dlna:1\",\"kind\":\"deviceNotFound\"}"));
}

// A payload of bytes has no members to look up, so the first argument a command asks for is the
// one named: key for set_config and deviceId for cast_seek.
TEST(CommandDispatch, BytesPayloadRejectsAtTheFirstArgument) {
  Harness h;
  BytesPayload bytes{.bytes = {0x7b, 0x7d}};
  EXPECT_EQ(show(h.call("set_config", bytes)),
            rejected("\"invalid args `key` for command `set_config`: command set_config expected a value for key key "
                     "but the IPC call used a bytes payload\""));
  EXPECT_EQ(show(h.call("cast_seek", bytes)),
            rejected("\"invalid args `deviceId` for command `cast_seek`: command cast_seek expected a value for key "
                     "deviceId but the IPC call used a bytes payload\""));
  // commands without arguments never look at the payload
  EXPECT_EQ(show(h.call("app_version", bytes)), resolved(kVersionJson));
}

TEST(CommandDispatch, MissingRecordsRejectWithTheirKey) {
  Harness h;
  // Removed before the first call, which creates the dispatcher. The cases then show which record
  // a command reports as missing, and select_device with empty arguments names bus and not
  // deviceId.
  h.ctx.shell = nullptr;
  h.ctx.app = nullptr;
  h.ctx.db = nullptr;
  h.ctx.control = nullptr;
  h.ctx.bus.reset();
  run_cases(h, {
      {"app_version", "{}", rejected("\"shared record `app` is not available to command `app_version`\"")},
      {"list_places", "{}", rejected("\"shared record `db` is not available to command `list_places`\"")},
      {"server_url", "{}", rejected("\"shared record `control` is not available to command `server_url`\"")},
      // records come before arguments
      {"select_device", "{}", rejected("\"shared record `bus` is not available to command `select_device`\"")},
      {"refresh_library", "{}", rejected("\"shared record `app` is not available to command `refresh_library`\"")},
  });
}

// A shell whose exit blocks until released, noting the thread each command body runs
// on: proves the at-once commands run off the caller's thread and strictly one after
// another (one thread cannot run two bodies at once).
class GatedShell : public RecordingShell {
 public:
  // Notes whether an exit was still blocked when this body ran. The note is taken inside the body,
  // so the test can judge it later without having to catch the moment.
  std::string version() const override {
    std::lock_guard lock(threads_mutex);
    version_thread = std::this_thread::get_id();
    version_while_exit_held = exit_held;
    return RecordingShell::version();
  }
  // The lock is released before the wait. Were it held, a version call running at the same time
  // would block on it and see exit_held only after it had been cleared, and the overlap would go
  // unnoticed.
  void request_exit(int code) override {
    {
      std::lock_guard lock(threads_mutex);
      exit_thread = std::this_thread::get_id();
      exit_held = true;
    }
    // Announced after exit_held is set, so whoever waits for entered can rely on the flag being
    // true.
    entered.set_value();
    release.get_future().wait();
    {
      std::lock_guard lock(threads_mutex);
      exit_held = false;
    }
    RecordingShell::request_exit(code);
  }
  // Both promises can be used just once, so an instance serves a single exit.
  std::promise<void> entered, release;
  // Mutable because version() is const and still has to lock and write its notes.
  mutable std::mutex threads_mutex;
  mutable std::thread::id exit_thread, version_thread;
  mutable bool exit_held = false, version_while_exit_held = false;
};

// The first command is held inside its body while two more are queued behind it. After the
// release, the order of the answers and the recorded threads show that all three ran one after
// another on a single thread that is not the caller's.
TEST(CommandDispatch, AtOnceCommandsRunInCallOrderOffTheCallingThread) {
  Harness h;
  auto gated = std::make_shared<GatedShell>();
  h.ctx.shell = gated;
  auto& d = h.start();
  std::mutex m;
  std::vector<std::string> order;
  std::vector<std::thread::id> answered_on;
  // The tag is captured by value because the reply outlives this call; the vectors are shared by
  // reference and guarded by m, as answers arrive on another thread.
  auto record = [&](std::string tag) {
    return Reply([&, tag](Answer a) {
      std::lock_guard lock(m);
      order.push_back(tag + " " + show(a));
      answered_on.push_back(std::this_thread::get_id());
    });
  };
  d.invoke({.name = "exit_app", .payload = std::string("{}"), .reply = record("exit")});  // returns although the command blocks
  // Without this wait the later calls might be queued before the exit body has begun, and the
  // check for an empty order would prove little.
  gated->entered.get_future().wait();
  d.invoke({.name = "app_version", .payload = std::string("{}"), .reply = record("version")});
  d.invoke({.name = "cast_state", .payload = std::string("{}"), .reply = record("state")});
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(order.empty()) << "a later call overtook the blocked one";
  }
  gated->release.set_value();
  // Answers arrive without a signal to the test, so it polls every 10 ms for up to 20 s and takes
  // the lock for each look.
  EXPECT_TRUE(vm::test::wait_until(
      [&] {
        std::lock_guard lock(m);
        return order.size() == 3;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(10)));
  std::lock_guard lock(m);
  // Stops here if the wait ran out, since the lines below index three entries.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "exit ok null");
  EXPECT_EQ(order[1], "version ok " + kVersionJson);
  EXPECT_EQ(order[2].substr(0, 9), "state ok ");
  std::lock_guard threads_lock(gated->threads_mutex);
  // This flag was noted inside the version body, so it catches an overlap even if the answers came
  // in the right order.
  EXPECT_FALSE(gated->version_while_exit_held) << "a later call ran beside the blocked one";
  EXPECT_NE(gated->exit_thread, std::this_thread::get_id());
  EXPECT_EQ(gated->version_thread, gated->exit_thread);
  for (const auto& id : answered_on) EXPECT_EQ(id, gated->exit_thread) << "answered from another thread";
}

// Only the first answer counts and reports true; later ones return false and do not reach the
// callback.
TEST(CommandReply, TakesExactlyOneAnswerAndRejectsWhenDropped) {
  std::vector<std::string> seen;
  {
    Reply r([&](Answer a) { seen.push_back(show(a)); });
    EXPECT_TRUE(r.resolve("1"));
    EXPECT_FALSE(r.reject("\"late\""));
    EXPECT_FALSE(r.resolve("2"));
  }
  EXPECT_EQ(seen, std::vector<std::string>{"ok 1"});
  seen.clear();
  {
    Reply r([&](Answer a) { seen.push_back(show(a)); });
    // Copies share one answer, so destroying both handles must lead to one rejection and not two.
    Reply copy = r;
  }
  EXPECT_EQ(seen, std::vector<std::string>{"err \"the command ended without an answer\""});
}

}  // namespace
}  // namespace vm::commands::test
