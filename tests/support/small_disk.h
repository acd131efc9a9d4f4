// A full disk for real: a small file system (tmpfs) mounted in a mount namespace of the test
// process's own, so that it is seen by that test alone and goes with it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/posix.h"

namespace velmor::test {

// Whether the process has a mount namespace of its own now (it needs root); errno says why not.
inline bool own_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A tmpfs mounted at `dir` (which must exist) while it lives; `mounted()` false, with errno, when the
// mount failed.
class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path dir, const std::string& options = "size=256k")
      : dir_(std::move(dir)), mounted_(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {}
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_;
};

// Writes "<dir>/filler" until its file system has no room left; whether it stopped for that (ENOSPC).
inline bool fill(const std::filesystem::path& dir) {
  posix::Fd filler(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!filler) return false;
  const std::string block(4096, 'x');
  while (::write(filler.get(), block.data(), block.size()) > 0) {
  }
  return errno == ENOSPC;
}

}  // namespace velmor::test
