// Blocking work on the runtime's blocking pool, for code on the task pool: its exceptions become
// errors, and the task waits for its outcome. Coroutines wait for it through core/async.h.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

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

}  // namespace velmor
