// Helpers beside the async runtime: blocking work whose exceptions become errors, waiting for it
// on the blocking pool (from a task, or from a coroutine without holding a worker), and an
// asynchronous pause.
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
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.h"
#include "core/error_keys.h"
#include "core/runtime.h"

namespace velmor {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Runs `work` (which answers a Result) and answers its outcome; an exception it throws becomes
// "err.task|<the exception's text>" instead, so no exception leaves a piece of blocking work.
template <class F>
  requires is_result<std::invoke_result_t<F&>>::value
std::invoke_result_t<F&> catch_as_error(F& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(keyed(err::task, e.what()));
  } catch (...) {
    return fail(keyed(err::task, "unknown failure"));
  }
}

// Runs `work` (which answers a Result) on the runtime's blocking pool and waits for its outcome
// (through catch_as_error; work the stopping runtime drops answers "err.task" too). For code on the
// task pool, never on a worker.
template <class F>
  requires is_result<std::invoke_result_t<F&>>::value
std::invoke_result_t<F&> wait_blocking(Runtime& runtime, F work) {
  auto done = runtime.spawn_blocking([job = std::move(work)]() mutable { return catch_as_error(job); });
  auto get = [&done] { return done.get(); };
  return catch_as_error(get);
}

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
