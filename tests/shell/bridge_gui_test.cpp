// The page bridge, schemes and dialogs end to end in the real WebKitGTK engine under a
// private X server and session bus.
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "gui_session.h"
#include "shell/shell.h"
#include "support/test_env.h"

namespace vm::shell {
namespace {

using vm::test::pump_until;

// The module script in the head sets window.__scriptRan, which SetUp polls for, so a page counts
// as ready only once its script has been served and run. The words "start page" let the scheme
// test recognise this document by its body.
constexpr std::string_view kIndex =
    "<!doctype html><html><head><title>Velmarin</title><script type=\"module\" src=\"/assets/app.js\"></script>"
    "</head><body><h1>start page</h1></body></html>";
constexpr std::string_view kFrame = "<!doctype html><p>frame</p>";
constexpr std::string_view kScript = "window.__scriptRan = true;";
const PageFile kFiles[] = {
    {.path = "/assets/app.js", .mime = "text/javascript", .data = kScript, .brotli = false},
    {.path = "/frame.html", .mime = "text/html", .data = kFrame, .brotli = false},
    {.path = "/index.html", .mime = "text/html", .data = kIndex, .brotli = false},
};

// Echoes, rejects with a tagged value, or does not know the command; replies from
// another thread, as the dispatcher does.
struct TestSink : CommandSink {
  // The detached thread outlives this call, so it captures copies of all three parameters. args is
  // spliced in as raw JSON: invoke("echo", {a: 1}) answers {"name":"echo","args":{"a":1}}. The
  // string handed to reply has to be JSON text as well, which is why the plain "not found" message
  // goes through json::quote.
  void invoke(std::string name, std::string args, Reply reply) override {
    std::thread([name, args, reply] {
      if (name == "echo") reply(true, "{\"name\":" + json::quote(name) + ",\"args\":" + args + "}");
      else if (name == "fail_cast") reply(false, R"({"kind":"deviceNotFound","id":"dlna:x"})");
      else reply(false, json::quote("Command " + name + " not found"));
    }).detach();
  }
};

// mu guards opened, which the URL opener callback appends to and the tests read. shell stays null
// when the build fails, and SetUp asserts on that.
struct Harness {
  Shell* shell = nullptr;
  std::mutex mu;
  std::vector<std::string> opened;
};

Result<std::string> js(const std::string& label, const std::string& body);

// The first call builds the shell and both windows, and later tests reuse them, so page globals,
// window visibility and the opened list carry over from test to test. Neither the Harness nor the
// released Shell is freed here, which keeps the hh pointer inside the opener callback valid.
Harness& harness() {
  static Harness* h = [] {
    auto* hh = new Harness;
    // The extra script hash has a recognisable value so that the policy test can find it in the
    // script-src directive of the served header.
    Result<Context> ctx = generated_context(PageAssets(kFiles, {{CspHash::Kind::Script, "'sha256-test'"}}, {{"/index.html", {}}}));
    Builder b;
    b.plugin(plugins::deep_link()).plugin(plugins::dialog()).plugin(plugins::opener());
    b.invoke_handler(std::make_shared<TestSink>());
    // The second argument has the shape of a command line: a program name, then a deep link. The
    // grant test gets that link back from plugin:deep-link|get_current.
    Result<std::unique_ptr<Shell>> s = b.build(std::move(ctx).value(), {"velmarin-test", "velmarin://start"});
    if (!s.ok()) {
      ADD_FAILURE() << s.error().chain();
      return hh;
    }
    hh->shell = s->release();
    // Records the URL in place of opening it and reports success, so whether open_url succeeds in
    // the tests depends on the shell's own checks and nothing is launched on the desktop.
    hh->shell->set_url_opener([hh](const std::string& url) -> Status {
      std::lock_guard<std::mutex> lock(hh->mu);
      hh->opened.push_back(url);
      return {};
    });
    EXPECT_TRUE(hh->shell->start(nullptr).ok());
    // Both windows get the same options and differ in label and title, so a different answer to
    // the same command comes from the label. The titles and the 640 by 480 size are read back by
    // the grant test, so change them together.
    for (const char* label : {"Main", "Other"}) {
      WindowOptions o;
      o.label = label;
      o.title = std::string("Bridge test ") + label;
      o.width = 640;
      o.height = 480;
      EXPECT_TRUE(hh->shell->create_window(o).ok());
    }
    return hh;
  }();
  return *h;
}

// Turns the asynchronous evaluation into a plain call by pumping until the callback has filled
// out. The result is JSON text, not the bare value: a page's true arrives as true, but the string
// pending arrives with its quotes. A timeout and an error from the page both come back as a failed
// Result.
Result<std::string> js(const std::string& label, const std::string& body) {
  std::optional<std::pair<bool, std::string>> out;
  harness().shell->evaluate_script(label, body, [&](bool ok, std::string j) { out.emplace(ok, std::move(j)); });
  if (!pump_until([&] { return out.has_value(); })) return fail("script timed out");
  if (!out->first) return fail(out->second);
  return out->second;
}

// On failure this records a test failure and returns JSON null instead of stopping the test, so
// the caller's next comparison still runs, on null.
json::Value js_value(const std::string& label, const std::string& body) {
  Result<std::string> r = js(label, body);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().outer()) << " in " << body;
  if (!r.ok()) return nullptr;
  return json::Value::parse(*r);
}

class Bridge : public ::testing::Test {
 protected:
  // The GUI check comes before the first harness() call, because that call already creates
  // windows. Waiting on both labels means that a test body can use either page at once.
  void SetUp() override {
    VM_REQUIRE_GUI();
    ASSERT_NE(harness().shell, nullptr);
    for (const char* label : {"Main", "Other"})
      ASSERT_TRUE(pump_until([&] {
        // The double negation turns an unset __scriptRan into false, so the expression yields a
        // plain boolean. A failed evaluation counts as not ready yet and is tried again until
        // pump_until gives up.
        Result<std::string> r = js(label, "return typeof window.__VELMARIN_BRIDGE__ === 'object' && !!window.__scriptRan;");
        return r.ok() && *r == "true";
      })) << label << " never got the bridge";
  }
  Shell& shell() { return *harness().shell; }
};

// Runs `call` in the page and answers {ok, value} for a resolution or a rejection.
std::string settle(const std::string& call) {
  // A rejection is caught inside the page, so the script itself still succeeds and js() returns
  // normally. The text is placed straight after await, so call must be a single expression such as
  // f(), giving value: await f().
  return "try { return {ok: true, value: await " + call + "}; } catch (e) { return {ok: false, value: e}; }";
}

TEST_F(Bridge, CommandRoundTripAndRejectionValue) {
  // Covers text outside ASCII and an explicit null, which must come back as a present key and not
  // be dropped.
  json::Value r = js_value("Main", settle(R"(__VELMARIN_BRIDGE__.invoke("echo", {a: 1, s: "ü", n: null}))"));
  EXPECT_EQ(r, json::Value::parse(R"({"ok":true,"value":{"name":"echo","args":{"a":1,"s":"ü","n":null}}})"));
  // With the argument left out, the sink still receives an empty object, so a command handler sees
  // {} and not null.
  r = js_value("Main", settle(R"(__VELMARIN_BRIDGE__.invoke("echo"))"));
  EXPECT_EQ(r["value"]["args"], json::Value::object());
  // A structured rejection must reach the page as an object, so that page code can read its kind
  // field without parsing a string.
  r = js_value("Main", settle(R"(__VELMARIN_BRIDGE__.invoke("fail_cast", {deviceId: "dlna:x"}))"));
  EXPECT_EQ(r, json::Value::parse(R"({"ok":false,"value":{"kind":"deviceNotFound","id":"dlna:x"}})"));
  r = js_value("Main", settle(R"(__VELMARIN_BRIDGE__.invoke("query_movies", {}))"));
  EXPECT_EQ(r, json::Value::parse(R"({"ok":false,"value":"Command query_movies not found"})"));
  // The application's own commands need no grant, from any window of ours.
  r = js_value("Other", settle(R"(__VELMARIN_BRIDGE__.invoke("echo", {w: 2}))"));
  EXPECT_EQ(r["ok"], true);
}

TEST_F(Bridge, EventsReachPagesAndInProcessListeners) {
  // listen is awaited before the script returns, so the handler is registered by the time emit
  // runs below. The unlisten function is stored on window because a later js() call runs in a
  // scope of its own.
  ASSERT_TRUE(js("Main", R"(window.__got = [];
    window.__un = await __VELMARIN_BRIDGE__.listen("library:refresh", e => window.__got.push([e.event, e.payload]));
    return true;)").ok());
  shell().emit("library:refresh", R"({"added":[1],"removed":[],"updated":[2]})");
  ASSERT_TRUE(pump_until([&] { return js("Main", "return window.__got.length;").value_or("") == "1"; }));
  EXPECT_EQ(js_value("Main", "return window.__got[0];"),
            json::Value::parse(R"(["library:refresh",{"added":[1],"removed":[],"updated":[2]}])"));
  // Another event name, and the same one after unlisten, reach nobody.
  shell().emit("library:scan-progress", R"({"path":"/x","found":1})");
  ASSERT_TRUE(js("Main", "await window.__un(); return true;").ok());
  shell().emit("library:refresh", "null");
  // A negative check: it pumps for up to 500 ms and passes only if the count stays at 1. A failed
  // script gives an empty string, which differs from "1" and so fails the test too.
  EXPECT_FALSE(pump_until([&] { return js("Main", "return window.__got.length;").value_or("") != "1"; },
                          std::chrono::milliseconds(500)));

  std::atomic<int> hits{0};
  std::string payload;
  // The callback refers to the locals payload and hits, so it has to be removed with unlisten
  // before they go out of scope.
  uint64_t id = shell().listen("page:hello", [&](const std::string& p) {
    payload = p;
    ++hits;
  });
  // The page's call settles only after the listener has run, so hits can be checked straight away
  // without pumping. The payload arrives as compact JSON text: {x: 1} becomes {"x":1}.
  json::Value r = js_value("Main", settle(R"(__VELMARIN_BRIDGE__.invoke("plugin:event|emit", {event: "page:hello", payload: {x: 1}}))"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(payload, R"({"x":1})");
  shell().unlisten(id);
  // The name holds a space and an exclamation mark, and the page sees the refusal as a rejected
  // promise.
  r = js_value("Main", settle(R"(__VELMARIN_BRIDGE__.listen("bad name!", () => {}))"));
  EXPECT_EQ(r["ok"], false);
}

TEST_F(Bridge, ShellCommandsAreCheckedAgainstTheGrant) {
  // text is the expected value for both outcomes, the resolved value or the rejection message. A
  // null text skips that comparison; those calls are compared as JSON after the loop.
  struct C { const char* window; const char* call; bool ok; const char* text; };
  // A command outside the grant answers "not allowed", while an unknown plugin answers "not
  // supported". Main may read the title of Other by passing its label, yet Other may not even ask
  // for its own. The join case works out as /a, then /a/b, then up one level and into c, giving
  // /a/c.
  const C cases[] = {
      {"Main", R"(invoke("plugin:window|close", {}))", false, "plugin:window|close not allowed on window `Main`"},
      {"Main", R"(invoke("plugin:window|set_title", {title: "x"}))", false, "plugin:window|set_title not allowed on window `Main`"},
      {"Main", R"(invoke("plugin:updater|check", {}))", false, "plugin:updater|check not allowed on window `Main`"},
      {"Main", R"(invoke("plugin:opener|open_url", {url: "https://example.com"}))", false, "plugin:opener|open_url not allowed on window `Main`"},
      {"Main", R"(invoke("plugin:autostart|enable", {}))", false, "plugin:autostart|enable not allowed on window `Main`"},
      {"Main", R"(invoke("plugin:dialog|message", {message: "x"}))", false, "plugin:dialog|message not allowed on window `Main`"},
      {"Main", R"(invoke("plugin:tray|new", {}))", false, "plugin:tray|new is not supported by this shell"},
      {"Main", R"(invoke("plugin:window|title", {}))", true, "Bridge test Main"},
      {"Main", R"(invoke("plugin:window|title", {label: "Other"}))", true, "Bridge test Other"},
      {"Main", R"(invoke("plugin:app|version", {}))", true, VELMARIN_VERSION},
      {"Main", R"(invoke("plugin:app|identifier", {}))", true, "com.velmarin.desktop"},
      {"Main", R"(invoke("plugin:app|bundle_type", {}))", true, "appimage"},
      {"Main", R"(invoke("plugin:path|join", {paths: ["/a", "b", "../c"]}))", true, "/a/c"},
      {"Main", R"(invoke("plugin:deep-link|get_current", {}))", true, nullptr},
      {"Main", R"(invoke("plugin:window|is_visible", {}))", true, nullptr},
      {"Other", R"(invoke("plugin:window|title", {}))", false, "plugin:window|title not allowed on window `Other`"},
      {"Other", R"(listen("library:refresh", () => {}))", false, "plugin:event|listen not allowed on window `Other`"},
  };
  for (const C& c : cases) {
    json::Value r = js_value(c.window, settle(std::string("__VELMARIN_BRIDGE__.") + c.call));
    EXPECT_EQ(r["ok"], c.ok) << c.call << " " << r.dump();
    if (c.text) { EXPECT_EQ(r["value"], c.text) << c.call; }
  }
  EXPECT_EQ(js_value("Main", settle(R"(__VELMARIN_BRIDGE__.invoke("plugin:deep-link|get_current", {}))"))["value"],
            json::Value::parse(R"(["velmarin://start"])"));
  EXPECT_EQ(js_value("Main", settle(R"(__VELMARIN_BRIDGE__.invoke("plugin:window|is_visible", {}))"))["value"], true);
  // The size is the one set in the harness's window options.
  json::Value size = js_value("Main", settle(R"(__VELMARIN_BRIDGE__.invoke("plugin:window|inner_size", {}))"));
  EXPECT_EQ(size["value"], json::Value::parse(R"({"width":640,"height":480})"));
}

TEST_F(Bridge, ForeignOriginsAreRefused) {
  // A message without the window's token (a frame, or script that found the handler).
  json::Value forged = js_value("Main", R"(const r = await window.webkit.messageHandlers.velmarin.postMessage(
      {token: "guess", cmd: "echo", args: "{}"}); return JSON.parse(r);)");
  // The raw handler's promise resolves even for a refused message. The refusal is in the ok field
  // of the JSON string it returns, which is why the script parses the reply instead of catching an
  // error.
  EXPECT_EQ(forged["ok"], false);
  // A frame of our own origin does not get the bridge.
  json::Value frame = js_value("Main", R"(const f = document.createElement("iframe"); f.src = "/frame.html";
      await new Promise(r => { f.onload = r; document.body.appendChild(f); });
      const w = f.contentWindow; const reply = await w.webkit.messageHandlers.velmarin.postMessage(
      {token: "", cmd: "plugin:window|title", args: "{}"});
      return [typeof w.__VELMARIN_BRIDGE__, JSON.parse(reply).ok];)");
  // The first item shows that no bridge object exists in the frame. The second shows that posting
  // to the raw handler from there, with an empty token, is refused as well.
  EXPECT_EQ(frame, json::Value::parse(R"(["undefined",false])"));
  // Navigation to another origin and new windows stay out of the shell.
  size_t windows_before = js_value("Main", R"(return (await __VELMARIN_BRIDGE__.invoke("plugin:window|get_all_windows", {})).length;)").get<size_t>();
  ASSERT_TRUE(js("Main", R"(window.open("https://example.com/popup"); return true;)").ok());
  // The timer lets the script return its answer before the navigation begins; otherwise the
  // evaluation could be cut off by the page change it asked for.
  ASSERT_TRUE(js("Main", R"(setTimeout(() => { location.href = "http://127.0.0.1:9/foreign"; }, 0); return true;)").ok());
  // The predicate is constantly false, so this pumps for the full 700 ms and gives the popup and
  // the navigation time to happen if they were going to.
  pump_until([] { return false; }, std::chrono::milliseconds(700));
  EXPECT_EQ(shell().window_uri("Main").value(), "velmarin-ui://localhost/index.html");
  EXPECT_EQ(js_value("Main", R"(return (await __VELMARIN_BRIDGE__.invoke("plugin:window|get_all_windows", {})).length;)").get<size_t>(),
            windows_before);
  // The list is shared with the opener test further down, which adds entries to it. This check
  // relies on running before that test, as the declaration order gives.
  std::lock_guard<std::mutex> lock(harness().mu);
  EXPECT_TRUE(harness().opened.empty());  // nothing the user clicked
}

TEST_F(Bridge, PageSchemeAnswersWithThePolicy) {
  json::Value r = js_value("Main", R"(const res = await fetch("/no/such/page");
      return [res.status, res.headers.get("content-security-policy"), (await res.text()).includes("start page")];)");
  ASSERT_TRUE(r.is_array());
  // An unknown path is answered with the start page and status 200, not with a 404.
  EXPECT_EQ(r[0], 200);
  std::string policy = r[1].get<std::string>();
  EXPECT_NE(policy.find("default-src 'self' velmarin-ui: asset:;"), std::string::npos) << policy;
  // The hash given to the harness is added to the configured script-src after 'self', not put in
  // its place.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-test';"), std::string::npos) << policy;
  EXPECT_EQ(r[2], true);
  json::Value js_file = js_value("Main", R"(const res = await fetch("/assets/app.js");
      return [res.headers.get("content-type"), res.headers.get("content-security-policy")];)");
  EXPECT_EQ(js_file[0], "text/javascript");
  // The policy header goes out with the page document but not with the script file, so the header
  // lookup gives null here.
  EXPECT_TRUE(js_file[1].is_null());
}

TEST_F(Bridge, AssetProtocolServesCoversOnly) {
  // A 1x1 PNG.
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed explicitly because the image contains zero bytes, and a plain C string
  // would end at the first one.
  std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  std::string app = shell().app_data_dir();
  vm::test::write_file(app + "/cover/7.png", png);
  vm::test::write_file(app + "/beside.png", png);
  // create_symlink throws if the name already exists, so a link left by an earlier run is removed
  // first; remove does nothing when there is none.
  std::filesystem::remove(app + "/cover/out.png");
  std::filesystem::create_symlink(app + "/beside.png", app + "/cover/out.png");
  struct A { std::string path; bool loads; };
  // Both files hold the same valid image, so a refusal comes from the path and not from the
  // content. Two cases start with the cover directory and still lead out of it: one through "..",
  // the other through a symbolic link whose target lies beside the directory.
  const A cases[] = {{app + "/cover/7.png", true},
                     {app + "/cover/../beside.png", false},
                     {app + "/beside.png", false},
                     {app + "/cover/out.png", false},
                     {app + "/cover/missing.png", false}};
  for (const A& c : cases) {
    // Both image callbacks resolve the promise with a boolean, so a refused image gives false
    // instead of leaving the script waiting until it times out.
    json::Value r = js_value("Main", "const img = new Image(); img.src = __VELMARIN_BRIDGE__.convertFileSrc(" +
                                         json::quote(c.path) + ");"
                                         "return await new Promise(r => { img.onload = () => r(img.naturalWidth === 1);"
                                         " img.onerror = () => r(false); });");
    EXPECT_EQ(r, c.loads) << c.path;
  }
  // The slashes are percent-encoded too, so the whole file path travels as one segment of the URL.
  EXPECT_EQ(js_value("Main", R"(return __VELMARIN_BRIDGE__.convertFileSrc("/a b/c.jpg");)"),
            "asset://localhost/%2Fa%20b%2Fc.jpg");
}

// Returns a visible toplevel of the given type, the last one if several match, or null. A null
// title matches any window. The caller gets a borrowed pointer: only the list is freed, since GTK
// keeps ownership of the windows. g_strcmp0 also copes with a window that has no title.
GtkWidget* find_toplevel(GType type, const char* title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    GtkWidget* w = GTK_WIDGET(it->data);
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w) && (!title || g_strcmp0(t, title) == 0))
      found = w;
  }
  g_list_free(all);
  return found;
}

TEST_F(Bridge, FolderPickerAnswersThePathOrNull) {
  std::string chosen = vm::test::make_temp_dir("videos");
  for (bool accept : {true, false}) {
    // The invoke is deliberately not awaited: its promise settles only once the dialog is
    // answered, and js() would sit waiting for that. The outcome is parked in window.__pick
    // instead. A rejection is stored as an object with an error key, so it matches neither the
    // chosen path nor null.
    ASSERT_TRUE(js("Main", R"(window.__pick = "pending";
        __VELMARIN_BRIDGE__.invoke("plugin:dialog|open", {options: {directory: true, multiple: false,
            title: "Choose a folder with your videos"}}).then(v => { window.__pick = v; }, e => { window.__pick = {error: e}; });
        return true;)").ok());
    GtkWidget* dlg = nullptr;
    ASSERT_TRUE(pump_until([&] {
      dlg = find_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG, "Choose a folder with your videos");
      return dlg != nullptr;
    }));
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), chosen.c_str());
    // The chooser takes up a new folder asynchronously, so this waits until it reports the path
    // back. The returned name may be null while loading and must be released with g_free.
    pump_until([&] {
      char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
      bool ready = f && chosen == f;
      g_free(f);
      return ready;
    }, std::chrono::seconds(5));
    gtk_dialog_response(GTK_DIALOG(dlg), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return js("Main", "return window.__pick;").value_or("") != "\"pending\""; }));
    json::Value got = js_value("Main", "return window.__pick;");
    // Cancelling resolves the promise with null; it is not a rejection.
    if (accept) { EXPECT_EQ(got, chosen); }
    else { EXPECT_TRUE(got.is_null()) << got.dump(); }
  }
}

TEST_F(Bridge, MessageDialogsAnswerTheWaitingThread) {
  for (bool yes : {true, false}) {
    // -1 means not answered yet, so 0 for no and 1 for yes can both end the wait below.
    std::atomic<int> answer{-1};
    // ask_blocking holds its thread until the user answers, so it runs on a second thread while
    // this one keeps pumping the loop that shows the dialog and handles the response.
    std::thread asker([&] {
      MessageDialog d{.title = "Update available", .message = "Install now?", .buttons = MessageDialog::Buttons::YesNo};
      answer = shell().ask_blocking(d) ? 1 : 0;
    });
    GtkWidget* dlg = nullptr;
    // EXPECT is used instead of ASSERT because an early return would destroy a thread that is
    // still joinable, which ends the whole process.
    EXPECT_TRUE(pump_until([&] {
      dlg = find_toplevel(GTK_TYPE_MESSAGE_DIALOG, "Update available");
      return dlg != nullptr;
    }));
    if (dlg) gtk_dialog_response(GTK_DIALOG(dlg), yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
    EXPECT_TRUE(pump_until([&] { return answer.load() != -1; }));
    asker.join();
    EXPECT_EQ(answer.load(), yes ? 1 : 0);
  }
}

TEST_F(Bridge, WindowRequestsFromAnotherThread) {
  std::atomic<int> step{0};
  // Each Status is written by its thread before step changes and read here only after join, so it
  // needs no lock of its own.
  Status hidden, shown;
  std::thread t([&] {
    hidden = shell().hide_window("Other");
    step = 1;
  });
  ASSERT_TRUE(pump_until([&] { return step.load() == 1; }));
  t.join();
  EXPECT_TRUE(hidden.ok());
  EXPECT_EQ(js_value("Main", R"(return await __VELMARIN_BRIDGE__.invoke("plugin:window|is_visible", {label: "Other"});)"), false);
  // Showing the window again also puts the shared Other window back to visible for the tests that
  // follow.
  std::thread t2([&] {
    shown = shell().show_window("Other");
    step = 2;
  });
  ASSERT_TRUE(pump_until([&] { return step.load() == 2; }));
  t2.join();
  EXPECT_TRUE(shown.ok());
  EXPECT_EQ(js_value("Main", R"(return await __VELMARIN_BRIDGE__.invoke("plugin:window|is_visible", {label: "Other"});)"), true);
  EXPECT_FALSE(shell().show_window("Nope").ok());
}

TEST_F(Bridge, OpenerTakesWebLinksOnly) {
  {
    std::lock_guard<std::mutex> lock(harness().mu);
    // Earlier tests share this list, so it is emptied before the exact comparison at the end.
    harness().opened.clear();
  }
  struct L { const char* url; bool opened; };
  const L cases[] = {{"https://velmarin.example/help", true}, {"http://127.0.0.1:6600/", true},
                     {"mailto:team@velmarin.example", true}, {"file:///etc/passwd", false},
                     {"javascript:alert(1)", false},         {"velmarin-ui://localhost/index.html", false},
                     {"", false}};
  std::vector<std::string> want;
  // want collects the accepted URLs in case order. Comparing it with opened shows that the three
  // accepted ones reached the opener once each, unchanged and in order, and that the four refused
  // ones did not get that far.
  for (const L& c : cases) {
    EXPECT_EQ(shell().open_url(c.url).ok(), c.opened) << c.url;
    if (c.opened) want.push_back(c.url);
  }
  std::lock_guard<std::mutex> lock(harness().mu);
  EXPECT_EQ(harness().opened, want);
}

TEST_F(Bridge, EmitToReachesOnlyTheNamedWindow) {
  ASSERT_TRUE(js("Main", R"(window.__to = []; await __VELMARIN_BRIDGE__.listen("webview:drag-drop", e => { window.__to.push(e.payload); });
      return true;)").ok());
  // The event for Other is sent first, so if it reached Main it would raise the count or take the
  // first slot, where the "drop" payload is expected.
  ASSERT_TRUE(shell().emit_to("Other", "webview:drag-drop", R"({"type":"over","paths":[],"position":{"x":0,"y":0}})").ok());
  ASSERT_TRUE(shell().emit_to("Main", "webview:drag-drop", R"({"type":"drop","paths":["/v"],"position":{"x":1,"y":2}})").ok());
  ASSERT_TRUE(pump_until([&] { return js("Main", "return window.__to.length;").value_or("") == "1"; }));
  EXPECT_EQ(js_value("Main", "return window.__to[0];"),
            json::Value::parse(R"({"type":"drop","paths":["/v"],"position":{"x":1,"y":2}})"));
  EXPECT_FALSE(shell().emit_to("Nobody", "webview:drag-drop", "null").ok());
}

TEST_F(Bridge, StartAtLoginAndSchemeRegistrationWriteDesktopFiles) {
  // Both variables must be set before this runs, since a std::string cannot be built from a null
  // pointer.
  std::string config = getenv("XDG_CONFIG_HOME");
  std::string data = getenv("XDG_DATA_HOME");
  ASSERT_EQ(shell().autostart_enabled().value(), false);
  ASSERT_TRUE(shell().set_autostart(true).ok());
  EXPECT_EQ(shell().autostart_enabled().value(), true);
  std::string entry = vm::test::read_file(config + "/autostart/Velmarin.desktop");
  // The leading newline ties the match to the start of a line, and the quote followed by a slash
  // requires a quoted absolute path.
  EXPECT_NE(entry.find("\nExec=\"/"), std::string::npos) << entry;
  ASSERT_TRUE(shell().set_autostart(false).ok());
  EXPECT_EQ(shell().autostart_enabled().value(), false);
  EXPECT_FALSE(std::filesystem::exists(config + "/autostart/Velmarin.desktop"));
  // Switching it off again when the entry is already gone counts as success.
  EXPECT_TRUE(shell().set_autostart(false).ok());

  // Seeds the list with an unrelated default, so the checks below can tell adding an entry from
  // overwriting the user's file.
  vm::test::write_file(config + "/mimeapps.list", "[Default Applications]\ntext/html=browser.desktop\n");
  ASSERT_TRUE(shell().register_deep_link_schemes().ok());
  std::string handler = vm::test::read_file(data + "/applications/com.velmarin.desktop.handler.desktop");
  EXPECT_NE(handler.find("MimeType=x-scheme-handler/velmarin;"), std::string::npos) << handler;
  std::string list = vm::test::read_file(config + "/mimeapps.list");
  EXPECT_NE(list.find("text/html=browser.desktop\n"), std::string::npos) << list;
  EXPECT_NE(list.find("x-scheme-handler/velmarin=com.velmarin.desktop.handler.desktop\n"), std::string::npos) << list;
}

}  // namespace
}  // namespace vm::shell
