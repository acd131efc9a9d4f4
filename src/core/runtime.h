// The async runtime, three pools:
//   - the workers run the io_context: timers, socket handlers and other short work that never blocks;
//   - the task pool runs the page's command tasks, which may block on network requests and on waits
//     for blocking work, so that a slow request never delays a timer, a socket or another command;
//   - the blocking pool runs the blocking pieces of work (hashing, inflating, downloads, waits on
//     processes) that tasks hand out and wait for.
// Tasks and blocking work have pools of their own, so a task waiting on blocking work never starves
// the pool that work needs.
#pragma once

#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>
#include <memory>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace velmor {

class Runtime {
 public:
  explicit Runtime(unsigned workers = default_workers(), unsigned blocking = 64, unsigned tasks = 32);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The workers' executor, for timers (asio::steady_timer) and sockets.
  asio::io_context& io() { return io_; }

  // Runs `f` on a worker; nobody waits for it.
  template <class F>
  void spawn(F&& f) {
    asio::post(io_, std::forward<F>(f));
  }

  // Runs `f` on the task pool; nobody waits for it.
  template <class F>
  void spawn_task(F&& f) {
    asio::post(tasks_, std::forward<F>(f));
  }

  // Runs `f` on the blocking pool and answers its result as a future.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto done = task->get_future();
    asio::post(blocking_, [task] { (*task)(); });
    return done;
  }

  // Stops the workers and waits for them; queued work that has not started is dropped.
  void stop();

  static unsigned default_workers();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  asio::thread_pool tasks_;
  std::vector<std::thread> threads_;
};

}  // namespace velmor
