#include "shell/shell.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "core/json_writer.h"
#include "core/random.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "core/web_link.h"
#include "shell/asset_protocol.h"
#include "shell/bridge_script.h"
#include "shell/desktop_entries.h"
#include "shell/path_commands.h"
#include "shell/shell_impl.h"

namespace vm::shell {
namespace {

uint64_t random_u64() {
  uint64_t v = 0;
  if (!fill_random(&v, sizeof v).ok()) v = static_cast<uint64_t>(g_get_monotonic_time()) * 0x9E3779B97F4A7C15ull;
  return v;
}

void finish_with(WebKitURISchemeRequest* req, int status, std::string_view mime, std::string body,
                 const std::string* csp) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, std::string(mime).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", std::string(mime).c_str());
  if (csp) soup_message_headers_append(h, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void page_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!is_app_page_uri(uri ? uri : "")) {
    finish_with(req, 404, "text/plain", "not found", nullptr);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  std::optional<std::string> path = percent_decode(raw_path ? raw_path : "");
  std::optional<PageContent> content = path ? impl->ctx.assets.resolve(*path) : std::nullopt;
  if (!content) {
    finish_with(req, 404, "text/plain", "not found", nullptr);
    return;
  }
  if (content->mime == "text/html") {
    CompletedPage page = complete_page(std::move(content->bytes), impl->ctx.config.csp,
                                       impl->ctx.assets.csp_hashes(content->path), random_u64);
    finish_with(req, 200, "text/html", std::move(page.body), &page.policy);
    return;
  }
  finish_with(req, 200, content->mime, std::move(content->bytes), nullptr);
}

void asset_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  const char* page_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!impl->ctx.config.asset_protocol_enabled || !is_app_page_uri(page_uri ? page_uri : "")) {
    finish_with(req, 403, "text/plain", "", nullptr);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  std::optional<std::string> path = asset_path_from_url_path(raw_path ? raw_path : "");
  if (!path) {
    finish_with(req, 403, "text/plain", "", nullptr);
    return;
  }
  std::string app_data = impl->self->app_data_dir();
  for (const std::string& pattern : impl->ctx.config.asset_scope) {
    Result<AssetFile, AssetError> file = read_scoped_asset(scope_root(pattern, app_data), *path);
    if (file.ok()) {
      finish_with(req, 200, file->mime, std::move(file->bytes), nullptr);
      return;
    }
    if (file.error().kind == AssetRefusal::NotFound) {
      finish_with(req, 404, "text/plain", "", nullptr);
      return;
    }
  }
  finish_with(req, 403, "text/plain", "", nullptr);
}


gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Any other origin, and every new window, stays out of the shell; a link the user
  // followed goes to the system's browser.
  if (parse_web_link(uri, LinkUse::Opener) && webkit_navigation_action_is_user_gesture(action)) {
    Status opened = w->impl->self->open_url(uri);
    if (!opened.ok()) std::fprintf(stderr, "open link failed: %s\n", opened.error().outer().c_str());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_script_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->impl->handle_message(*w, value, reply);
  return TRUE;  // answered, possibly later
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  RunEvent e;
  e.kind = RunEvent::Kind::CloseRequested;
  e.window = w->label;
  w->impl->dispatch_run_event(e);
  return e.prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  Shell::Impl* impl = w->impl;
  std::string label = w->label;
  auto it = impl->windows.find(label);
  if (it == impl->windows.end() || it->second.get() != w) return;
  // The record is freed after the signal emission has finished with it.
  WindowRec* rec = it->second.release();
  impl->windows.erase(it);
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<WindowRec*>(p);
        return G_SOURCE_REMOVE;
      },
      rec);
  RunEvent e;
  e.kind = RunEvent::Kind::WindowDestroyed;
  e.window = label;
  impl->dispatch_run_event(e);
  if (impl->windows.empty() && impl->started && impl->loop_alive) {
    RunEvent ex;
    ex.kind = RunEvent::Kind::ExitRequested;
    impl->dispatch_run_event(ex);
    if (!ex.prevented) {
      impl->exit_code = 0;
      gtk_main_quit();
    }
  }
}

// Writes the time of the first paint after the page loaded, for the start-up benchmark.
void trace_first_paint() {
  static bool done = false;
  const char* path = std::getenv("VELMARIN_STARTUP_TRACE");
  if (done || !path || !*path) return;
  done = true;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::string line = to_text(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000) + "\n";
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    w->page_listeners.clear();
    w->load_finished = false;
  }
  if (event == WEBKIT_LOAD_FINISHED) w->load_finished = true;
}

gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (w->load_finished) trace_first_paint();
  return FALSE;
}

// Every drag-and-drop step reaches the window's page as one event:
// {type: "enter"|"over"|"drop"|"leave", paths, position: {x, y}}.
constexpr const char* kDragDropEvent = "webview:drag-drop";

std::string drag_payload(std::string_view type, const std::vector<std::string>& paths, int x, int y) {
  json::Writer wr;
  wr.begin_object().member("type", type).key("paths").begin_array();
  for (const std::string& p : paths) wr.value(p);
  wr.end_array().key("position").begin_object().member("x", x).member("y", y).end_object().end_object();
  return wr.take();
}

struct DragState {
  bool inside = false;
};

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  auto* st = static_cast<DragState*>(g_object_get_data(G_OBJECT(w->view), "vm-drag"));
  if (st && !st->inside) {
    st->inside = true;
    (void)w->impl->self->emit_to(w->label, kDragDropEvent, drag_payload("enter", {}, x, y));
  }
  (void)w->impl->self->emit_to(w->label, kDragDropEvent, drag_payload("over", {}, x, y));
  return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  auto* st = static_cast<DragState*>(g_object_get_data(G_OBJECT(w->view), "vm-drag"));
  if (st) st->inside = false;
  (void)w->impl->self->emit_to(w->label, kDragDropEvent, drag_payload("leave", {}, 0, 0));
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* w = static_cast<WindowRec*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> list;
  for (gchar** u = uris; *u; ++u) list.emplace_back(*u);
  // The page makes a place of what is dropped, so only folders are handed over: a drop of
  // files alone reaches the page as no drop, and the page asks for a folder instead.
  std::vector<std::string> paths = dropped_folders(file_paths_from_uris(list));
  g_strfreev(uris);
  if (!paths.empty()) (void)w->impl->self->emit_to(w->label, kDragDropEvent, drag_payload("drop", paths, x, y));
}

bool g_main_loop_owner(const Shell::Impl& impl) { return impl.main_thread == std::this_thread::get_id(); }

}  // namespace

// Queues `fn` on the main loop. Unlike g_main_context_invoke this never runs `fn` on the
// calling thread, even when that thread could acquire the context at the moment.
void post_to_main(GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, fn, data, destroy);
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

namespace {

}  // namespace

std::string error_json(std::string_view message) { return json::quote(message); }

bool Shell::Impl::has_plugin(std::string_view name) const {
  for (const std::string& p : plugin_names)
    if (p == name) return true;
  return false;
}

