// Blocking work on the runtime's blocking pool: its exceptions become errors. Coroutines wait for
// it through core/async.h.
#pragma once

#include <exception>
#include <type_traits>

#include "core/error.h"
#include "core/error_keys.h"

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

}  // namespace velmor
