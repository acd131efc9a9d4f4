// Small POSIX helpers shared by the code that works on file descriptors: an owning descriptor, the
// errors of system calls, whole writes that survive short writes and EINTR, a wait for readable
// descriptors, and the descriptor flags.
//
// A failed system call is an Error whose message is the system's text (what a page answer may
// quote) and whose `where` names the call and its path, "open(/a/b)", or the call alone where no
// path is known (a pipe, a poll); error_chain writes the two as "open(/a/b): Permission denied".
// The functions on a descriptor take the path it was opened from, for that line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.h"

namespace velmor::posix {

// The system's message for `err` (strerror).
std::string error_text(int err);
// A folder held open as `fd` for the process's life and reached as "/proc/self/fd/<fd>/...": the
// errors made from now on name it `shown` instead, so that a line on the error stream names the
// folder the player knows. forget_held_folder ends that once the descriptor is closed.
void name_held_folder(int fd, std::string_view shown);
void forget_held_folder(int fd);
// `path` with each held folder's "/proc/self/fd/<fd>" written as the folder's own name: how a path
// reached through a hold is named to the player, or kept in a file for a later process, which
// cannot reach our descriptor.
std::string shown_path(std::string_view path);
// Whether `path` is "/proc/self/fd/<N>" itself: the link to a descriptor of this process, which
// no other user can make lead elsewhere (a folder held that way is opened through it).
bool names_own_descriptor(std::string_view path);
// The error of `call` on `path` (none when empty) that failed with `err` (its `code`).
Error os_error(std::string_view call, std::string_view path, int err);
inline Error os_error(std::string_view call, int err) { return os_error(call, {}, err); }
// fail() with os_error.
inline std::unexpected<Error> os_fail(std::string_view call, std::string_view path, int err) {
  return std::unexpected<Error>(os_error(call, path, err));
}
inline std::unexpected<Error> os_fail(std::string_view call, int err) { return os_fail(call, {}, err); }
// The same for a call whose error came as a std::error_code (std::filesystem, Asio): its system
// text, or the library's own text for an error of the library's own kind.
Error os_error(std::string_view call, std::string_view path, const std::error_code& ec);
inline std::unexpected<Error> os_fail(std::string_view call, std::string_view path,
                                      const std::error_code& ec) {
  return std::unexpected<Error>(os_error(call, path, ec));
}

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
  // Closes now and reports a failed close, the last chance to hear of a write error (naming
  // `path`, the file it was opened from, when given).
  Result<> close(std::string_view path = {});

 private:
  int fd_ = -1;
};

// Writes all of `bytes` (at `offset` for pwrite_all), retrying short writes and EINTR. `path`, where
// known, is what `fd` was opened from; it names the file in the error.
Result<> write_all(int fd, std::string_view bytes, std::string_view path = {});
Result<> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset, std::string_view path = {});

// Reads what `fd` has, up to `out.size()` bytes, retrying EINTR. Answers how many (0 at the end of
// the stream), nothing when a non-blocking descriptor has none yet (EAGAIN); fails with the
// system's message (naming `path` when given).
Result<std::optional<std::size_t>> read_some(int fd, std::span<char> out, std::string_view path = {});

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