WindowRec* Shell::Impl::find_window(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Status Shell::Impl::on_main(std::function<Status()> f) {
  if (g_main_loop_owner(*this)) return f();
  if (!loop_alive) return fail("the event loop is gone");
  auto promise = std::make_shared<std::promise<Status>>();
  std::future<Status> fut = promise->get_future();
  auto* task = new std::function<void()>([f = std::move(f), promise]() { promise->set_value(f()); });
  post_to_main(
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (!loop_alive) return fail("the event loop is gone");
  return fut.get();
}

void Shell::Impl::dispatch_run_event(RunEvent& e) {
  if (run_callback) run_callback(*self, e);
}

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
    if (!any) continue;
    std::string script = dispatch_script(event, payload, ids.str());
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void Shell::Impl::handle_message(WindowRec& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  // The reply is made in the message's own script context; it may be answered from any
  // thread, and reaches the page on the main thread.
  JSCContext* jsc = jsc_value_get_context(value);
  g_object_ref(jsc);
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
  };
  auto respond = [reply, jsc](bool ok, std::string json) {
    auto* pending = new Pending{reply, jsc, std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + json + "}"};
    post_to_main(
        [](gpointer p) -> gboolean {
          std::unique_ptr<Pending> pr(static_cast<Pending*>(p));
          // By length: the answer is whole whatever it holds (a C string would end at a NUL).
          GBytes* bytes = g_bytes_new(pr->text.data(), pr->text.size());
          JSCValue* v = jsc_value_new_string_from_bytes(pr->context, bytes);
          g_bytes_unref(bytes);
          webkit_script_message_reply_return_value(pr->reply, v);
          g_object_unref(v);
          g_object_unref(pr->context);
          webkit_script_message_reply_unref(pr->reply);
          return G_SOURCE_REMOVE;
        },
        pending, nullptr);
  };
  const char* page_uri = webkit_web_view_get_uri(w.view);
  if (!is_app_page_uri(page_uri ? page_uri : "")) {
    respond(false, error_json("the page bridge answers only the application's own pages"));
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  Result<json::Value> msg = json::parse(text ? text : "");
  g_free(text);
  const json::Value* token = msg.ok() ? json::member(*msg, "token") : nullptr;
  const json::Value* cmd = msg.ok() ? json::member(*msg, "cmd") : nullptr;
  const json::Value* args = msg.ok() ? json::member(*msg, "args") : nullptr;
  if (!token || !token->is_string() || !constant_time_equal(token->get<std::string>(), w.token)) {
    respond(false, error_json("the page bridge answers only the application's own pages"));
    return;
  }
  if (!cmd || !cmd->is_string() || !args || !args->is_string()) {
    respond(false, error_json("malformed bridge message"));
    return;
  }
  std::string name = cmd->get<std::string>();
  std::string args_text = args->get<std::string>();
  if (starts_with(name, "plugin:")) {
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
  sink->invoke(std::move(name), std::move(args_text), respond);
}

// Builder ------------------------------------------------------------------------------

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::invoke_handler(std::shared_ptr<CommandSink> sink) {
  sink_ = std::move(sink);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<Shell>> Builder::build(Context context, std::vector<std::string> args) {
  auto impl = std::make_unique<Shell::Impl>();
  impl->ctx = std::move(context);
  impl->args = std::move(args);
  impl->sink = std::move(sink_);
  impl->setup = std::move(setup_);
  impl->main_thread = std::this_thread::get_id();
  Shell::Impl* raw = impl.get();
  auto shell = std::make_unique<Shell>(std::move(impl));
  raw->self = shell.get();
  for (Plugin& p : plugins_) {
    raw->plugin_names.push_back(p.name);
    if (p.init) {
      Status s = p.init(*shell);
      if (!s.ok()) return fail(s.error().context("initialize plugin " + p.name));
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize gtk: cannot open the display");
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, std::string(kPageScheme).c_str(), page_scheme_request, raw, nullptr);
  webkit_web_context_register_uri_scheme(web, std::string(kAssetScheme).c_str(), asset_scheme_request, raw, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kAssetScheme).c_str());
  const WindowIcon& icon = raw->ctx.default_window_icon;
  if (icon.rgba.size() == static_cast<size_t>(icon.width * icon.height * 4) && icon.width > 0) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
  }
  return shell;
}

// Shell --------------------------------------------------------------------------------

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

const Context& Shell::context() const { return impl_->ctx; }
std::string Shell::app_data_dir() const {
  return std::string(g_get_user_data_dir()) + "/" + impl_->ctx.config.identifier;
}
const std::vector<std::string>& Shell::start_args() const { return impl_->args; }
bool Shell::on_main_thread() const { return g_main_loop_owner(*impl_); }

Status Shell::start(RunCallback callback) {
  impl_->run_callback = std::move(callback);
  impl_->started = true;
  // The configuration lists no window; the setup hook makes what it needs.
  if (impl_->setup) {
    Status s = impl_->setup(*this);
    if (!s.ok()) return s;
  }
  std::vector<std::string> links = current_deep_links();
  if (!links.empty()) {
    json::Writer w;
    w.begin_array();
    for (const std::string& l : links) w.value(l);
    w.end_array();
    emit("deep-link://new-url", w.str());
  }
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  impl_->dispatch_run_event(ready);
  return {};
}

void Shell::run(RunCallback callback) {
  Status s = start(std::move(callback));
  if (!s.ok()) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", s.error().outer().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  gtk_main();
  impl_->loop_alive = false;
  RunEvent e;
  e.kind = RunEvent::Kind::Exit;
  e.exit_code = impl_->exit_code;
  impl_->dispatch_run_event(e);
  while (!impl_->windows.empty()) {
    GtkWidget* win = impl_->windows.begin()->second->window;
    gtk_widget_destroy(win);  // on_destroy drops the record
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(impl_->exit_code);
}

void Shell::request_exit(int code) {
  (void)impl_->on_main([this, code]() -> Status {
    RunEvent e;
    e.kind = RunEvent::Kind::ExitRequested;
    e.exit_code = code;
    impl_->dispatch_run_event(e);
    if (e.prevented) return {};
    impl_->exit_code = code;
    if (gtk_main_level() > 0) gtk_main_quit();
    return {};
  });
}

namespace {

// Whether the machine has a GPU render node this process may use.
bool have_gpu_render_node() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (starts_with(e.path().filename().string(), "renderD") && ::access(e.path().c_str(), R_OK | W_OK) == 0) return true;
  return false;
}

}  // namespace

Status Shell::create_window(const WindowOptions& o) {
  return impl_->on_main([this, o]() -> Status {
    if (impl_->find_window(o.label)) return fail("a window with the label `" + o.label + "` already exists");
    auto rec = std::make_unique<WindowRec>();
    rec->impl = impl_.get();
    rec->label = o.label;
    VM_TRY(std::string token, generate_capability());
    rec->token = token;
    WindowRec* w = rec.get();
    w->content = webkit_user_content_manager_new();
    std::string script = bridge_script(w->token);
    std::string allow = std::string(kPageScheme) + "://localhost/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content, us);
    webkit_user_script_unref(us);
    g_signal_connect(w->content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(on_script_message_with_reply), w);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kBridgeHandler, nullptr);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, "web-context",
                                           webkit_web_context_get_default(), nullptr));
    g_object_unref(w->content);
    // Without a GPU the engine's compositor runs its GL on the processor: in the window a
    // scroll step or a key press then took three to five times as long as painting
    // without compositing, which is what the page gets there.
    static const bool gpu = have_gpu_render_node();
    if (!gpu)
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_object_set_data_full(G_OBJECT(w->view), "vm-drag", new DragState, [](gpointer p) { delete static_cast<DragState*>(p); });
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "draw", G_CALLBACK(on_view_draw), w);
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
    gtk_window_set_resizable(GTK_WINDOW(w->window), o.resizable ? TRUE : FALSE);
    if (o.min_width > 0 || o.min_height > 0) {
      GdkGeometry g{};
      g.min_width = o.min_width;
      g.min_height = o.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    impl_->windows.emplace(o.label, std::move(rec));
    std::string page = o.page;
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    std::string uri = std::string(kPageScheme) + "://localhost/" + page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    gtk_widget_show_all(w->window);
    return {};
  });
}

