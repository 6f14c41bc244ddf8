// Single instance over the D-Bus session bus: the first process owns a name derived from
// the identifier and serves one method; a later one calls it with its arguments and
// working directory and ends with status 0 before anything is opened. At exit the name is
// released before the process ends: a process held by a thread in a call that never
// returns (a share that stopped answering) would otherwise keep it, and every new start
// would hand over to a program that no longer answers.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "shell/shell_impl.h"

namespace vm::shell {
namespace {

constexpr const char* kInterfaceXml =
    "<node><interface name='com.velmarin.SingleInstance'>"
    "<method name='Activate'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";
constexpr const char* kInterface = "com.velmarin.SingleInstance";
// A running instance answers at once from its main loop; past this it is taken for stuck.
constexpr int kHandOverTimeoutMs = 5000;
constexpr int kReleaseTimeoutMs = 2000;

std::string bus_name(const std::string& identifier) { return identifier + ".SingleInstance"; }
std::string object_path(const std::string& identifier) {
  std::string p = "/";
  for (char c : identifier) p += (c == '.' || c == '-') ? '/' : c;
  return p + "/SingleInstance";
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (g_strcmp0(method, "Activate") != 0 || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ass)"))) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "bad call");
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(params, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const gchar* a = nullptr;
  while (g_variant_iter_loop(iter, "&s", &a)) args.emplace_back(a);
  g_variant_iter_free(iter);
  std::string dir = cwd ? cwd : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (impl->second_instance) impl->second_instance(*impl->self, std::move(args), std::move(dir));
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

}  // namespace

Status start_single_instance(Shell::Impl& impl) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    // Without a session bus the program still runs, only without the hand-over.
    std::fprintf(stderr, "single instance: no session bus: %s\n", err ? err->message : "unknown");
    if (err) g_error_free(err);
    return {};
  }
  const std::string& id = impl.ctx.config.identifier;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  guint reg = g_dbus_connection_register_object(bus, object_path(id).c_str(), node->interfaces[0], &kVTable, &impl,
                                                nullptr, &err);
  g_dbus_node_info_unref(node);
  if (reg == 0) {
    std::string msg = err ? err->message : "unknown";
    if (err) g_error_free(err);
    return fail("register single-instance object: " + msg);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name(id).c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!reply) {
    std::string msg = err ? err->message : "unknown";
    if (err) g_error_free(err);
    return fail("request single-instance name: " + msg);
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result == 1 || result == 4) {  // primary owner, or already the owner
    impl.instance_bus = bus;
    impl.instance_name = bus_name(id);
    return {};
  }

  // Another process owns the name: hand over and end here.
  g_dbus_connection_unregister_object(bus, reg);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const std::string& a : impl.args) g_variant_builder_add(&b, "s", a.c_str());
  char* cwd = getcwd(nullptr, 0);
  GVariant* done = g_dbus_connection_call_sync(bus, bus_name(id).c_str(), object_path(id).c_str(), kInterface,
                                               "Activate", g_variant_new("(ass)", &b, cwd ? cwd : ""), nullptr,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandOverTimeoutMs, nullptr, &err);
  std::free(cwd);
  if (!done) {
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      const std::string& name = impl.ctx.config.product_name;
      std::fprintf(stderr,
                   "%s is already running but did not answer within %d seconds (it may be waiting for a network "
                   "share); this start ends\n",
                   name.c_str(), kHandOverTimeoutMs / 1000);
    } else {
      std::fprintf(stderr, "single instance: hand-over to the running instance failed: %s\n",
                   err ? err->message : "unknown");
    }
    if (err) g_error_free(err);
  } else {
    g_variant_unref(done);
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void stop_single_instance(Shell::Impl& impl) {
  GDBusConnection* bus = std::exchange(impl.instance_bus, nullptr);
  if (!bus) return;
  // The bus would also drop the name with the connection; released first, the name is
  // free even when closing takes longer.
  GVariant* released = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", impl.instance_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kReleaseTimeoutMs, nullptr, nullptr);
  if (released) g_variant_unref(released);
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace vm::shell
