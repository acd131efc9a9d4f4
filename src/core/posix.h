// Small POSIX helpers shared by the code that works on file descriptors: an owning descriptor, the
// system's text for an errno value, and whole writes that survive short writes and EINTR.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace velmor::posix {

// The system's message for `err` (strerror).
std::string error_text(int err);
// fail() with the system's message for `err`.
inline std::unexpected<Error> os_fail(int err) { return fail(error_text(err)); }

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() noexcept = default;  // empty; not explicit, so a struct holding one can be `return {}`ed
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;
  // Closes now and reports a failed close, the last chance to hear of a write error.
  Result<> close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` (at `offset` for pwrite_all), retrying short writes and EINTR.
Result<> write_all(int fd, std::string_view bytes);
Result<> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset);

}  // namespace velmor::posix