bool Shell::has_window(const std::string& label) {
  bool found = false;
  (void)impl_->on_main([&]() -> Status {
    found = impl_->find_window(label) != nullptr;
    return {};
  });
  return found;
}

namespace {
Status window_op(Shell::Impl& impl, const std::string& label, void (*op)(WindowRec&)) {
  return impl.on_main([&impl, label, op]() -> Status {
    WindowRec* w = impl.find_window(label);
    if (!w) return fail("window `" + label + "` not found");
    op(*w);
    return {};
  });
}
}  // namespace

Status Shell::show_window(const std::string& label) {
  return window_op(*impl_, label, [](WindowRec& w) { gtk_widget_show(w.window); });
}
Status Shell::unminimize_window(const std::string& label) {
  return window_op(*impl_, label, [](WindowRec& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
Status Shell::focus_window(const std::string& label) {
  return window_op(*impl_, label, [](WindowRec& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
Status Shell::hide_window(const std::string& label) {
  return window_op(*impl_, label, [](WindowRec& w) { gtk_widget_hide(w.window); });
}

Result<std::string> Shell::window_uri(const std::string& label) {
  std::string uri;
  VM_CHECK(impl_->on_main([&]() -> Status {
    WindowRec* w = impl_->find_window(label);
    if (!w) return fail("window `" + label + "` not found");
    const char* u = webkit_web_view_get_uri(w->view);
    uri = u ? u : "";
    return {};
  }));
  return uri;
}

void Shell::evaluate_script(const std::string& label, std::string script,
                            std::function<void(bool ok, std::string json)> done) {
  auto* cb = new std::function<void(bool, std::string)>(std::move(done));
  Status s = impl_->on_main([&]() -> Status {
    WindowRec* w = impl_->find_window(label);
    if (!w) return fail("window `" + label + "` not found");
    webkit_web_view_call_async_javascript_function(
        w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void(bool, std::string)>> fn(static_cast<std::function<void(bool, std::string)>*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            std::string msg = err ? err->message : "script failed";
            if (err) g_error_free(err);
            (*fn)(false, msg);
            return;
          }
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
  if (!s.ok()) {
    (*cb)(false, s.error().outer());
    delete cb;
  }
}

void Shell::emit(const std::string& event, const std::string& payload_json) {
  {
    auto* job = new std::pair<Impl*, std::pair<std::string, std::string>>(impl_.get(), {event, payload_json});
    post_to_main(
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::pair<Impl*, std::pair<std::string, std::string>>> j(
              static_cast<std::pair<Impl*, std::pair<std::string, std::string>>*>(p));
          j->first->deliver_to_pages(j->second.first, j->second.second, nullptr);
          return G_SOURCE_REMOVE;
        },
        job, nullptr);
  }
  std::vector<std::function<void(const std::string&)>> fns;
  {
    std::lock_guard<std::mutex> lock(impl_->listeners_mu);
    for (const auto& [id, l] : impl_->listeners)
      if (l.first == event) fns.push_back(l.second);
  }
  for (auto& fn : fns) fn(payload_json);
}

Status Shell::emit_to(const std::string& window, const std::string& event, const std::string& payload_json) {
  return impl_->on_main([this, window, event, payload_json]() -> Status {
    if (!impl_->find_window(window)) return fail("window `" + window + "` not found");
    impl_->deliver_to_pages(event, payload_json, &window);
    return {};
  });
}

uint64_t Shell::listen(const std::string& event, std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->listeners_mu);
  uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::make_pair(event, std::move(fn)));
  return id;
}

void Shell::unlisten(uint64_t id) {
  std::lock_guard<std::mutex> lock(impl_->listeners_mu);
  impl_->listeners.erase(id);
}

// Dialogs ------------------------------------------------------------------------------

void Shell::show_message(const MessageDialog& d, std::function<void(bool)> done) {
  auto* cb = new std::function<void(bool)>(std::move(done));
  Status s = impl_->on_main([this, d, cb]() -> Status {
    bool yes_no = d.buttons == MessageDialog::Buttons::YesNo;
    GtkMessageType type = d.kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                          : d.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                          : yes_no                                 ? GTK_MESSAGE_QUESTION
                                                                   : GTK_MESSAGE_INFO;
    GtkWindow* parent = nullptr;
    if (WindowRec* w = impl_->find_window("Main"); w && gtk_widget_get_visible(w->window)) parent = GTK_WINDOW(w->window);
    GtkWidget* dlg = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                            d.buttons == MessageDialog::Buttons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                            "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                       std::unique_ptr<std::function<void(bool)>> fn(static_cast<std::function<void(bool)>*>(p));
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       (*fn)(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                     }),
                     cb);
    gtk_widget_show_all(dlg);
    return {};
  });
  if (!s.ok()) {
    (*cb)(false);
    delete cb;
  }
}

bool Shell::ask_blocking(const MessageDialog& d) {
  if (on_main_thread()) return false;
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> fut = answer->get_future();
  show_message(d, [answer](bool yes) { answer->set_value(yes); });
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (!impl_->loop_alive) return false;
  return fut.get();
}

void Shell::pick_folder(const std::string& parent_window, const FolderPick& pick, std::function<void(std::string)> done) {
  auto* cb = new std::function<void(std::string)>(std::move(done));
  Status s = impl_->on_main([this, parent_window, pick, cb]() -> Status {
    GtkWindow* parent = nullptr;
    if (WindowRec* w = impl_->find_window(parent_window)) parent = GTK_WINDOW(w->window);
    GtkFileChooserAction action = pick.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dlg = gtk_file_chooser_dialog_new(pick.title.empty() ? nullptr : pick.title.c_str(), parent, action,
                                                 "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), pick.multiple ? TRUE : FALSE);
    if (!pick.default_path.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), pick.default_path.c_str());
    g_object_set_data(G_OBJECT(dlg), "vm-multiple", GINT_TO_POINTER(pick.multiple ? 1 : 0));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                       std::unique_ptr<std::function<void(std::string)>> fn(static_cast<std::function<void(std::string)>*>(p));
                       bool multiple = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "vm-multiple")) != 0;
                       std::vector<std::string> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* it = files; it; it = it->next) {
                           paths.push_back(lossy_utf8(static_cast<char*>(it->data)));
                           g_free(it->data);
                         }
                         g_slist_free(files);
                       }
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       if (paths.empty()) return (*fn)("null");
                       if (!multiple) return (*fn)(json::quote(paths.front()));
                       json::Writer wr;
                       wr.begin_array();
                       for (const std::string& pth : paths) wr.value(pth);
                       wr.end_array();
                       (*fn)(wr.take());
                     }),
                     cb);
    gtk_widget_show_all(dlg);
    return {};
  });
  if (!s.ok()) {
    (*cb)("null");
    delete cb;
  }
}

