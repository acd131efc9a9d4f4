// Small POSIX helpers shared by the code that works on file descriptors: an owning descriptor, the
// system's text for an errno value, whole writes that survive short writes and EINTR, a wait for
// readable descriptors, and the descriptor flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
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

// Reads what `fd` has, up to `out.size()` bytes, retrying EINTR. Answers how many (0 at the end of
// the stream), nothing when a non-blocking descriptor has none yet (EAGAIN); fails with the
// system's message.
Result<std::optional<std::size_t>> read_some(int fd, std::span<char> out);

// Waits until one of `fds` (at most 32) can be read without blocking: it has bytes, its end, or an
// error that a read reports; or until `timeout` has passed (never without one). Answers which, bit
// i for fds[i]; 0 when the time passed. A negative descriptor is left out. An interrupted wait goes
// on for the time that is left.
Result<std::uint32_t> wait_readable(std::span<const int> fds,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// A second descriptor for what `fd` refers to, closed on exec.
Result<Fd> duplicate(int fd);

// Makes reads and writes of `fd` fail at once (EAGAIN) where they would block.
Result<> set_nonblocking(int fd);

}  // namespace velmor::posix
