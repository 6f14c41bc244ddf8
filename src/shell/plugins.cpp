// The plugins the program registers, and the shell's side of them: the opener, start at
// login and the deep-link schemes.
#include <cstdio>

#include "core/subprocess.h"
#include "core/text.h"
#include "core/web_link.h"
#include "shell/atomic_write.h"
#include "shell/autostart.h"
#include "shell/mimeapps.h"
#include "shell/scheme_handler.h"
#include "shell/shell_impl.h"

namespace vm::shell {

// Opens the link as parse_web_link returned it, not the raw text, so what was checked is what gets
// launched. A replacement opener receives the same checked link.
Status Shell::open_url(const std::string& url) {
  auto link = parse_web_link(url, LinkUse::Opener);
  if (!link) return fail("refusing to open `" + lossy_utf8(url) + "`: " + link.error().outer());
  std::function<Status(const std::string&)> opener;
  {
    // The opener is copied under the lock and called after it is released. A slow opener, or one
    // that calls set_url_opener itself, would otherwise block on this mutex.
    std::lock_guard<std::mutex> lock(impl_->opener_mu);
    opener = impl_->url_opener;
  }
  if (opener) return opener(*link);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(link->c_str(), nullptr, &err)) {
    // The message is copied out before the error is freed, because GLib owns the text inside it.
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
  // An empty name means the plugin was given none. Reading and writing the autostart entry both go
  // through here, so they address the same entry.
  return impl_->autostart_name.empty() ? impl_->ctx.config.product_name : impl_->autostart_name;
}

Result<bool> Shell::autostart_enabled() { return shell::autostart_enabled(autostart_name()); }

Status Shell::set_autostart(bool enabled) {
  return shell::set_autostart(autostart_name(), enabled, launch_program(), impl_->autostart_args);
}

// Writes the desktop entry first and the list that refers to it second; if the entry fails, the
// list is left alone. Without schemes nothing is written.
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
  // Each pass works on the text of the pass before, so all schemes end up in one atomic write. A
  // list that does not exist yet starts as empty text.
  for (const std::string& scheme : impl_->deep_link_schemes) text = update_mimeapps(text, "x-scheme-handler/" + scheme, id);
  return write_file_atomic(list_path, text);
}

std::vector<std::string> Shell::current_deep_links() {
  // Returns a copy made under the lock, so callers can go through the links while others are
  // added.
  std::lock_guard<std::mutex> lock(impl_->deep_links_mu);
  return impl_->deep_links;
}

namespace plugins {

Plugin single_instance(SecondInstanceCallback callback) {
  return {"single-instance", [cb = std::move(callback)](Shell& s) mutable -> Status {
            // The callback is in place before the instance starts to listen, so the first message
            // from a second start finds it. It is moved out, so this init is good for one run.
            s.impl().second_instance = std::move(cb);
            return start_single_instance(s.impl());
          }};
}

Plugin deep_link() {
  return {"deep-link", [](Shell& s) -> Status {
            Shell::Impl& impl = s.impl();
            // Missing settings, or settings of another shape, leave the scheme list empty and are
            // no error; entries that are not texts are skipped.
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

// Only stores the arguments and name for later; nothing is written until set_autostart is called.
Plugin autostart(std::vector<std::string> extra_args, std::optional<std::string> app_name) {
  return {"autostart", [args = std::move(extra_args), name = std::move(app_name)](Shell& s) -> Status {
            s.impl().autostart_args = args;
            s.impl().autostart_name = name.value_or("");
            return {};
          }};
}

// There is nothing to initialize: registering puts the name in plugin_names, which is what
// has_plugin looks up before a command runs. Builder::build skips the null function.
Plugin dialog() { return {"dialog", nullptr}; }
Plugin opener() { return {"opener", nullptr}; }

// Only checks the settings and keeps nothing from them. An error here makes Builder::build fail,
// so the program does not start with malformed settings.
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
