// Handing work to the GTK main loop from any thread.
#pragma once

#include <glib.h>

#include <utility>

namespace vm::shell {

// Queues `fn` on the default main context; it runs once there and is destroyed after.
// Unlike g_main_context_invoke this never runs `fn` on the calling thread, even when
// that thread could take the context at the moment: GTK must only run on the main thread.
template <class F>
void post(F fn, int priority = G_PRIORITY_DEFAULT) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, priority);
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        (*static_cast<F*>(p))();
        return G_SOURCE_REMOVE;
      },
      new F(std::move(fn)), [](gpointer p) { delete static_cast<F*>(p); });
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

}  // namespace vm::shell
