// Whole-file reading and crash-safe whole-file writing.
//
// `write_file_atomic` creates the missing parent folders, writes the bytes to a new sibling with a
// unique name ("<name>.tmp.<random hex>"; when that would pass the 255-byte limit of a file name,
// <name> is cut at a character boundary to fit), gives it `mode`, flushes it to disk, renames it over the
// target and flushes the folder. The target only ever changes by that rename: on any failure it keeps
// its old content and the temporary file is removed.
//
// An error's message is the operating system's text for the failed step (strerror), nothing else,
// or one of the few texts named below; its `where` names the step and its path, "rename(<temp>,
// <target>)", for the error stream (core/posix.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/posix.h"

namespace velmor::fileio {

// The most a data file of the launcher's own may hold (the file cache of a large game is a few MiB).
inline constexpr std::size_t kMaxDataFileBytes = std::size_t{256} << 20;

// Room that the readers below leave past the end of a text (its capacity), so that a parser that
// reads ahead in blocks (core/json_direct.h) takes it where it is.
inline constexpr std::size_t kSpareBytes = 64;

// The one reader of whole files.
//
// For a data file of the launcher's own, or a file that outside input may have put there: `path`
// (links followed) must name a regular file, opened without blocking, so that a FIFO, a device or a
// socket neither waits nor streams (they fail with "not a regular file"; a folder with the
// system's text for EISDIR), of at most `max_bytes`; a larger one, or one that grows past that
// while it is read, fails with the system's text for EFBIG. A missing file (or folder on the way)
// answers nullopt, so a caller tells "missing" from "there but unusable" by this answer alone;
// other failures the system's text. Memory stays within `max_bytes`.
Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& path,
                                                               std::size_t max_bytes = kMaxDataFileBytes);
// The same where a missing file is a failure too (the system's text for ENOENT).
Result<std::string> read_file(const std::filesystem::path& path);

// Reads `fd` (opened from `path`, which errors name) from where it stands to its end, retrying EINTR.
// More than `max_bytes` fails with the system's text for EFBIG; memory stays within `max_bytes`.
// Every reader here goes through it. `size_hint`: the size the file had when opened; the text gets
// room for it and kSpareBytes more at once.
Result<std::string> read_fd_bounded(int fd, std::size_t max_bytes, std::string_view path = {},
                                    std::size_t size_hint = 0);

// `path` (links followed) opened for reading when it names a regular file. The type is asked before
// the open, so that a device or a FIFO is never opened at all (opening one can have effects of its
// own), and again on the descriptor; the open does not block. nullopt when nothing is there (or a
// folder on the way is missing); the system's text for EISDIR for a folder; "not a regular file";
// else the system's text.
struct OpenFile {
  posix::Fd fd;
  std::uint64_t size = 0;  // when it was opened
};
Result<std::optional<OpenFile>> open_regular_if_exists(const std::filesystem::path& path);

inline constexpr mode_t kModePrivate = 0600;  // files holding tokens or keys
inline constexpr mode_t kModeDefault = 0644;

// Keeps `file` by renaming it to the first of "<name><suffix>", "<name><suffix>.2",
// "<name><suffix>.3", ... that is not taken (anything there, a dangling link included, takes it), so
// an earlier copy is never replaced. Answers the new name, or the system's error text.
Result<std::filesystem::path> set_aside(const std::filesystem::path& file, std::string_view suffix);
// The suffix of a damaged file kept by set_aside.
inline constexpr std::string_view kBrokenSuffix = ".broken";

// A fresh "<name>.tmp.<12 random hex digits>" beside `target` (see write_file_atomic for the cut of
// a long name); the system's error text when no random bytes can be had.
Result<std::filesystem::path> temp_sibling(const std::filesystem::path& target);
// Whether `name` is one that temp_sibling makes: anything, ".tmp.", then 12 lowercase hex digits.
bool is_temp_sibling_name(std::string_view name);

// Flushes the folder `dir` itself (its entries' names) to disk; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               mode_t mode = kModeDefault);

// The same two for the file `name` in a folder held open as `folder` (its path `shown` names it in
// errors), for a folder that must not be reached by its path again once it was checked: the name is
// opened relative to the descriptor, never through a link, and a new file is made with O_EXCL under
// a fresh name, then renamed over `name` in that same folder.
Result<std::string> read_file_at(int folder, std::string_view name, const std::filesystem::path& shown);
Result<> write_file_atomic_at(int folder, std::string_view name, std::string_view bytes, mode_t mode,
                              const std::filesystem::path& shown);

// Creates the folder `dir` and the missing folders on its way (as mkdir -p; the umask applies).
// Something else than a folder there fails with the system's text for ENOTDIR at "mkdir(<dir>)",
// a refusal with the system's text at the call that met it ("stat" or "mkdir") and its path.
Result<> create_folders(const std::filesystem::path& dir);

