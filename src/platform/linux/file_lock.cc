/*
 * Takes, awaits and removes flock locks on files whose text is for other processes to read, and
 * reads files with a check that they are this user's own. A lock belongs to the open descriptor,
 * not to the name, so a FileLock carries that descriptor and removal by name first compares device
 * and inode. Checks of type and owner run on the opened file, since the name may point elsewhere a
 * moment later. Lock attempts do not block; only wait_for_unlock repeats them, up to its deadline.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core/file_seam.h"
#include "core/fileio.h"

namespace velmor::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLockText = 1 << 16;

// O_NOFOLLOW makes a link at the last component fail with ELOOP, and O_NONBLOCK keeps a fifo
// without a writer from blocking the open. Without O_CREAT a missing file stays missing.
posix::Fd open_existing(const fs::path& path) {
  return posix::Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Why the opened file `st` describes could have been written by someone other than this user.
std::string foreign_reason(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by user " + std::to_string(st.st_uid);
  // Mode 0644 passes; 0664 has the group write bit and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
  // A second hard link gives "has 2 names"; a file unlinked since it was opened gives "has 0
  // names".
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " names";
  return {};
}

}  // namespace

// Uses lstat, so a link now at `path` is compared as itself and does not match the file it leads
// to. `fd` must still be open: that keeps its inode number from being reused.
void remove_if_same(const fs::path& path, int fd) {
  struct stat named {}, held {};
  if (::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    (void)::unlink(path.c_str());
}

// A missing file leaves `exists` false. In the other failures `exists` is true, `foreign` says why
// and `text` stays empty.
OwnFile read_own_file(const fs::path& path, std::size_t max_bytes) {
  OwnFile out;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    out.exists = true;
    out.foreign = error_chain(posix::os_error("lstat", path.native(), errno));
    return out;
  }
  out.exists = true;
  if (S_ISLNK(named.st_mode)) {
    out.foreign = "a link";
    return out;
  }
  posix::Fd fd = open_existing(path);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    out.foreign = error_chain(posix::os_error(fd ? "fstat" : "open", path.native(), errno));
    return out;
  }
  // Judges the descriptor that is read next, not the earlier lstat result, as the file may have
  // been replaced in between.
  out.foreign = foreign_reason(st);
  if (!out.foreign.empty()) return out;
  auto text = fileio::read_fd_bounded(fd.get(), max_bytes, path.native());
  if (!text) {
    out.foreign = error_chain(text.error());
    return out;
  }
  out.text = std::move(*text);
  return out;
}

Result<FileLock> FileLock::take(const fs::path& path, std::string_view text) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  // O_EXCL tells a file made here from one already there, which decides whether a failure below
  // may remove it.
  posix::Fd fd(file_seam::unless_refused("open", path.native(), [&] { return ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600); }));
  if (!fd && errno == EEXIST) {
    created = false;
    fd = posix::Fd(::open(path.c_str(), kFlags));
  }
  if (!fd) return posix::os_fail("open", path.native(), errno);
  auto taken = [&]() -> Result<> {
    if (const std::string why = not_own_lock_reason(fd.get()); !why.empty())
      return fail(path.string() + " is " + why + ", not a lock of this user's launcher");
    // Locked before the truncation, so a failed attempt leaves the holder's text intact.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
      return posix::os_fail("flock", path.native(), errno == EWOULDBLOCK ? EAGAIN : errno);
    // Without this a shorter text would keep the old tail: "99" written over "12345" would read
    // "99345".
    if (::ftruncate(fd.get(), 0) != 0) return posix::os_fail("ftruncate", path.native(), errno);
    if (auto w = posix::pwrite_all(fd.get(), text, 0, path.native()); !w) return std::unexpected(w.error());
    if (file_seam::unless_refused("fsync", path.native(), [&] { return ::fsync(fd.get()); }) != 0)
      return posix::os_fail("fsync", path.native(), errno);
    return {};
  }();
  if (!taken) {
    // A file this call made goes again (no space for its text, say): no empty lock stays behind.
    if (created) remove_if_same(path, fd.get());
    return std::unexpected(taken.error());
  }
  FileLock lock(std::move(fd));
  lock.created_ = created;
  return lock;
}

// Writes nothing, so the file's text survives; flock needs no write access to the descriptor.
Result<FileLock> FileLock::take_existing(const fs::path& path) {
  posix::Fd fd = open_existing(path);
  if (!fd) return posix::os_fail("open", path.native(), errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return posix::os_fail("flock", path.native(), errno == EWOULDBLOCK ? EAGAIN : errno);
  return FileLock(std::move(fd));
}

// An empty optional means there is no regular file to wait for. The text is read before the first
// try, so it is still returned if the holder removes the file on release.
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
  out.foreign = foreign_reason(st);
  auto text = fileio::read_fd_bounded(fd.get(), kMaxLockText);
  if (!text) return std::unexpected(text.error());
  out.text = std::move(*text);
  for (;;) {
    // A shared lock is refused only while someone holds an exclusive one, so several waiters do
    // not block each other. It is dropped at once: the caller learns of the release but does not
    // own the lock.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
      (void)::flock(fd.get(), LOCK_UN);
      return std::optional<LockRelease>(std::move(out));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return posix::os_fail("flock", path.native(), errno);
    // Checked after a try, so even a past deadline gets one attempt. With 120 ms left, tries fall
    // at about 0, 50, 100 and 150 ms, and the last one times out.
    if (std::chrono::steady_clock::now() >= deadline) return posix::os_fail("flock", path.native(), ETIMEDOUT);
    if (!out.waited && on_wait) on_wait(out.text);
    out.waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Opened without O_NONBLOCK on purpose: the open blocks until a writer appears, then the reads
// discard data until the last writer closes and read returns 0.
void hold_at_fifo(const fs::path& path) {
  posix::Fd fd;
  do {
    fd = posix::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

void remove_free_lock(const fs::path& path) {
  posix::Fd dir(::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir && path.has_filename()) remove_free_lock(dir.get(), path.filename().native());
}

// A lock held elsewhere makes this return at once, with the file kept. The unlink happens while
// the lock is held here.
void remove_free_lock(int dir, std::string_view name) {
  const std::string file(name);
  posix::Fd fd(::openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Still the same file under that name: a lock file made anew meanwhile is left alone.
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) == 0 && ::fstatat(dir, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    ::unlinkat(dir, file.c_str(), 0);
}

// An empty result means a regular file of the effective user; mode and link count, which
// foreign_reason also tests, play no part.
std::string not_own_lock_reason(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error_chain(posix::os_error("fstat", errno));
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by user " + std::to_string(st.st_uid);
  return {};
}

}  // namespace velmor::platform
