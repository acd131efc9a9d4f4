// Error values and results. No exception crosses a module boundary: a fallible function answers
// Result<T>, whose error is an Error with a message and an optional cause. A system call's error
// also says `where` it failed: the call and its path (core/posix.h).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace velmor {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  // For a failed system call: the call and its path, "open(/a/b)". Only the error stream shows it
  // (error_chain), in front of the message; the page sees the message alone.
  std::string where;
  // For a failed system call: its errno, by which code tells one failure from another (never by
  // the text); 0 for any other error.
  int code = 0;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}
};

template <class T = void>
using Result = std::expected<T, Error>;

// The usual way to fail: `return fail("err.busy");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// What reaches the page: the outermost message only.
inline const std::string& error_to_string(const Error& e) { return e.message; }

// The message with its causes, "outer: inner: innermost", each with its `where` in front
// ("err.save: rename(/a.tmp, /a): Is a directory"), for the error stream and for logs.
std::string error_chain(const Error& e);

}  // namespace velmor
