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
  // Creates or opens `path` (never through a link, without blocking; 0600 when created), takes the
  // lock without waiting and writes `text` as the file's whole content. Fails at once when `path`
  // is not a regular file of this user, else with the system's error, EAGAIN's when another open
  // file holds the lock. A file it made for this is removed again when it fails.
  static Result<FileLock> take(const std::filesystem::path& path, std::string_view text);
  // Takes the lock of the existing file `path` (never through a link) without waiting and without
  // writing it. Fails with ENOENT's message when there is no such file, EAGAIN's when another open
  // file holds the lock.
  static Result<FileLock> take_existing(const std::filesystem::path& path);
  // The held descriptor (close-on-exec), for a child that is to hold the lock on.
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Whether take() made the file (none stood at its path).
  bool created() const { return created_; }

 private:
  explicit FileLock(posix::Fd fd) : fd_(std::move(fd)) {}
  posix::Fd fd_;
  bool created_ = false;
};

// Deletes `path` while it names the open file `fd` (a lock file of this process's own); a file
// put there meanwhile stays.
void remove_if_same(const std::filesystem::path& path, int fd);

// What a lock file says once nobody holds it.
struct LockRelease {
  std::string text;     // the file's content (at most 64 KiB), read before the wait
  bool waited = false;  // whether the lock was held when the wait began
  // Why someone other than this user could have written the file ("" when nobody could:
  // own_file_problem).
  std::string foreign;
};

// A small file of this process's own records, read only when this user alone can have written
// what it says. `foreign` says why another could have: not a regular file (a link, say), owned by
// another user, writable by group or others, or with more than one name.
struct OwnFile {
  bool exists = false;
  std::string text;     // when exists and foreign is empty
  std::string foreign;  // "" for a file of this user alone
};
// Reads at most `max_bytes` of `path` (never through a link, without blocking). A file that cannot
// be read counts as foreign, saying why.
OwnFile read_own_file(const std::filesystem::path& path, std::size_t max_bytes);

// Waits until no process holds the lock of the file `path`, checking about every 50 ms and at most
// until `deadline`. Answers nullopt when there is no such file (or it is not a regular file), the
// file's content once the lock is free, and fails with ETIMEDOUT's message when it is still held at
// the deadline. `on_wait` runs once, before the first pause, with the file's content.
Result<std::optional<LockRelease>> wait_for_unlock(
    const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline,
    const std::function<void(const std::string&)>& on_wait = {});

// Blocks until a writer has opened the fifo `path` and closed it again (a test seam: the writer's
// open tells it that this process has come this far, its close lets the process go on). Returns
// at once when `path` cannot be opened.
void hold_at_fifo(const std::filesystem::path& path);

// Deletes the lock file `path` when nobody holds its lock (taken for the moment of the delete).
void remove_free_lock(const std::filesystem::path& path);
// The same for the lock file `name` of the held folder `dir` (never through a link).
void remove_free_lock(int dir, std::string_view name);

// Whether the open file `fd` is a regular file of this user; "" when it is, else why not ("not a
// regular file", "owned by user N").
std::string not_own_lock_reason(int fd);

}  // namespace velmor::platform
