// Advisory whole-file locks (flock) that other processes can see and wait for. A lock belongs to
// the open file, not to a process: a child that inherits the descriptor holds it on after its
// parent has ended, and it is let go only when the last such descriptor closes (also by a kill).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/posix.h"

namespace velmor::platform {

class FileLock {
 public:
  FileLock() = default;
  // Creates or opens `path` (never through a link; 0600 when created), takes the lock without
  // waiting and writes `text` as the file's whole content. Fails with the system's message, EAGAIN's
  // when another open file holds the lock.
  static Result<FileLock> take(const std::filesystem::path& path, std::string_view text);
  // The held descriptor (close-on-exec), for a child that is to hold the lock on.
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  explicit FileLock(posix::Fd fd) : fd_(std::move(fd)) {}
  posix::Fd fd_;
};

// What a lock file says once nobody holds it.
struct LockRelease {
  std::string text;     // the file's content (at most 64 KiB), read before the wait
  bool waited = false;  // whether the lock was held when the wait began
};

// Waits until no process holds the lock of the file `path`, checking about every 50 ms and at most
// until `deadline`. Answers nullopt when there is no such file (or it is not a regular file), the
// file's content once the lock is free, and fails with ETIMEDOUT's message when it is still held at
// the deadline. `on_wait` runs once, before the first pause, with the file's content.
Result<std::optional<LockRelease>> wait_for_unlock(
    const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline,
    const std::function<void(const std::string&)>& on_wait = {});

// Deletes the lock file `path` when nobody holds its lock (taken for the moment of the delete).
void remove_free_lock(const std::filesystem::path& path);

}  // namespace velmor::platform