// Writes `bytes` to a fresh temporary sibling of `target` (temp_sibling; missing parent folders are
// created), gives it `mode` and flushes it to disk; answers its name. No file already there is ever
// touched, and nothing is left behind on failure. The caller puts it in place or removes it.
Result<std::filesystem::path> stage_file(const std::filesystem::path& target, std::string_view bytes,
                                         mode_t mode);

// Which file a path named at one moment (device, inode) and which version of it (size, modification
// time to the nanosecond), with its permission bits.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;
  std::int64_t modified_nsec = 0;
  mode_t permissions = 0;  // the low 12 bits of the mode
  bool regular = false;    // a regular file (not a folder, a device, ...)
  // The same file, size and modification time; the permissions are not compared.
  bool same_as(const FileVersion& other) const;
};

// The version of the file `path` leads to (links followed); nullopt when nothing is there (or a
// folder on the way is missing or is a file); the system's text for any other failure.
Result<std::optional<FileVersion>> version_of(const std::filesystem::path& path);

// A file's bytes and the version they were read from. While it lives the file stays open (with no
// access to its bytes), so that its inode number cannot pass to a newer file meanwhile: a writer
// saving again and again, each save the same size and within one tick of the clock, would
// otherwise look unchanged.
struct Snapshot {
  std::optional<std::string> bytes;  // nullopt, like `version`: no file
  std::optional<FileVersion> version;
  posix::Fd held;
};
// `path` read as read_regular_file_if_exists reads it, with its version. A file replaced or
// rewritten while it is read is read again, up to three times, then fails with "the file kept
// changing while it was read".
Result<Snapshot> read_snapshot(const std::filesystem::path& path, std::size_t max_bytes);

// Puts the staged file `staged` where `target` is, unless `target` is no longer the file `was`
// describes (nullopt: unless a file has appeared there meanwhile), then flushes the folder. Answers
// whether it did; `staged` is gone afterwards either way. The swap of the two names is one step and
// the file it took away is compared after it, so a writer that saved in between is found out: its
// file goes back in place.
Result<bool> replace_if_unchanged(const std::filesystem::path& staged, const std::filesystem::path& target,
                                  const std::optional<FileVersion>& was);

// Where `path` leads after its symbolic links, as the system resolves them when it opens the path:
// an absolute path without links, found by reading each link of the way by name in turn (a relative
// target from the link's own folder, ".." from the folder reached), to the system's limit of 40
// links (ELOOP past it). For a path where nothing is yet, the end of its dangling links, where
// creating it would put the file. Never the name the system gives an open file, which for a file
// replaced meanwhile is no file's name at all.
// For a path that will be written, `owners` Links::own follows only the links of this user and of
// the system (root): another user's link, which could point anywhere this user may write, fails
// with "a link of another user is not followed for writing" at "lstat(<link>)".
enum class Links { any, own };
Result<std::filesystem::path> resolve_links(const std::filesystem::path& path, Links owners = Links::any);

// The name, links resolved, under which `fd` (opened as `opened_as`) is found right now: fails when
// that name leads to another file than the open one (it was replaced or moved meanwhile).
Result<std::filesystem::path> name_of_open_file(const std::filesystem::path& opened_as, int fd);

// Whether this user may write `path`, by the system's access check.
bool writable(const std::filesystem::path& path);

// Whether this user can make a file in the folder `dir` (links on the way followed), found by
// making one: an unnamed file where the filesystem has them (O_TMPFILE), else a fresh random name
// made with O_CREAT|O_EXCL|O_NOFOLLOW and removed by that same name relative to the folder opened.
// Nothing already in the folder is opened, written or removed. No room (ENOSPC, EDQUOT) counts as
// yes: a full disk is no reason to leave a folder, and each write fails with its own error.
bool can_create_in(const std::filesystem::path& dir);

// Whether `path` itself (its own link not followed) is a regular file: false for nothing there
// (ENOENT, ENOTDIR), every other refusal is "lstat(<path>): <text>".
Result<bool> is_regular_entry(const std::filesystem::path& path);
// rename(2); false when the two are on different devices (EXDEV), where the caller copies;
// "rename(<from>, <to>): <text>" for any other failure.
Result<bool> rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the file (or link) `path`; nothing there is no failure.
Result<> remove_file(const std::filesystem::path& path);
// Removes the folder `dir` (not a link to one) with all it holds; nothing there is no failure.
Result<> remove_tree(const std::filesystem::path& dir);

// Why another user could put or change files in the folder `dir` (links followed; a link on the
// way counts by its own owner too): "owned by user N", "writable by others", "writable by group
// N". "" for a folder of this user alone, and when there is no such folder.
std::string shared_folder_reason(const std::filesystem::path& dir);

