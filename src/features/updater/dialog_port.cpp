/*
 * Turns a dialog that answers through a callback into an awaitable. The callback given to `show`
 * shares a Pending that holds the coroutine's completion handler and a work guard, and it posts
 * the answer to that handler's executor, whichever thread it comes from.
 */
#include "features/updater/dialog_port.h"

#include <atomic>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vm::updater {

boost::asio::awaitable<bool> ask(std::shared_ptr<DialogPort> port, DialogMessage message) {
  auto initiate = [port](auto handler, DialogMessage m) {
    using Handler = decltype(handler);
    struct Pending {
      // `work` is built from the member `handler`, which must therefore stay declared first.
      explicit Pending(Handler h)
          : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
      Handler handler;
      // Keeps the runtime from running out of work while the user thinks.
      boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
      std::atomic<bool> done{false};
    };
    // std::function needs a copyable target and the awaitable's handler can only be moved, hence
    // the shared_ptr.
    auto pending = std::make_shared<Pending>(std::move(handler));
    port->show(std::move(m), [pending](bool yes) {
      // A second answer is dropped, since the handler can complete only once.
      if (pending->done.exchange(true)) return;
      auto ex = pending->work.get_executor();
      boost::asio::post(ex, [pending, yes]() mutable {
        std::move(pending->handler)(yes);
        pending->work.reset();
      });
    });
  };
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      initiate, boost::asio::use_awaitable, std::move(message));
  co_return co_await std::move(op);
}

}  // namespace vm::updater