// Opener, start at login, deep links ---------------------------------------------------

Status Shell::open_url(const std::string& url) {
  auto link = parse_web_link(url, LinkUse::Opener);
  if (!link) return fail("refusing to open `" + lossy_utf8(url) + "`: " + link.error().outer());
  std::function<Status(const std::string&)> opener;
  {
    std::lock_guard<std::mutex> lock(impl_->opener_mu);
    opener = impl_->url_opener;
  }
  if (opener) return opener(*link);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(link->c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return fail("open " + url + ": " + msg);
  }
  return {};
}

void Shell::set_url_opener(std::function<Status(const std::string&)> opener) {
  std::lock_guard<std::mutex> lock(impl_->opener_mu);
  impl_->url_opener = std::move(opener);
}

std::string Shell::autostart_name() const {
  return impl_->autostart_name.empty() ? impl_->ctx.config.product_name : impl_->autostart_name;
}

Result<bool> Shell::autostart_enabled() { return shell::autostart_enabled(autostart_name()); }

Status Shell::set_autostart(bool enabled) {
  return shell::set_autostart(autostart_name(), enabled, launch_program(), impl_->autostart_args);
}

Status Shell::register_deep_link_schemes() {
  if (impl_->deep_link_schemes.empty()) return {};
  const AppConfig& c = impl_->ctx.config;
  std::string id = scheme_handler_desktop_id(c.identifier);
  VM_TRY(std::string entry, scheme_handler_entry(c.product_name, launch_program(), impl_->deep_link_schemes));
  VM_CHECK(write_file_atomic(applications_dir() + "/" + id, entry));
  std::string list_path = mimeapps_path();
  std::string text;
  if (FILE* f = std::fopen(list_path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  for (const std::string& scheme : impl_->deep_link_schemes) text = update_mimeapps(text, "x-scheme-handler/" + scheme, id);
  return write_file_atomic(list_path, text);
}

std::vector<std::string> Shell::current_deep_links() {
  std::lock_guard<std::mutex> lock(impl_->deep_links_mu);
  return impl_->deep_links;
}

// Plugins ------------------------------------------------------------------------------

namespace plugins {

Plugin single_instance(SecondInstanceCallback callback) {
  return {"single-instance", [cb = std::move(callback)](Shell& s) mutable -> Status {
            s.impl().second_instance = std::move(cb);
            return start_single_instance(s.impl());
          }};
}

Plugin deep_link() {
  return {"deep-link", [](Shell& s) -> Status {
            Shell::Impl& impl = s.impl();
            auto it = impl.ctx.config.plugins.find("deep-link");
            if (it != impl.ctx.config.plugins.end()) {
              const json::Value* desktop = json::member(it->second, "desktop");
              const json::Value* schemes = desktop ? json::member(*desktop, "schemes") : nullptr;
              if (schemes && schemes->is_array())
                for (const json::Value& v : *schemes)
                  if (v.is_string()) impl.deep_link_schemes.push_back(v.get<std::string>());
            }
            // The links the program was started with are the current ones.
            std::lock_guard<std::mutex> lock(impl.deep_links_mu);
            for (size_t i = 1; i < impl.args.size(); ++i)
              for (const std::string& scheme : impl.deep_link_schemes)
                if (starts_with(impl.args[i], scheme + "://")) impl.deep_links.push_back(impl.args[i]);
            return {};
          }};
}

Plugin autostart(std::vector<std::string> extra_args, std::optional<std::string> app_name) {
  return {"autostart", [args = std::move(extra_args), name = std::move(app_name)](Shell& s) -> Status {
            s.impl().autostart_args = args;
            s.impl().autostart_name = name.value_or("");
            return {};
          }};
}

Plugin dialog() { return {"dialog", nullptr}; }
Plugin opener() { return {"opener", nullptr}; }

Plugin updater() {
  return {"updater", [](Shell& s) -> Status {
            const auto& plugins = s.context().config.plugins;
            auto it = plugins.find("updater");
            if (it == plugins.end()) return fail("missing updater settings");
            const json::Value* endpoints = json::member(it->second, "endpoints");
            const json::Value* pubkey = json::member(it->second, "pubkey");
            if (!endpoints || !endpoints->is_array() || !pubkey || !pubkey->is_string())
              return fail("malformed updater settings");
            for (const json::Value& e : *endpoints)
              if (!e.is_string() || !starts_with(e.get<std::string>(), "https://"))
                return fail("updater endpoints must be https addresses");
            return {};
          }};
}

}  // namespace plugins

}  // namespace vm::shell
