/*
 * Spreads work over three sets of threads, so that blocking calls do not hold up the io_context's
 * workers. They start in the constructor and run until stop, which joins them and therefore has to
 * be called from outside them.
 */
#include "core/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace velmor {

struct Runtime::Pools {
  Pools(unsigned blocking_threads, unsigned task_threads)
      : work(asio::make_work_guard(io)), blocking(blocking_threads), tasks(task_threads) {}

  asio::io_context io;
  // Keeps io.run() from returning while no work is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool blocking;
  asio::thread_pool tasks;
  std::vector<std::thread> threads;
};

// hardware_concurrency may answer 0 when the count is unknown, which gives 2 here.
unsigned Runtime::default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned workers, unsigned blocking, unsigned tasks)
    : pools_(std::make_unique<Pools>(std::max(1u, blocking), std::max(1u, tasks))) {
  pools_->threads.reserve(std::max(1u, workers));
  for (unsigned i = 0; i < std::max(1u, workers); ++i)
    pools_->threads.emplace_back([this] { pools_->io.run(); });
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::io() { return pools_->io; }

void Runtime::post_worker(Work work) { asio::post(pools_->io, std::move(work)); }
void Runtime::post_task(Work work) { asio::post(pools_->tasks, std::move(work)); }
void Runtime::post_blocking(Work work) { asio::post(pools_->blocking, std::move(work)); }

void Runtime::stop() {
  pools_->work.reset();
  // Handlers still queued are not waited for; those already running finish before the joins
  // return. The destructor may repeat the whole sequence, finding `threads` empty.
  pools_->io.stop();
  for (auto& t : pools_->threads) {
    if (t.joinable()) t.join();
  }
  pools_->threads.clear();
  pools_->tasks.stop();
  pools_->tasks.join();
  pools_->blocking.stop();
  pools_->blocking.join();
}

}  // namespace velmor
