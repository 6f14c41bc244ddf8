// The page bridge: command messages from the pages and their answers, events to the
// pages and to in-process listeners, and scripts evaluated in a page.
#include "core/json_writer.h"
#include "core/random.h"
#include "core/text.h"
#include "shell/bridge_script.h"
#include "shell/main_loop.h"
#include "shell/shell_impl.h"

namespace vm::shell {
namespace {

gboolean on_script_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->impl->handle_message(*w, value, reply);
  return TRUE;  // answered, possibly later
}

}  // namespace

// Builds the manager that connects a page to handle_message. The script carries the window's
// token, which handle_message later compares. It runs before the page's own scripts, in the top
// frame and on the page scheme's addresses only. The caller owns the returned reference, and `w`
// must outlive the signal connection.
WebKitUserContentManager* bridge_content_manager(WindowRec& w) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = bridge_script(w.token);
  std::string allow = std::string(kPageScheme) + "://localhost/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, us);
  webkit_user_script_unref(us);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message_with_reply), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
  return content;
}

// Main thread only: it walks the windows without a lock and calls WebKit. A null `only` means
// every window. Each page gets one script naming all its listeners for the event: with listeners 3
// and 7 the ids are [3,7].
void Shell::Impl::deliver_to_pages(const std::string& event, const std::string& payload, const std::string* only) {
  for (auto& [label, w] : windows) {
    if (only && label != *only) continue;
    json::Writer ids;
    ids.begin_array();
    bool any = false;
    for (const auto& [id, ev] : w->page_listeners) {
      if (ev != event) continue;
      ids.value(static_cast<unsigned long long>(id));
      any = true;
    }
    ids.end_array();
    // A page that doesn't listen for the event isn't woken with a script.
    if (!any) continue;
    std::string script = dispatch_script(event, payload, ids.str());
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// Checks run from the outside in: the page's address, the token, the message's shape, then the
// command. Each refusal answers and returns, so one message gets one answer.
void Shell::Impl::handle_message(WindowRec& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The answer may come after this function returns, so the reply and its context are both held
  // until then.
  webkit_script_message_reply_ref(reply);
  // The reply is made in the message's own script context; it may be answered from any
  // thread, and reaches the page on the main thread.
  JSCContext* jsc = jsc_value_get_context(value);
  g_object_ref(jsc);
  // Must be called exactly once, because the posted closure gives back the references taken above.
  // `json` is inserted as it stands and has to be valid JSON: true with [1] gives
  // {"ok":true,"value":[1]}.
  auto respond = [reply, jsc](bool ok, std::string json) {
    std::string text = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + json + "}";
    post([reply, jsc, text = std::move(text)] {
      // By length: the answer is whole whatever it holds (a C string would end at a NUL).
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      JSCValue* v = jsc_value_new_string_from_bytes(jsc, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      g_object_unref(jsc);
      webkit_script_message_reply_unref(reply);
    });
  };
  // A view that has no address yet counts as "".
  const char* page_uri = webkit_web_view_get_uri(w.view);
  if (!is_app_page_uri(page_uri ? page_uri : "")) {
    respond(false, error_json("the page bridge answers only the application's own pages"));
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  Result<json::Value> msg = json::parse(text ? text : "");
  g_free(text);
  // These point into `msg`, which therefore has to stay alive while they are used.
  const json::Value* token = msg.ok() ? json::member(*msg, "token") : nullptr;
  const json::Value* cmd = msg.ok() ? json::member(*msg, "cmd") : nullptr;
  const json::Value* args = msg.ok() ? json::member(*msg, "args") : nullptr;
  // The refusal reads the same as the one for a foreign page. The comparison takes the same time
  // wherever the tokens differ, so timing tells nothing about the right one.
  if (!token || !token->is_string() || !constant_time_equal(token->get<std::string>(), w.token)) {
    respond(false, error_json("the page bridge answers only the application's own pages"));
    return;
  }
  // `args` is JSON text inside a JSON string, not an object. Plugin commands have it parsed below,
  // while the sink receives the text unparsed.
  if (!cmd || !cmd->is_string() || !args || !args->is_string()) {
    respond(false, error_json("malformed bridge message"));
    return;
  }
  std::string name = cmd->get<std::string>();
  std::string args_text = args->get<std::string>();
  if (starts_with(name, "plugin:")) {
    // Permission is settled before the arguments are parsed, so a refused command learns nothing
    // about their form.
    Status allowed = ctx.authority.check(name, w.label, w.label, PageOrigin::Local);
    if (!allowed.ok()) {
      respond(false, error_json(allowed.error().outer()));
      return;
    }
    Result<json::Value> parsed = json::parse(args_text);
    if (!parsed.ok() || !parsed->is_object()) {
      respond(false, error_json("invalid args for command " + name + ": expected an object"));
      return;
    }
    plugin_command(w, name, *parsed, respond);
    return;
  }
  if (!sink) {
    respond(false, error_json("Command " + name + " not found"));
    return;
  }
  // The sink gets its own copy of `respond` and can answer later from another thread.
  sink->invoke(std::move(name), std::move(args_text), respond);
}

// The script runs as the body of an async function: it hands back a value with `return`, and a
// promise is awaited before `done` is called. `done` gets the result as JSON, or false with the
// error's plain text.
void Shell::evaluate_script(const std::string& label, std::string script,
                            std::function<void(bool ok, std::string json)> done) {
  using Done = std::function<void(bool, std::string)>;
  auto* cb = new Done(std::move(done));
  Status s = impl_->on_main([&]() -> Status {
    WindowRec* w = impl_->find_window(label);
    if (!w) return fail("window `" + label + "` not found");
    webkit_web_view_call_async_javascript_function(
        w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<Done> fn(static_cast<Done*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            std::string msg = err ? err->message : "script failed";
            if (err) g_error_free(err);
            (*fn)(false, msg);
            return;
          }
          // undefined has no JSON form, so a script that returns nothing reports "null".
          std::string out = "null";
          if (!jsc_value_is_undefined(v)) {
            char* j = jsc_value_to_json(v, 0);
            if (j) out = j;
            g_free(j);
          }
          g_object_unref(v);
          (*fn)(true, out);
        },
        cb);
    return {};
  });
  // With no such window the callback never reached WebKit, so it is answered and freed here.
  if (!s.ok()) {
    (*cb)(false, s.error().outer());
    delete cb;
  }
}

// Doesn't wait for the pages: their delivery is queued on the main loop, while in-process
// listeners run here on the calling thread.
void Shell::emit(const std::string& event, const std::string& payload_json) {
  post([impl = impl_.get(), event, payload_json] { impl->deliver_to_pages(event, payload_json, nullptr); });
  std::vector<std::function<void(const std::string&)>> fns;
  {
    // The functions are copied under the lock and called after it is released, so a listener may
    // itself call listen or unlisten. One removed in between can still get this event.
    std::lock_guard<std::mutex> lock(impl_->listeners_mu);
    for (const auto& [id, l] : impl_->listeners)
      if (l.first == event) fns.push_back(l.second);
  }
  for (auto& fn : fns) fn(payload_json);
}

// Waits for the main thread and reaches the named window's page only, not the in-process
// listeners. A window whose page doesn't listen is still a success.
Status Shell::emit_to(const std::string& window, const std::string& event, const std::string& payload_json) {
  return impl_->on_main([this, window, event, payload_json]() -> Status {
    if (!impl_->find_window(window)) return fail("window `" + window + "` not found");
    impl_->deliver_to_pages(event, payload_json, &window);
    return {};
  });
}

// The returned id is the only handle for unlisten. It comes from a counter raised under the lock,
// so two threads can't receive the same one.
uint64_t Shell::listen(const std::string& event, std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->listeners_mu);
  uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::make_pair(event, std::move(fn)));
  return id;
}

// An unknown or already removed id changes nothing.
void Shell::unlisten(uint64_t id) {
  std::lock_guard<std::mutex> lock(impl_->listeners_mu);
  impl_->listeners.erase(id);
}

}  // namespace vm::shell
