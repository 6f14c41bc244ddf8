/*
 * Runs a function on the main thread and waits for its Status. On that thread it is called
 * directly, since posting and then waiting would block the loop.
 */
#include "shell/main_loop.h"

#include <future>

#include "shell/shell_impl.h"

namespace vm::shell {

Status Shell::Impl::on_main(std::function<Status()> f) {
  if (on_main_thread()) return f();
  if (!loop_alive) return fail("the event loop is gone");
  // Shared, because the posted closure can outlive a wait that was given up.
  auto promise = std::make_shared<std::promise<Status>>();
  std::future<Status> fut = promise->get_future();
  post([f = std::move(f), promise] { promise->set_value(f()); });
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (!loop_alive) return fail("the event loop is gone");
  return fut.get();
}

bool Shell::on_main_thread() const { return impl_->on_main_thread(); }

}  // namespace vm::shell
