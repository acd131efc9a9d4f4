// Helpers beside the async runtime for coroutines: waiting for blocking work on the blocking pool
// without holding a worker, and an asynchronous pause. Waiting for it from a task, and turning its
// exceptions into errors, is in core/blocking.h.
//
//   asio::awaitable<void> task(Runtime& rt) {
//     auto job = [token] { return request(token); };
//     Result<GameTokenOutcome> got = co_await on_blocking_pool(rt, std::move(job));
//     co_await pause(std::chrono::milliseconds(4000));
//   }
//
// A trap of this compiler (g++ 12): a lambda expression written inside a co_await expression has
// its captured copies destroyed twice. Name the lambda first, as above, and move it in.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/blocking.h"
#include "core/error.h"
#include "core/runtime.h"

namespace velmor {

// Runs `work` (which answers a Result) on the runtime's blocking pool and resumes the awaiting
// coroutine on its own executor with the outcome (through catch_as_error).
template <class F>
  requires is_result<std::invoke_result_t<F&>>::value
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(Runtime& runtime, F work) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [&runtime](auto handler, F job) {
    auto executor = asio::get_associated_executor(handler, runtime.io().get_executor());
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    runtime.spawn_blocking([waiting, executor, job = std::move(job)]() mutable {
      R result = catch_as_error(job);
      asio::post(executor, [waiting, result = std::move(result)]() mutable {
        (*waiting)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      initiate, asio::use_awaitable, std::move(work));
}

// Waits `duration` on a timer of the awaiting coroutine's executor.
inline asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmor
