/*
 * Reads, writes, replaces, removes and lists files through system calls, and turns their failures
 * into Errors that say the call and the path. Atomic writers fill a temporary file beside the
 * target, sync it and rename it into place, so a reader meets the old contents or the new, never a
 * mixture. To edit a file others may write too, a caller takes read_snapshot, stages new bytes
 * with stage_file and hands both to replace_if_unchanged. ENOENT and ENOTDIR often count as
 * "nothing there", an answer and not a failure.
 */
#include "core/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "core/encoding.h"
#include "core/file_seam.h"
#include "core/posix.h"
#include "core/text.h"

namespace velmor::fileio {
namespace {

using posix::Fd;
using posix::os_fail;

// The system calls that touch a path, each asking the test seam first (core/file_seam.h); in a
// product build they are the system's own. `shown` is the path a descriptor was opened from.
int sys_open(const char* path, int flags, mode_t mode = 0) {
  // A refusal has set errno by the time -1 is returned, so callers handle it exactly as they
  // handle the system's own failure.
  return file_seam::refused("open", path) ? -1 : ::open(path, flags, mode);
}
int sys_openat(int folder, std::string_view shown, const char* name, int flags, mode_t mode = 0) {
  return file_seam::refused("openat", shown, name) ? -1 : ::openat(folder, name, flags, mode);
}
int sys_stat(const char* path, struct stat* st) { return file_seam::refused("stat", path) ? -1 : ::stat(path, st); }
int sys_lstat(const char* path, struct stat* st) { return file_seam::refused("lstat", path) ? -1 : ::lstat(path, st); }
int sys_fstat(int fd, std::string_view shown, struct stat* st) {
  return file_seam::refused("fstat", shown) ? -1 : ::fstat(fd, st);
}
int sys_rename(const char* from, const char* to) {
  return file_seam::refused("rename", from) ? -1 : ::rename(from, to);
}
int sys_renameat2(const char* from, const char* to, unsigned flags) {
  return file_seam::refused("renameat2", from) ? -1 : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int sys_renameat(int folder, std::string_view shown, const char* from, const char* to) {
  return file_seam::refused("renameat", shown, from) ? -1 : ::renameat(folder, from, folder, to);
}
ssize_t sys_read(int fd, std::string_view shown, void* buf, std::size_t n) {
  return file_seam::refused("read", shown) ? -1 : ::read(fd, buf, n);
}
ssize_t sys_pread(int fd, std::string_view shown, void* buf, std::size_t n, off_t at) {
  return file_seam::refused("pread", shown) ? -1 : ::pread(fd, buf, n, at);
}
ssize_t sys_readlink(const char* path, char* buf, std::size_t n) {
  return file_seam::refused("readlink", path) ? -1 : ::readlink(path, buf, n);
}
int sys_fstatat(int folder, std::string_view shown, const char* name, struct stat* st, int flags) {
  return file_seam::refused("fstatat", shown, name) ? -1 : ::fstatat(folder, name, st, flags);
}
int sys_unlink(const char* path) { return file_seam::refused("unlink", path) ? -1 : ::unlink(path); }
int sys_rmdir(const char* path) { return file_seam::refused("rmdir", path) ? -1 : ::rmdir(path); }
// The umask narrows 0777 to what the user gives new folders.
int sys_mkdir(const char* path) { return file_seam::refused("mkdir", path) ? -1 : ::mkdir(path, 0777); }
int sys_fsync(int fd, std::string_view shown) { return file_seam::refused("fsync", shown) ? -1 : ::fsync(fd); }
int sys_fchmod(int fd, std::string_view shown, mode_t mode) {
  return file_seam::refused("fchmod", shown) ? -1 : ::fchmod(fd, mode);
}
int sys_lseek_end(int fd, std::string_view shown) {
  // Only success or failure is passed on, because a file offset can be larger than an int holds.
  return file_seam::refused("lseek", shown) ? -1 : static_cast<int>(::lseek(fd, 0, SEEK_END) < 0 ? -1 : 0);
}

// "<call>(<path>): <system text>".
std::unexpected<Error> sys_fail(std::string_view call, const std::filesystem::path& path, int err) {
  return posix::os_fail(call, path.native(), err);
}
// The same for two paths: "rename(<from>, <to>): <system text>".
std::unexpected<Error> sys_fail(std::string_view call, const std::filesystem::path& from,
                                const std::filesystem::path& to, int err) {
  return posix::os_fail(call, from.native() + ", " + to.native(), err);
}
// What stands at `path` is no regular file, found by the open of it.
Error not_regular(const std::filesystem::path& path) {
  // No system call failed here, so `code` stays 0 and is_missing() does not take this for an
  // absent file.
  Error error("not a regular file");
  error.where = "open(" + path.native() + ")";
  return error;
}

constexpr std::size_t kNameMax = 255;  // bytes in one file name, on every filesystem we write to
constexpr std::string_view kTempInfix = ".tmp.";

// is_temp_sibling_name() expects exactly this many digits, so a change here stops it from
// recognising temporary files that were left under the old length.
constexpr std::size_t kTempHexDigits = 12;  // 6 random bytes

// An errno value that says nothing is at the path (or a folder on the way is missing or a file).
bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// "<name>.tmp.<hex>" beside `target`, with <name> cut (never inside a UTF-8 sequence) so that the
// whole stays a legal file name when the target's own name is already near the limit.
std::filesystem::path temp_sibling_with(const std::filesystem::path& target, const std::string& hex) {
  std::string name = target.filename().native();
  // 255 - 5 - 12 leaves 238 bytes for the target's own name.
  const std::size_t room = kNameMax - kTempInfix.size() - hex.size();
  if (name.size() > room) {
    // name[cut] is the first byte dropped. If a three-byte character starts at 237, byte 238 is a
    // continuation byte, so the cut moves back to 237 and drops the whole character.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return target.parent_path() / (name + std::string(kTempInfix) + hex);
}

// Lexical components: "/" for the root, then every name; "." and empty ones are dropped.
std::vector<std::string> lexical_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::string_view text = path.native();
  if (text.starts_with('/')) out.emplace_back("/");
  // "/a//./b" gives "/", "a", "b". A ".." is kept as a component, for the caller to judge.
  for (auto part : velmor::text::split(text, '/'))
    if (!part.empty() && part != ".") out.emplace_back(part);
  return out;
}

}  // namespace

Result<std::string> read_fd_bounded(int fd, std::size_t max_bytes, std::string_view path,
                                    std::size_t size_hint) {
  std::string out;
  // Room for the whole file at once when its size is known: one copy of each block, no regrowth.
  if (size_hint > 0) out.reserve(std::min(size_hint, max_bytes) + kSpareBytes);
  char buf[65536];
  for (;;) {
    ssize_t n = sys_read(fd, path, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it brought anything; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return os_fail("read", path, errno);
    }
    if (n == 0) return out;
    // out.size() never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a block of 3 fails, while a block of 2 fits and the next read may still find the
    // end.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return os_fail("read", path, EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::optional<OpenFile>> open_regular_if_exists(const std::filesystem::path& path) {
  struct stat st{};
  // Looking before opening keeps devices and FIFOs from being opened at all in the usual case,
  // since the open alone can have effects on them.
  if (sys_stat(path.c_str(), &st) != 0) {
    if (missing(errno)) return std::optional<OpenFile>();
    return sys_fail("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) return sys_fail("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  // O_NONBLOCK: a FIFO swapped in after the check would otherwise wait for a writer, for ever.
  Fd fd(sys_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // The file may have gone between the stat and the open; that is the same answer as if it had
    // never been there.
    if (missing(errno)) return std::optional<OpenFile>();
    return sys_fail("open", path, errno);
  }
  // The name may lead to another file by now, so type and size are taken again from the
  // descriptor, the one thing the caller will read.
  if (sys_fstat(fd.get(), path.native(), &st) != 0) return sys_fail("fstat", path, errno);
  if (S_ISDIR(st.st_mode)) return sys_fail("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  return std::optional<OpenFile>(OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)});
}

Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& path,
                                                               std::size_t max_bytes) {
  auto opened = open_regular_if_exists(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<std::string>();
  // Refuses a large file before any of it is read. The limit goes to read_fd_bounded as well,
  // because the file can grow after its size was taken.
  if ((*opened)->size > max_bytes) return sys_fail("read", path, EFBIG);
  auto bytes = read_fd_bounded((*opened)->fd.get(), max_bytes, path.native(), (*opened)->size);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file_if_exists(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Here an absent file is a failure, unlike in read_regular_file_if_exists, and it is reported as
  // the ENOENT an open would give.
  if (!*bytes) return sys_fail("open", path, ENOENT);
  return std::move(**bytes);
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& file, std::string_view suffix) {
  // For "a.cfg" and the suffix ".bad" the names tried are "a.cfg.bad", "a.cfg.bad.2",
  // "a.cfg.bad.3" and so on, up to ".10000".
  for (int n = 1; n <= 10000; ++n) {
    std::filesystem::path kept = file;
    kept += std::string(suffix);
    if (n > 1) kept += "." + std::to_string(n);
    // The rename itself refuses a taken name, so a copy that appears meanwhile is not replaced.
    if (sys_renameat2(file.c_str(), kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return sys_fail("renameat2", file, kept, errno);
    // A filesystem without that kind of rename: look first.
    struct stat st{};
    // lstat, so that a link whose target is gone still counts as a taken name.
    if (::lstat(kept.c_str(), &st) == 0) continue;
    if (sys_rename(file.c_str(), kept.c_str()) == 0) return kept;
    return sys_fail("rename", file, kept, errno);
  }
  return sys_fail("rename", file, file.native() + std::string(suffix) + ".*", EEXIST);
}

Result<> create_folders(const std::filesystem::path& dir) {
  struct stat st{};
  // Something that is there but is no folder fails as ENOTDIR; an existing folder ends the
  // recursion.
  if (sys_stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Result<>() : sys_fail("mkdir", dir, ENOTDIR);
  if (!missing(errno)) return sys_fail("stat", dir, errno);
  // Parents are made first: for "/a/b/c" with only "/a" present, the call for "/a/b" makes that
  // folder before "c" is made. The root is its own parent and a bare name has an empty one, so
  // both end the climb.
  if (const std::filesystem::path parent = dir.parent_path(); !parent.empty() && parent != dir)
    if (auto made = create_folders(parent); !made) return made;
  // Another maker may have been first; what it made must be a folder too.
  if (sys_mkdir(dir.c_str()) != 0 && (errno != EEXIST || sys_stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return sys_fail("mkdir", dir, errno == 0 ? ENOTDIR : errno);
  return {};
}

// On success the temporary file belongs to the caller, who must rename it into place or remove it.
// On failure after the open it is removed here.
Result<std::filesystem::path> stage_file(const std::filesystem::path& target, std::string_view bytes,
                                         mode_t mode) {
  std::filesystem::path parent = target.parent_path();
  if (!parent.empty())
    if (auto made = create_folders(parent); !made) return std::unexpected(std::move(made.error()));

  auto made = temp_sibling(target);
  if (!made) return std::unexpected(made.error());
  std::filesystem::path temp = std::move(*made);

  // O_EXCL: a name that is taken after all (another writer's) is never written through.
  Fd fd(sys_open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return sys_fail("open", temp, errno);
  // The Error is built before this runs, so the unlink cannot overwrite the errno it reports.
  auto give_up = [&](Error error) {
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  // The umask may have narrowed the mode; the caller's mode is what the file must have.
  if (sys_fchmod(fd.get(), temp.native(), mode) != 0) return give_up(posix::os_error("fchmod", temp.native(), errno));
  if (auto w = posix::write_all(fd.get(), bytes, temp.native()); !w) return give_up(std::move(w.error()));
  // The bytes must be on disk before anyone renames the file. Otherwise a crash could keep the
  // rename and lose the data, leaving an empty or partial file under the target's name.
  if (sys_fsync(fd.get(), temp.native()) != 0) return give_up(posix::os_error("fsync", temp.native(), errno));
  // Closing is checked too, since some filesystems, NFS among them, report a failed write only
  // then.
  if (auto c = fd.close(temp.native()); !c) return give_up(std::move(c.error()));
  return temp;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               mode_t mode) {
  auto staged = stage_file(target, bytes, mode);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // Both names are in one folder, hence normally on one filesystem, where rename replaces the
  // target in a single step.
  if (sys_rename(staged->c_str(), target.c_str()) != 0) {
    // Saved first, because the unlink may change errno.
    const int error = errno;
    ::unlink(staged->c_str());
    return sys_fail("rename", *staged, target, error);
  }
  // Make the rename itself durable; a failure here no longer affects the result.
  const std::filesystem::path parent = target.parent_path();
  // A bare file name has an empty parent path, which stands for the working directory.
  sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
  return {};
}

Result<std::string> read_file_at(int folder, std::string_view name, const std::filesystem::path& shown) {
  const std::filesystem::path path = shown / name;
  // The name is looked up in the open folder, so the folder may be renamed meanwhile without
  // effect; `shown` serves only the messages and the test seam. O_NOFOLLOW makes the open fail if
  // the name is a link, and O_NONBLOCK keeps a FIFO from holding it until the type check below.
  Fd fd(sys_openat(folder, shown.native(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return sys_fail("openat", path, errno);
  struct stat st{};
  if (sys_fstat(fd.get(), path.native(), &st) != 0) return sys_fail("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  // The size is only a hint for reserving memory; the limit is what bounds the read.
  return read_fd_bounded(fd.get(), kMaxDataFileBytes, path.native(), static_cast<std::size_t>(st.st_size));
}

// The same steps as stage_file and write_file_atomic, but relative to an open folder: both names
// are resolved in `folder`, whatever its path leads to by now. The folder must exist already, as
// none is created here.
Result<> write_file_atomic_at(int folder, std::string_view name, std::string_view bytes, mode_t mode,
                              const std::filesystem::path& shown) {
  auto hex = encoding::random_bytes(kTempHexDigits / 2);
  if (!hex) return std::unexpected(hex.error());
  // A bare name has no parent path, so the result is a bare name too, fit for openat and renameat.
  const std::string temp = temp_sibling_with(std::string(name), encoding::hex_lower(*hex)).native();
  const std::filesystem::path temp_path = shown / temp, path = shown / name;
  Fd fd(sys_openat(folder, shown.native(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return sys_fail("openat", temp_path, errno);
  auto give_up = [&](Error error) {
    ::unlinkat(folder, temp.c_str(), 0);
    return fail(std::move(error));
  };
  if (sys_fchmod(fd.get(), temp_path.native(), mode) != 0) return give_up(posix::os_error("fchmod", temp_path.native(), errno));
  if (auto w = posix::write_all(fd.get(), bytes, temp_path.native()); !w) return give_up(std::move(w.error()));
  if (sys_fsync(fd.get(), temp_path.native()) != 0) return give_up(posix::os_error("fsync", temp_path.native(), errno));
  if (auto c = fd.close(temp_path.native()); !c) return give_up(std::move(c.error()));
  // Replaces an existing entry of that name; a link there is itself replaced, not followed.
  if (sys_renameat(folder, shown.native(), temp.c_str(), std::string(name).c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return sys_fail("renameat", temp_path, path, error);
  }
  (void)::fsync(folder);
  return {};
}

Result<std::filesystem::path> temp_sibling(const std::filesystem::path& target) {
  auto suffix = encoding::random_bytes(kTempHexDigits / 2);
  if (!suffix) return std::unexpected(suffix.error());
  return temp_sibling_with(target, encoding::hex_lower(*suffix));
}

bool is_temp_sibling_name(std::string_view name) {
  // Keeps both positions below from going under zero. The shortest name accepted has 5 + 12 = 17
  // bytes, such as ".tmp.0123456789ab".
  if (name.size() < kTempInfix.size() + kTempHexDigits) return false;
  const std::string_view hex = name.substr(name.size() - kTempHexDigits);
  // "data.pak.tmp.0123456789ab" passes. Upper-case digits do not, since the names made here come
  // from hex_lower.
  if (name.substr(name.size() - kTempHexDigits - kTempInfix.size(), kTempInfix.size()) != kTempInfix) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void sync_dir(const std::filesystem::path& dir) {
  // Best effort: a folder that cannot be opened or synced is passed over in silence, because
  // callers have finished their rename by then.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

namespace {

FileVersion version_from(const struct stat& st) {
  return FileVersion{.device = static_cast<std::uint64_t>(st.st_dev),
                     .inode = static_cast<std::uint64_t>(st.st_ino),
                     .size = static_cast<std::uint64_t>(st.st_size),
                     .modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     .modified_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                     .permissions = static_cast<mode_t>(st.st_mode & 07777),
                     .regular = S_ISREG(st.st_mode)};
}

}  // namespace

// Device and inode tell a replaced file from the old one; size and modification time tell one
// written in place. Permissions and type are left out, so a chmod alone does not count as a
// change.
bool FileVersion::same_as(const FileVersion& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified_sec == other.modified_sec && modified_nsec == other.modified_nsec;
}

Result<std::optional<FileVersion>> version_of(const std::filesystem::path& path) {
  struct stat st{};
  // stat follows links, so the version is that of the file a link leads to, not of the link.
  if (sys_stat(path.c_str(), &st) == 0) return std::optional(version_from(st));
  if (missing(errno)) return std::optional<FileVersion>();
  return sys_fail("stat", path, errno);
}

// Takes the version, then the bytes, then the version again. Equal versions on both sides show
// that the bytes belong to that version; anything else starts a new attempt, three in all.
Result<Snapshot> read_snapshot(const std::filesystem::path& path, std::size_t max_bytes) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Snapshot s;
    // O_PATH needs no read permission and holds on to the inode. While the snapshot keeps it open,
    // the system cannot give the same inode number to a new file, which could then pass for the
    // old one in same_as().
    s.held = Fd(sys_open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st{};
    if (s.held && sys_fstat(s.held.get(), path.native(), &st) == 0) s.version = version_from(st);
    else if (!missing(errno)) return sys_fail(s.held ? "fstat" : "open", path, errno);
    auto bytes = read_regular_file_if_exists(path, max_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    s.bytes = std::move(*bytes);
    auto after = version_of(path);
    if (!after) return std::unexpected(std::move(after.error()));
    // Absent before, during and after the read: a consistent answer as well, with neither version
    // nor bytes.
    if (!s.version && !*after && !s.bytes) return s;
    if (s.version && *after && s.bytes && s.version->same_as(**after)) return s;
  }
  return fail("the file kept changing while it was read");
}

// An empty `was` says the target must not exist. The answer is true when the staged file took its
// place and false when the target had changed. On either answer, and on failure, the staged name
// is given up, so a caller who wants to try again must stage anew.
Result<bool> replace_if_unchanged(const std::filesystem::path& staged, const std::filesystem::path& target,
                                  const std::optional<FileVersion>& was) {
  auto give_up = [&](std::string_view call, int error) {
    ::unlink(staged.c_str());
    return sys_fail(call, staged, target, error);
  };
  auto changed = [&] {
    ::unlink(staged.c_str());
    return false;
  };
  auto placed = [&] {
    const std::filesystem::path parent = target.parent_path();
    sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
    return true;
  };
  // An exchange keeps the old target, under the staged name, where it can be examined after the
  // swap. A check before a plain rename would leave a gap in which another writer's file could be
  // lost.
  const unsigned how = was ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (sys_renameat2(staged.c_str(), target.c_str(), how) == 0) {
    if (!was) return placed();
    struct stat taken{};
    // The staged name now holds whatever stood at the target at the moment of the swap. Only if
    // that is the version the caller knew may it be deleted. lstat makes a link at the target
    // count as changed.
    if (::lstat(staged.c_str(), &taken) == 0 && version_from(taken).same_as(*was)) {
      ::unlink(staged.c_str());
      return placed();
    }
    ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
    // The second exchange has put the other writer's file back, so what changed() removes under
    // the staged name is our own.
    return changed();
  }
  // EEXIST: a target has appeared where none was expected. ENOENT with a known version: the target
  // has been removed since.
  if (errno == EEXIST || (errno == ENOENT && was)) return changed();
  if (errno != EINVAL && errno != ENOSYS) return give_up("renameat2", errno);
  // A filesystem without those kinds of rename: look, then rename.
  auto now = version_of(target);
  if (!now) {
    ::unlink(staged.c_str());
    return std::unexpected(std::move(now.error()));
  }
  // Presence must agree first, and then the versions; a file that appeared or vanished is a change
  // like any other.
  if (now->has_value() != was.has_value() || (*now && !(*now)->same_as(*was))) return changed();
  if (sys_rename(staged.c_str(), target.c_str()) != 0) return give_up("rename", errno);
  return placed();
}

// Walks the path one name at a time and replaces each link by its target. For "/a/l/f" with l
// leading to "b", `reached` grows to "/a", the link puts "b" in front of "f", and the result is
// "/a/b/f". With Links::own, only links of the effective user or of root are followed.
Result<std::filesystem::path> resolve_links(const std::filesystem::path& path, Links owners) {
  std::filesystem::path from = path;
  if (from.is_relative()) {
    std::error_code ec;
    from = std::filesystem::current_path(ec) / path;
    if (ec) return posix::os_fail("getcwd", {}, ec);
  }
  // The names still to walk, the next one last. Each is looked up by name in the folder reached so
  // far, never through a descriptor's name: an open file that has been replaced since is named
  // "... (deleted)" there, and a writer that trusted that name would write beside the real file.
  std::vector<std::string> pending;
  auto walk_next = [&pending](std::string_view names) {
    const auto parts = velmor::text::split(names, '/');
    // Pushed in reverse, so that the first name of a link's target is the next one popped, ahead
    // of those already waiting.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
      if (!it->empty() && *it != ".") pending.emplace_back(*it);
  };
  walk_next(from.native());
  std::string reached = "/";  // holds no link
  int links = 0;
  std::vector<char> target(PATH_MAX);
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    // Handled only when its turn comes, after the links before it: with l leading to "/x/y",
    // "/l/.." is "/x" and not "/". At the root it stays at the root.
    if (name == "..") {
      // `reached` holds no link, so its lexical parent is the folder ".." leads to.
      reached = std::filesystem::path(reached).parent_path().native();
      continue;
    }
    std::string next = reached == "/" ? "/" + name : reached + "/" + name;
    const ssize_t n = sys_readlink(next.c_str(), target.data(), target.size());
    if (n >= 0) {
      // readlink cuts a long target without saying so, so a full buffer may hold only part of it.
      if (static_cast<std::size_t>(n) == target.size()) return os_fail("readlink", next, ENAMETOOLONG);
      if (owners == Links::own) {
        struct stat st{};
        if (sys_lstat(next.c_str(), &st) != 0) return os_fail("lstat", next, errno);
        // A link swapped in after the read is another user's too, and found here.
        if (!S_ISLNK(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
          Error error("a link of another user is not followed for writing");
          error.where = "lstat(" + next + ")";
          return std::unexpected(std::move(error));
        }
      }
      // As many as the system follows in one lookup.
      if (++links > 40) return os_fail("readlink", next, ELOOP);
      const std::string_view to(target.data(), static_cast<std::size_t>(n));
      // A relative target is taken from the link's own folder, which is `reached`.
      if (to.starts_with('/')) reached = "/";
      walk_next(to);
      continue;
    }
    if (errno == EINVAL) {  // no link
      reached = std::move(next);
      continue;
    }
    if (errno == ENOENT) {
      // Nothing there, so no link further on: the rest is where creating the file would put it.
      std::filesystem::path out = next;
      // The next name is the last in the vector, so the rest is appended from the back.
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) out /= *it;
      return out;
    }
    return os_fail("readlink", next, errno);
  }
  return std::filesystem::path(reached);
}

// Resolves the links again and then compares device and inode with the open descriptor. The name
// is returned only if it still leads to the very file that was opened, so a writer does not
// replace some other one.
Result<std::filesystem::path> name_of_open_file(const std::filesystem::path& opened_as, int fd) {
  auto name = resolve_links(opened_as);
  if (!name) return std::unexpected(std::move(name.error()));
  struct stat by_name{};
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return os_fail("fstat", opened_as.native(), errno);
  if (::stat(name->c_str(), &by_name) != 0 || by_name.st_dev != opened.st_dev || by_name.st_ino != opened.st_ino)
    return fail("the file was replaced after it was opened");
  return name;
}

// access() asks for the real user, not the effective one, and nothing is written. A path that does
// not exist answers false as well.
bool writable(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

// Tries a real write instead of reading permission bits, so that a read-only mount or an access
// list shows too. An unnamed file is tried first, and a named probe only where the filesystem
// cannot make one.
bool can_create_in(const std::filesystem::path& dir) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  // A full disk or a spent quota passes: the folder is the player's to write once there is room,
  // and each write meanwhile fails with its own error.
  auto no_room = [](int error) { return error == ENOSPC || error == EDQUOT; };
  auto written = [&no_room](Fd& file) {
    const bool wrote = ::write(file.get(), "ok", 2) == 2 || no_room(errno);
    // close() stands first so that it runs even when the write failed; its own failure counts as
    // well.
    return file.close() && wrote;
  };
  // An unnamed file needs no name at all, so none can be taken or planted.
  Fd unnamed(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed) return written(unnamed);
  if (no_room(errno)) return true;
  // These three are how a system or filesystem without O_TMPFILE answers; any other error is a
  // refusal of the folder itself.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  auto hex = encoding::random_bytes(kTempHexDigits / 2);
  if (!hex) return false;
  const std::string name = ".write-probe." + encoding::hex_lower(*hex);
  Fd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return no_room(errno);
  const bool ok = written(file);
  ::unlinkat(folder.get(), name.c_str(), 0);
  return ok;
}

Result<bool> is_regular_entry(const std::filesystem::path& path) {
  struct stat st{};
  // A link is not followed, so it answers false even when it leads to a regular file.
  if (sys_lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  if (missing(errno)) return false;
  return sys_fail("lstat", path, errno);
}

Result<bool> rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (sys_rename(from.c_str(), to.c_str()) == 0) return true;
  // The two paths are on different filesystems, where no rename can work. False lets the caller
  // choose another way, such as copying.
  if (errno == EXDEV) return false;
  return sys_fail("rename", from, to, errno);
}

Result<> remove_file(const std::filesystem::path& path) {
  // A file that is already gone is what the caller wanted, so repeating the call does no harm.
  if (sys_unlink(path.c_str()) != 0 && !missing(errno)) return sys_fail("unlink", path, errno);
  return {};
}

Result<> remove_tree(const std::filesystem::path& dir) {
  struct stat st{};
  if (sys_lstat(dir.c_str(), &st) != 0) {
    if (missing(errno)) return {};
    return sys_fail("lstat", dir, errno);
  }
  // A file or a link to a folder is left alone and still counts as success. Links inside the tree
  // are removed themselves, as remove_all does not follow them.
  if (!S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return sys_fail("remove_all", dir, ec.value());
  return {};
}

// Gives the first reason why another user could change what `dir` holds, or an empty text for
// none. A path that cannot be examined or is no folder gives an empty text too, so that answer
// does not prove the folder exists.
std::string shared_folder_reason(const std::filesystem::path& dir) {
  struct stat named {}, st {};
  if (::lstat(dir.c_str(), &named) != 0 || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const uid_t me = ::geteuid();
  // The link is judged apart from its folder, since its owner could point it elsewhere.
  if (S_ISLNK(named.st_mode) && named.st_uid != me) return "a link of user " + std::to_string(named.st_uid);
  if (st.st_uid != me) return "owned by user " + std::to_string(st.st_uid);
  if ((st.st_mode & S_IWOTH) != 0) return "writable by others";
  // A group of the user's own (the primary group a folder of theirs gets) counts as theirs.
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()) return "writable by group " + std::to_string(st.st_gid);
  return {};
}

Result<Fd> open_regular_no_follow(const std::filesystem::path& path, Existing existing) {
  struct stat st{};
  // A link, FIFO or empty folder in the way is removed itself, never what a link leads to, and
  // O_CREAT then makes a new file. A folder with entries makes rmdir, and so this call, fail.
  if (sys_lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    if (auto removed = remove_entry(path); !removed) return std::unexpected(std::move(removed.error()));
  // Not blocking, so that a FIFO planted after the check cannot hold the open.
  const int flags =
      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (existing == Existing::truncate ? O_TRUNC : 0);
  Fd fd(sys_open(path.c_str(), flags, 0644));
  if (!fd) return sys_fail("open", path, errno);
  if (sys_fstat(fd.get(), path.native(), &st) != 0) return sys_fail("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  // The position is moved once, as O_APPEND is not set. Later writes go on from the descriptor's
  // own position, not from wherever the end is by then.
  if (existing == Existing::append && sys_lseek_end(fd.get(), path.native()) < 0) return sys_fail("lseek", path, errno);
  return fd;
}

Result<Fd> open_read_no_follow(const std::filesystem::path& path) {
  // A link as the last name makes the open fail; links among the folders before it are still
  // followed.
  Fd fd(sys_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sys_fail("open", path, errno);
  return fd;
}

Result<Fd> open_existing_rw(const std::filesystem::path& path) {
  // Without O_CREAT an absent file is an error, and the contents are left as they are.
  Fd fd(sys_open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return sys_fail("open", path, errno);
  return fd;
}

Result<Fd> open_read_native(const char* path) {
  Fd fd(sys_open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return posix::os_fail("open", path, errno);
  return fd;
}

Result<FileVersion> version_of_open(int fd, std::string_view path) {
  struct stat st{};
  // Describes the file behind the descriptor, even if its name now leads to another one. Compared
  // with version_of(), it shows whether the name was replaced.
  if (::fstat(fd, &st) != 0) return posix::os_fail("fstat", path, errno);
  return version_from(st);
}

Result<> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty())
    if (auto made = create_folders(parent); !made) return std::unexpected(std::move(made.error()));
  // The existing inode is kept, and with it its permissions, hard links and any link leading to
  // it. In return the old contents are gone from here on, so a failure below leaves a partial
  // file, unlike in write_file_atomic.
  Fd fd(sys_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return sys_fail("open", path, errno);
  if (auto w = posix::write_all(fd.get(), bytes, path.native()); !w) return w;
  return fd.close(path.native());
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat st{};
  // A link, a folder, an absent file and a refused lookup all give nullopt; a caller who must tell
  // them apart needs another call.
  if (sys_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> read_some(int fd, std::span<char> buffer, std::string_view path) {
  auto n = posix::read_some(fd, buffer, path);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!*n) return os_fail("read", path, EAGAIN);  // a file never has "nothing yet"; a descriptor opened non-blocking might
  return **n;
}

// Feeds the range to `on_data` in order, in blocks of at most 1 MiB, and returns how many bytes
// were fed. A file that ends early is no error: offset 100 and length 50 in a file of 120 bytes
// return 20, so the caller must compare.
Result<std::uint64_t> read_range(int fd, std::uint64_t offset, std::uint64_t length,
                                 const std::function<Result<>(std::string_view)>& on_data,
                                 std::string_view path) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
  std::uint64_t fed = 0;
  while (fed < length) {
    // pread leaves the descriptor's position alone, so one descriptor can serve several ranges.
    const ssize_t n = sys_pread(fd, path, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - fed),
                              static_cast<off_t>(offset + fed));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail("pread", path, errno);
    if (n == 0) break;
    // The view points into the buffer that the next block overwrites, so it holds only during the
    // call. An error from `on_data` ends the read and is passed on.
    if (auto r = on_data(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !r)
      return std::unexpected(std::move(r.error()));
    fed += static_cast<std::uint64_t>(n);
  }
  return fed;
}

bool is_missing(const Error& error) { return missing(error.code); }

Result<bool> exists_no_follow(const std::filesystem::path& path) {
  struct stat st{};
  // A link counts as existing even when its target is gone.
  if (sys_lstat(path.c_str(), &st) == 0) return true;
  if (missing(errno)) return false;
  return sys_fail("lstat", path, errno);
}

Result<bool> remove_entry(const std::filesystem::path& path) {
  if (sys_unlink(path.c_str()) == 0) return true;
  if (missing(errno)) return false;
  // Linux answers EISDIR when unlink meets a folder. rmdir then takes only an empty one, so this
  // never deletes a folder's contents.
  if (errno != EISDIR) return sys_fail("unlink", path, errno);
  if (sys_rmdir(path.c_str()) == 0) return true;
  if (missing(errno)) return false;
  return sys_fail("rmdir", path, errno);
}

Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // An existing file at `to` is replaced. A rename across filesystems is an error here, while
  // rename_entry answers false.
  if (sys_rename(from.c_str(), to.c_str()) != 0) return sys_fail("rename", from, to, errno);
  return {};
}

// Compares whole names and does not touch the disk, so links are not resolved. "/game/base" holds
// "/game/base/x" and itself, but not "/game/base2". Any ".." in `path` answers false, since it
// could lead out again.
bool path_is_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto inner = lexical_components(path);
  for (const auto& c : inner)
    if (c == "..") return false;
  auto outer = lexical_components(folder);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (outer[i] != inner[i]) return false;
  return true;
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  // The path may name folders still to be created, so the search climbs to the nearest one that
  // exists: for "/games/new/base" with only "/games" there, the answer is the space of "/games".
  std::filesystem::path at = path;
  for (;;) {
    struct stat st{};
    const int looked = sys_stat(at.c_str(), &st);
    if (looked == 0 && S_ISDIR(st.st_mode)) break;
    if (looked != 0 && !missing(errno)) return std::nullopt;  // refused: the free space is not known
    // At the root there is nothing left to climb to.
    if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
    if (at.empty()) return std::nullopt;
  }
  struct statvfs st{};
  if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 bytes are 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// The error comes in as a value because building the path may change errno. A null `name` means
// that the folder itself failed.
std::unexpected<Error> Folder::failed(std::string_view call, const char* name, int error) const {
  std::string at = path_;
  if (name != nullptr) {
    if (!at.empty() && !at.ends_with('/')) at += '/';
    at += name;
  }
  return posix::os_fail(call, at, error);
}

Result<std::optional<Folder>> Folder::open(const std::filesystem::path& path) {
  posix::Fd fd(sys_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (missing(errno)) return std::optional<Folder>();
    return sys_fail("open", path, errno);
  }
  return std::optional<Folder>(Folder(std::move(fd), true, path.native()));
}

Result<std::optional<Folder>> Folder::child(const char* name, bool follow, bool listable) const {
  // O_PATH is enough to look names up in the folder and does not require permission to read it,
  // but list() refuses such a Folder. With `follow` false a link counts as no folder, and the
  // answer is empty.
  const int flags = O_DIRECTORY | O_CLOEXEC | (listable ? O_RDONLY : O_PATH) | (follow ? 0 : O_NOFOLLOW);
  posix::Fd fd(sys_openat(fd_.get(), path_, name, flags));
  if (!fd) {
    // ELOOP: a link that is not followed.
    if (missing(errno) || (!follow && errno == ELOOP)) return std::optional<Folder>();
    return failed("openat", name, errno);
  }
  std::string path = path_;
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += name;
  return std::optional<Folder>(Folder(std::move(fd), listable, std::move(path)));
}

Result<std::optional<FileVersion>> Folder::regular_file(const char* name) const {
  struct stat st{};
  if (sys_fstatat(fd_.get(), path_, name, &st, 0) != 0) {
    if (missing(errno)) return std::optional<FileVersion>();
    return failed("fstatat", name, errno);
  }
  // Links are followed here. A folder or device gives the same empty answer as a name that does
  // not exist.
  if (!S_ISREG(st.st_mode)) return std::optional<FileVersion>();
  return std::optional(version_from(st));
}

Result<> Folder::list(const std::function<void(const char* name, Type type)>& visit) const {
  // A folder opened with O_PATH cannot be read, and EBADF is what the system itself would say.
  if (!listable_) return failed("readdir", nullptr, EBADF);
  // The stream takes a descriptor of its own; it starts at the folder's first entry.
  const int own = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) return failed("fcntl", nullptr, errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int error = errno;
    ::close(own);
    return failed("fdopendir", nullptr, error);
  }
  ::rewinddir(dir);
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const struct dirent* e = file_seam::refused("readdir", path_) ? nullptr : ::readdir(dir);
    if (e == nullptr) {
      error = errno;
      break;
    }
    const char* name = e->d_name;
    // Skips "." and ".." alone; other names with a leading dot are visited.
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned char t = e->d_type;
    // Some filesystems do not give the type with the entry, so it is looked up, without following
    // a link.
    if (t == DT_UNKNOWN) {
      struct stat st{};
      if (sys_fstatat(fd_.get(), path_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (missing(errno)) continue;  // gone meanwhile
        error = errno;
        ::closedir(dir);
        return failed("fstatat", name, error);
      }
      // DT_FIFO stands for whatever is left, and becomes Type::other below.
      t = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    // The name belongs to the stream and may be overwritten by the next entry, so `visit` must
    // copy what it wants to keep.
    visit(name, t == DT_REG ? Type::file : t == DT_DIR ? Type::folder : t == DT_LNK ? Type::link : Type::other);
  }
  ::closedir(dir);
  // Entries read before the failure have been visited already, so on an error the caller holds an
  // incomplete list.
  if (error != 0) return failed("readdir", nullptr, error);
  return {};
}

Result<std::optional<bool>> is_folder(const std::filesystem::path& path) {
  struct stat st{};
  // Three answers: true for a folder or a link to one, false for anything else that is there, and
  // empty for nothing at all.
  if (sys_stat(path.c_str(), &st) == 0) return std::optional(S_ISDIR(st.st_mode));
  if (missing(errno)) return std::optional<bool>();
  return sys_fail("stat", path, errno);
}

}  // namespace velmor::fileio