// What an open for writing does with the bytes already in the file.
enum class Existing { truncate, append };
// Opens `path` for reading and writing, created (0644) when missing, never through a link: anything
// at `path` that is not a regular file is removed first (a folder only when empty); the open does not
// block, so a FIFO planted meanwhile cannot hold it, and what it opened must be a regular file ("not a
// regular file"). With Existing::append the bytes stay and writes go on at the end.
Result<posix::Fd> open_regular_no_follow(const std::filesystem::path& path, Existing existing);
// `path` opened for reading, failing (ELOOP) when its last name is a link.
Result<posix::Fd> open_read_no_follow(const std::filesystem::path& path);
// An existing file opened for reading and writing in place (links followed).
Result<posix::Fd> open_existing_rw(const std::filesystem::path& path);
// `path`, given as its native text (a hash worker opens one file after another and builds no
// std::filesystem::path on the way), opened for reading, links followed.
Result<posix::Fd> open_read_native(const char* path);
// The version of the open file `fd`; `path`, what it was opened from, names it in an error.
Result<FileVersion> version_of_open(int fd, std::string_view path = {});
// Writes `bytes` over the file at `path` in place (links followed; created 0644 when missing, with
// its missing parent folders), truncating it first. Not crash-safe: for files whose readers accept a
// torn one (write_file_atomic is for the others).
Result<> write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// The size of the regular file at `path` itself (a link is not followed); nullopt for anything
// else, or nothing.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// One read into `buffer` from the file's position, retrying EINTR; 0 at the end. `path`, what `fd`
// was opened from, names the file in an error.
Result<std::size_t> read_some(int fd, std::span<char> buffer, std::string_view path = {});
// Feeds `length` bytes of the open file from `offset` on to `on_data`, in pieces of up to 1 MiB,
// without moving the file's position. Answers how many it fed: fewer when the file ends sooner.
Result<std::uint64_t> read_range(int fd, std::uint64_t offset, std::uint64_t length,
                                 const std::function<Result<>(std::string_view)>& on_data,
                                 std::string_view path = {});

// Whether `error`, of a system call, says that nothing is at its path (ENOENT, or a folder on the way
// is missing or a file: ENOTDIR). Any other failure is a refusal, never "not there".
bool is_missing(const Error& error);

// Whether anything is at `path` itself (a link is not followed); the system's error at
// "lstat(<path>)" for any other answer than "not there".
Result<bool> exists_no_follow(const std::filesystem::path& path);

// Removes what is at `path` itself: a file or a link, a folder only when it is empty (else the
// system's ENOTEMPTY at "rmdir(<path>)"). Answers false when nothing was there.
Result<bool> remove_entry(const std::filesystem::path& path);

// Renames `from` to `to`, replacing what is there (not a non-empty folder): the system's error at
// "rename(<from>, <to>)".
Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `path` is `folder` or lies under it, by lexical components ("." dropped, compared exactly:
// file names here are case-sensitive). A path holding ".." is inside nothing.
bool path_is_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// Bytes available to this user on the volume of `path`, measured at its nearest existing folder
// (the path itself or a parent); nullopt when there is none or the query fails.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// A folder held open by its descriptor, for a walk that looks names up in it and lists it: each
// step below it is taken from the descriptor, so a folder once checked stays the one the walk uses.
// A failure is the system's error at the call and the path ("openat(<folder>/<name>)"): "not there"
// answers nullopt, a refusal (EACCES, EIO, ...) an error, so a walk never takes one for the other.
class Folder {
 public:
  // What a name in a folder is, its own link not followed.
  enum class Type { file, folder, link, other };

  // `path` opened as a folder, links followed; nullopt when nothing is there (or a folder on the way
  // is missing), or it is not a folder.
  static Result<std::optional<Folder>> open(const std::filesystem::path& path);
  // The folder that `fd` holds, a descriptor opened for reading it (O_RDONLY | O_DIRECTORY), opened
  // from `path` (which errors name).
  static Folder adopt(posix::Fd fd, std::string path = {}) { return Folder(std::move(fd), true, std::move(path)); }
  // The folder `name` in this one. `follow` false: a link there answers nullopt, as does a name
  // that is missing or no folder. `listable` false: the folder is held only for looking names up
  // (it may then lack read permission, as a lookup by full path needs none).
  Result<std::optional<Folder>> child(const char* name, bool follow, bool listable) const;
  // The regular file `name` here, links followed; nullopt for anything else or nothing.
  Result<std::optional<FileVersion>> regular_file(const char* name) const;
  // Calls `visit` with every name but "." and ".." and what it is; the system's error when the
  // folder cannot be listed (EBADF for one opened for lookups only).
  Result<> list(const std::function<void(const char* name, Type type)>& visit) const;
  // The path it was opened from.
  const std::string& path() const { return path_; }

 private:
  Folder(posix::Fd fd, bool listable, std::string path)
      : fd_(std::move(fd)), listable_(listable), path_(std::move(path)) {}
  std::unexpected<Error> failed(std::string_view call, const char* name, int error) const;
  posix::Fd fd_;
  bool listable_ = false;
  std::string path_;
};

// Whether `path` (links followed) is a folder: nullopt when nothing is there (ENOENT, or ENOTDIR on
// the way); the failure "stat(<path>)" for any other refusal of the system.
Result<std::optional<bool>> is_folder(const std::filesystem::path& path);

}  // namespace velmor::fileio
