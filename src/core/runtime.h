// The async runtime, three pools:
//   - the workers run the io_context: timers, socket handlers and other short work that never blocks;
//   - the task pool runs the page's command tasks, which may block on network requests and on waits
//     for blocking work, so that a slow request never delays a timer, a socket or another command;
//   - the blocking pool runs the blocking pieces of work (hashing, inflating, downloads, waits on
//     processes) that tasks hand out and wait for.
// Tasks and blocking work have pools of their own, so a task waiting on blocking work never starves
// the pool that work needs.
//
// The pools themselves (asio's) live in runtime.cc: this header only names asio::io_context, for
// the code that serves sockets and runs timers there and includes asio itself.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace asio {
class io_context;
}

namespace velmor {

class Runtime {
 public:
  explicit Runtime(unsigned workers = default_workers(), unsigned blocking = 64, unsigned tasks = 32);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The workers' executor, for timers (asio::steady_timer) and sockets.
  asio::io_context& io();

  // Runs `f` on a worker; nobody waits for it.
  template <class F>
  void spawn(F&& f) {
    post_worker(Work(std::forward<F>(f)));
  }

  // Runs `f` on the task pool; nobody waits for it.
  template <class F>
  void spawn_task(F&& f) {
    post_task(Work(std::forward<F>(f)));
  }

  // Runs `f` on the blocking pool and answers its result as a future.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<R()> task(std::forward<F>(f));
    auto done = task.get_future();
    post_blocking(Work(std::move(task)));
    return done;
  }

  // Stops the workers and waits for them; queued work that has not started is dropped.
  void stop();

  static unsigned default_workers();

 private:
  using Work = std::move_only_function<void()>;
  void post_worker(Work work);
  void post_task(Work work);
  void post_blocking(Work work);

  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace velmor
