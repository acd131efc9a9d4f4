#include "platform/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "core/error_stream.h"
#include "core/fileio.h"
#include "core/posix.h"

namespace velmor::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUntrusted = ".untrusted";

bool ours(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// The write bits that `rule` does not allow on a folder of this user's with `st`.
mode_t loosened_bits(const struct stat& st, FolderRule rule) {
  if (rule == FolderRule::private_only) return st.st_mode & 077;
  mode_t bits = st.st_mode & S_IWOTH;
  // A group of the user's own (the primary group a folder of theirs gets) counts as theirs.
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()) bits |= S_IWGRP;
  return bits;
}

// Renames `name` in `folder` to the first "<name>.untrusted", "<name>.untrusted.2", ... not taken.
Result<std::string> set_aside_at(int folder, const std::string& name, const fs::path& shown) {
  for (int n = 1; n <= 1000; ++n) {
    std::string kept = name + std::string(kUntrusted);
    if (n > 1) kept += "." + std::to_string(n);
    if (::renameat2(folder, name.c_str(), folder, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST) return posix::os_fail("renameat2", (shown / name).native() + ", " + (shown / kept).native(), errno);
  }
  return posix::os_fail("renameat2", (shown / name).native(), EEXIST);
}

// Every entry of the open folder `fd` owned by neither this user nor root, set aside. The listing
// reads a descriptor of its own, so `fd` keeps its place.
Result<> set_aside_foreign(int fd, const fs::path& shown, std::vector<fs::path>& out) {
  posix::Fd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return posix::os_fail("openat", shown.native(), errno);
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return posix::os_fail("fdopendir", shown.native(), errno);
  (void)listing.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
  std::vector<std::string> foreign;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return posix::os_fail("fstatat", (shown / name).native(), errno);
    }
    if (!ours(st.st_uid)) foreign.push_back(name);
    errno = 0;
  }
  if (errno != 0) return posix::os_fail("readdir", shown.native(), errno);
  for (const std::string& name : foreign) {
    auto kept = set_aside_at(fd, name, shown);
    if (!kept) return fail("an entry of another user cannot be set aside", std::move(kept.error()));
    say("data folder: " + (shown / name).string() + " is another user's; set aside as " + *kept);
    out.push_back(shown / *kept);
  }
  return {};
}

// The open folder `fd` (named `shown`) checked as `rule` asks: another user's folder fails; one
// that lets others write is tightened back and cleared of their entries. Answers whether it was.
Result<bool> check_open_folder(int fd, const fs::path& shown, FolderRule rule, std::vector<fs::path>& set_aside) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return posix::os_fail("fstat", shown.native(), errno);
  if (!S_ISDIR(st.st_mode)) return fail(shown.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(shown.string() + " is owned by user " + std::to_string(st.st_uid));
  const mode_t loose = loosened_bits(st, rule);
  if (loose == 0) return false;
  const mode_t mode = st.st_mode & 07777 & ~loose;
  if (::fchmod(fd, mode) != 0) return posix::os_fail("fchmod", shown.native(), errno);
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  // A private folder that others could only read (as folders were made before) had nothing put
  // in it by them.
  const bool writable = (loose & (S_IWGRP | S_IWOTH)) != 0;
  say("data folder: " + shown.string() + (writable ? " let other users write it" : " let other users read it") +
      "; its mode is " + octal + " again");
  if (!writable) return false;
  if (auto cleared = set_aside_foreign(fd, shown, set_aside); !cleared) return std::unexpected(std::move(cleared.error()));
  return true;
}

// `dir` opened as a folder: its own link followed only when it is this user's or root's.
Result<posix::Fd> open_folder(const fs::path& dir) {
  struct stat named{};
  if (::lstat(dir.c_str(), &named) != 0) return posix::os_fail("lstat", dir.native(), errno);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!S_ISLNK(named.st_mode)) {
    flags |= O_NOFOLLOW;
  } else if (!ours(named.st_uid)) {
    return fail(dir.string() + " is a link of user " + std::to_string(named.st_uid));
  }
  posix::Fd fd(::open(dir.c_str(), flags));
  if (!fd && (errno == ELOOP || errno == ENOTDIR)) return fail(dir.string() + " is not a folder");
  if (!fd) return posix::os_fail("open", dir.native(), errno);
  return fd;
}

}  // namespace

fs::path DataFolder::through() const { return fs::path("/proc/self/fd") / std::to_string(folder.fd->get()); }

Result<DataFolder> hold_data_folder(const fs::path& dir, FolderRule rule) {
  if (rule == FolderRule::private_only) {
    if (dir.has_parent_path()) {
      if (auto made = fileio::create_folders(dir.parent_path()); !made) return std::unexpected(std::move(made.error()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return posix::os_fail("mkdir", dir.native(), errno);
  } else if (auto made = fileio::create_folders(dir); !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto fd = open_folder(dir);
  if (!fd) return std::unexpected(std::move(fd.error()));
  DataFolder out;
  auto top = check_open_folder(fd->get(), dir, rule, out.set_aside);
  if (!top) return std::unexpected(std::move(top.error()));
  out.tightened = *top;
  // Its own folders: a missing one is made later by its first write; a link or a file there is the
  // player's own (another user's was set aside above) and is left as it is.
  for (const char* name : {"data", "cache"}) {
    posix::Fd sub(::openat(fd->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      return posix::os_fail("openat", (dir / name).native(), errno);
    }
    struct stat st{};
    if (::fstat(sub.get(), &st) != 0) return posix::os_fail("fstat", (dir / name).native(), errno);
    if (st.st_uid != ::geteuid() && ours(st.st_uid)) continue;  // root's: not ours to change
    if (st.st_uid != ::geteuid()) {
      // Left from a time when others could write the folder: theirs, so it goes out of the way.
      auto kept = set_aside_at(fd->get(), name, dir);
      if (!kept) return fail("an entry of another user cannot be set aside", std::move(kept.error()));
      say("data folder: " + (dir / name).string() + " is another user's; set aside as " + *kept);
      out.set_aside.push_back(dir / *kept);
      out.tightened = true;
      continue;
    }
    auto checked = check_open_folder(sub.get(), dir / name, rule, out.set_aside);
    if (!checked) return std::unexpected(std::move(checked.error()));
    out.tightened = out.tightened || *checked;
  }
  out.folder = xdg::HeldFolder{dir, std::make_shared<const posix::Fd>(std::move(*fd))};
  return out;
}

}  // namespace velmor::platform
