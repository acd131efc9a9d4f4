#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/fileio.h"

namespace velmor::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLockText = 1 << 16;

posix::Fd open_existing(const fs::path& path) {
  return posix::Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

Result<FileLock> FileLock::take(const fs::path& path, std::string_view text) {
  posix::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return posix::os_fail("open", path.native(), errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return posix::os_fail("flock", path.native(), errno == EWOULDBLOCK ? EAGAIN : errno);
  if (::ftruncate(fd.get(), 0) != 0) return posix::os_fail("ftruncate", path.native(), errno);
  if (auto w = posix::pwrite_all(fd.get(), text, 0, path.native()); !w) return std::unexpected(w.error());
  if (::fsync(fd.get()) != 0) return posix::os_fail("fsync", path.native(), errno);
  return FileLock(std::move(fd));
}

Result<std::optional<LockRelease>> wait_for_unlock(const fs::path& path,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const std::function<void(const std::string&)>& on_wait) {
  posix::Fd fd = open_existing(path);
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<LockRelease>();
    return posix::os_fail("open", path.native(), errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return posix::os_fail("fstat", path.native(), errno);
  if (!S_ISREG(st.st_mode)) return std::optional<LockRelease>();
  LockRelease out;
  auto text = fileio::read_fd_bounded(fd.get(), kMaxLockText);
  if (!text) return std::unexpected(text.error());
  out.text = std::move(*text);
  for (;;) {
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
      (void)::flock(fd.get(), LOCK_UN);
      return std::optional<LockRelease>(std::move(out));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return posix::os_fail("flock", path.native(), errno);
    if (std::chrono::steady_clock::now() >= deadline) return posix::os_fail("flock", path.native(), ETIMEDOUT);
    if (!out.waited && on_wait) on_wait(out.text);
    out.waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void remove_free_lock(const fs::path& path) {
  posix::Fd fd = open_existing(path);
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Still the same file under that name: a lock file made anew meanwhile is left alone.
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino)
    ::unlink(path.c_str());
}

}  // namespace velmor::platform
