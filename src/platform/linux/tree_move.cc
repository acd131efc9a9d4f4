/*
 * Copies, compares and removes files and folder trees so that a move cut short can be taken back.
 * move_dir shows the path: check_move refuses a target inside the source, copy_dir notes its
 * changes in a CopyLog, undo_copy walks that log backwards after a failure, and
 * remove_moved_sources deletes only what has a matching copy. That clean-up works relative to open
 * folder descriptors and compares device and inode before it deletes. The remaining functions are
 * single steps on files and folders, with errors reported through Result.
 */
#include "platform/tree_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "core/file_seam.h"
#include "core/fileio.h"
#include "core/posix.h"

namespace velmor::platform {

// Copies from the current offset of `in` to the end. O_EXCL refuses an existing file or link at
// `temp`, and 0600 keeps the content private until the final mode is set. After a later failure
// the partial file remains, and the caller has to unlink it.
Result<posix::Fd> write_new_copy(int in, unsigned mode, const std::filesystem::path& temp,
                                 const std::filesystem::path& from) {
  posix::Fd out(file_seam::unless_refused(
      "open", temp.native(), [&] { return ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
  if (!out) return posix::os_fail("open", temp.native(), errno);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    // A signal that interrupts the read is no failure; a short read is fine too, as the loop runs
    // until the read gives 0.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posix::os_fail("read", from.native(), errno);
    if (n == 0) break;
    if (auto w = posix::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), temp.native()); !w)
      return std::unexpected(w.error());
  }
  // fchmod is not subject to the umask, unlike the mode given to open. It comes before fsync so
  // that the sync covers the mode as well.
  if (file_seam::unless_refused("fchmod", temp.native(), [&] { return ::fchmod(out.get(), mode); }) != 0)
    return posix::os_fail("fchmod", temp.native(), errno);
  if (file_seam::unless_refused("fsync", temp.native(), [&] { return ::fsync(out.get()); }) != 0)
    return posix::os_fail("fsync", temp.native(), errno);
  // The descriptor is returned at the end of the file; whoever wants to read the copy through it
  // has to rewind first.
  return out;
}

namespace {

namespace fs = std::filesystem;

// Keeps all mode bits of the source, including set-user-ID and set-group-ID, and closes explicitly
// so that an error reported only at close is not lost.
Result<> copy_regular(int in, const struct stat& st, const fs::path& temp, const fs::path& from) {
  auto out = write_new_copy(in, st.st_mode & 07777, temp, from);
  if (!out) return std::unexpected(out.error());
  return out->close(temp.native());
}

// Puts a copy of the file or link `from` at `to` in one rename, so that `to` is never half-written.
Result<> copy_entry(const fs::path& from, const fs::path& to) {
  // lstat describes the entry itself, so a link is copied as a link, even one that leads nowhere.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return posix::os_fail("lstat", from.native(), errno);
  // The temporary name lies beside `to`, so the rename stays within one folder and replaces `to`
  // in one step.
  auto temp = fileio::temp_sibling(to);
  if (!temp) return std::unexpected(temp.error());
  Result<> made;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(from, ec);
    if (ec) return posix::os_fail("readlink", from.native(), ec.value());
    // The link text is taken over unchanged, so a relative link resolves from its new folder.
    if (::symlink(link.c_str(), temp->c_str()) != 0) return posix::os_fail("symlink", temp->native(), errno);
  } else if (S_ISREG(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if the file was swapped for a link after the lstat.
    posix::Fd in(file_seam::unless_refused("open", from.native(),
                                           [&] { return ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!in) return posix::os_fail("open", from.native(), errno);
    made = copy_regular(in.get(), st, *temp, from);
  } else {
    return posix::os_fail("copy", from.native(), ENOTSUP);  // sockets, pipes, devices
  }
  if (made && file_seam::unless_refused("rename", temp->native(), [&] { return ::rename(temp->c_str(), to.c_str()); }) != 0)
    made = posix::os_fail("rename", temp->native() + ", " + to.native(), errno);
  // Clears the temporary file after a failed copy as well as after a failed rename, so an error
  // leaves no half copy behind.
  if (!made) ::unlink(temp->c_str());
  return made;
}

// A file that cannot be opened or read counts as different, so a caller never takes two files for
// equal on missing evidence.
bool same_bytes_nofollow(const fs::path& a, const fs::path& b) {
  posix::Fd fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  posix::Fd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fa || !fb) return false;
  std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
  for (;;) {
    const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
    if (na < 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(na)) {
      // Reads may come back short, so `b` is asked again until it has given as many bytes as `a`
      // did: after 65536 from `a` and 4096 from `b`, the next read asks for 61440.
      const ssize_t nb = ::read(fb.get(), bb.data() + got, static_cast<std::size_t>(na) - got);
      if (nb <= 0) return false;
      got += static_cast<std::size_t>(nb);
    }
    if (ba.compare(0, got, bb, 0, got) != 0) return false;
    if (na == 0) {
      char extra;
      // `a` has ended; one further byte from `b` would mean that `b` is longer.
      return ::read(fb.get(), &extra, 1) == 0;
    }
  }
}

// Whether the entries `a` and `b` (never followed) hold the same: equal bytes or equal link text.
bool same_content(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (S_ISLNK(sa.st_mode) && S_ISLNK(sb.st_mode)) {
    std::error_code ea, eb;
    const fs::path la = fs::read_symlink(a, ea), lb = fs::read_symlink(b, eb);
    // Links are equal when their texts are, whether or not the targets exist.
    return !ea && !eb && la == lb;
  }
  // Differing sizes settle the question without reading either file.
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  return same_bytes_nofollow(a, b);
}

// Collects the missing folders from `target` upwards, then creates them from the top down: with
// only "/a" present, "/a/b/c" gathers c and b and makes b first. Each one is logged for undo_copy.
Result<> make_dirs(const fs::path& target, CopyLog& log) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = target; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so the walk would not end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A folder that appeared meanwhile is accepted and logged too; undo_copy removes a logged
    // folder only when it is empty.
    if (file_seam::unless_refused("mkdir", it->native(), [&] { return ::mkdir(it->c_str(), 0777); }) != 0 && errno != EEXIST)
      return posix::os_fail("mkdir", it->native(), errno);
    log.steps.push_back({CopyLog::Step::Kind::made_dir, {}, *it});
    if (it->has_parent_path()) fileio::sync_dir(it->parent_path());
  }
  // The walk above also stops at a file or a dangling link, since it does not follow links; this
  // check does follow them and catches both cases.
  if (!fs::is_directory(target, ec)) return posix::os_fail("mkdir", target.native(), ENOTDIR);
  return {};
}

// Copies the entries of `source` into `target` and descends into folders. A file already at the
// target stays when it is identical, stays when it differs but the source is small enough, and is
// otherwise set aside before the copy. A failure returns at once and leaves the log describing
// what was done so far.
Result<> copy_tree(const fs::path& source, const fs::path& target, CopyLog& log, const CopyHook& hook,
                   std::uintmax_t keep_up_to) {
  if (auto r = make_dirs(target, log); !r) return r;
  std::error_code ec;
  for (auto it = fs::directory_iterator(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    // Links are not followed, so a link to a folder is copied as a link instead of being walked.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return posix::os_fail("lstat", from.native(), ec);
    if (fs::is_directory(st)) {
      if (auto r = copy_tree(from, to, log, hook, keep_up_to); !r) return r;
      continue;
    }
    struct stat there {};
    // A folder standing where a file should go is not set aside; the rename in copy_entry then
    // fails and ends the copy.
    if (::lstat(to.c_str(), &there) == 0 && !S_ISDIR(there.st_mode)) {
      if (same_content(from, to)) {
        // Already there (an earlier, cut-short copy): kept as it is, so that undoing this copy
        // never removes it; only the mode follows the source.
        struct stat mine {};
        // Only for regular files, because chmod would follow a link and change its target.
        if (S_ISREG(there.st_mode) && ::lstat(from.c_str(), &mine) == 0) ::chmod(to.c_str(), mine.st_mode & 07777);
        if (hook) hook(to);
        continue;
      }
      struct stat mine {};
      // The size of the source decides. With a limit of 4096, a differing source of 1000 bytes
      // leaves the target's file in place, while one of 5000 bytes replaces it. A limit of 0 turns
      // this off.
      if (keep_up_to > 0 && S_ISREG(there.st_mode) && ::lstat(from.c_str(), &mine) == 0 && S_ISREG(mine.st_mode) &&
          static_cast<std::uintmax_t>(mine.st_size) <= keep_up_to) {
        log.steps.push_back({CopyLog::Step::Kind::kept, from, to});
        if (hook) hook(to);
        continue;
      }
      auto kept = fileio::set_aside(to, ".replaced");
      if (!kept) return std::unexpected(kept.error());
      // In this step `from` is the original name and `to` the name it was set aside under. It is
      // logged before the copy, so undoing in reverse removes the copy first and then frees the
      // name for the old file.
      log.steps.push_back({CopyLog::Step::Kind::set_aside, to, *kept});
    }
    if (auto r = copy_entry(from, to); !r) return r;
    // Logged only once the file is in place; a failed copy_entry has already cleared its temporary
    // file.
    log.steps.push_back({CopyLog::Step::Kind::copied, from, to});
    if (hook) hook(to);
  }
  // An error while opening or advancing the iterator ends the loop quietly and is reported here.
  if (ec) return posix::os_fail("opendir", source.native(), ec.value());
  // One sync after the loop makes the renames in this folder durable together.
  fileio::sync_dir(target);
  return {};
}

// Inode numbers are unique only within one device, so both values have to match.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder `name` in the held folder `at` (a path with AT_FDCWD), never through a link in its
// last step.
posix::Fd open_dir_at(int at, const char* name) {
  // A folder this process holds, named "/proc/self/fd/<N>", is that link: one that only leads to
  // our own descriptor.
  const int no_follow = at == AT_FDCWD && posix::names_own_descriptor(name) ? 0 : O_NOFOLLOW;
  // Anything that is not a folder fails to open because of O_DIRECTORY; the result is then empty,
  // which callers test.
  return posix::Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | no_follow | O_CLOEXEC));
}

// The names in the held folder `dir` (without "." and ".."); the descriptor stays where it is.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  // The listing takes ownership of the descriptor it gets, so it receives a duplicate. Gathering
  // all names first also lets callers delete entries without disturbing a running listing.
  auto own = posix::duplicate(dir);
  if (!own) return names;
  fileio::Folder::adopt(std::move(*own)).list([&names](const char* name, fileio::Folder::Type) {
    names.emplace_back(name);
  });
  return names;
}

// Compares from the current offsets and moves both, so the descriptors should be freshly opened.
// For "abc" against "abcd" the first round matches three bytes, then `fa` ends while `fb` still
// gives one more, so the answer is false.
bool same_bytes_fd(int fa, int fb) {
  std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
  for (;;) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    if (na < 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(na)) {
      const ssize_t nb = ::read(fb, bb.data() + got, static_cast<std::size_t>(na) - got);
      if (nb <= 0) return false;
      got += static_cast<std::size_t>(nb);
    }
    if (ba.compare(0, got, bb, 0, got) != 0) return false;
    if (na == 0) {
      char extra;
      return ::read(fb, &extra, 1) == 0;
    }
  }
}

std::optional<std::string> link_text_at(int dir, const char* name) {
  std::string text(4096, '\0');
  const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
  // readlinkat cuts a long text without saying so. A result that fills all 4096 bytes may be
  // incomplete and counts as unreadable, so two cut texts are never called equal.
  if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Whether the entry `name` of the held folder `a` holds the same as the one of `b` (never
// followed): equal link text, or equal bytes of the very files `sa` and `sb` describe.
bool same_content_at(int a, int b, const char* name, const struct stat& sa, const struct stat& sb,
                     const fs::path& shown, const CopyHook& before_compare) {
  if (S_ISLNK(sa.st_mode) && S_ISLNK(sb.st_mode)) {
    auto la = link_text_at(a, name), lb = link_text_at(b, name);
    return la && lb && *la == *lb;
  }
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  // O_NONBLOCK keeps the open from hanging if the name has meanwhile become a pipe without a
  // writer.
  posix::Fd fa(::openat(a, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  posix::Fd fb(::openat(b, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fa || !fb) return false;
  struct stat oa {}, ob {};
  // Confirms that the opened files are the ones the caller examined, not others put under the same
  // name since.
  if (::fstat(fa.get(), &oa) != 0 || ::fstat(fb.get(), &ob) != 0 || !same_file(oa, sa) || !same_file(ob, sb))
    return false;
  // The hook runs between the identity check and the first read, with both files already open.
  if (before_compare) before_compare(shown);
  return same_bytes_fd(fa.get(), fb.get());
}

// Deletes from the held folder `dir` each file or link whose counterpart in the held folder
// `other` exists, is of the same kind, is not the same file (device and inode) and holds the same;
// folders found in both are walked alike (each opened once, never through a link) and go when
// they are left empty. Every removal is relative to the held folder, so a folder swapped for a
// link meanwhile never leads a removal elsewhere.
void remove_counterparts_at(int dir, int other, const fs::path& shown, const CopyHook& before_compare) {
  for (const std::string& name : names_in(dir)) {
    struct stat sh {}, st {};
    if (::fstatat(dir, name.c_str(), &sh, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Never the only copy.
    if (::fstatat(other, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || same_file(sh, st)) continue;
    // A folder is never matched against a file or link; such a pair stays untouched.
    if (S_ISDIR(sh.st_mode) != S_ISDIR(st.st_mode)) continue;
    if (S_ISDIR(sh.st_mode)) {
      posix::Fd here = open_dir_at(dir, name.c_str()), there = open_dir_at(other, name.c_str());
      if (!here || !there) continue;
      remove_counterparts_at(here.get(), there.get(), shown / name, before_compare);
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);  // only when left empty
    } else if (same_content_at(dir, other, name.c_str(), sh, st, shown / name, before_compare)) {
      // Still the entry that was compared.
      struct stat now {};
      if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, sh))
        ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

// Removes the folder `name` of the held folder `parent` when it is still the folder `held` (by
// device and inode) and empty.
void remove_dir_if_same(int parent, const std::string& name, int held) {
  // The name is looked up again just before the removal, so another folder that took it is left
  // alone. AT_REMOVEDIR refuses a folder with entries, which therefore stays.
  struct stat h {}, named {};
  if (::fstat(held, &h) == 0 && ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(named.st_mode) && same_file(h, named))
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Walks the folder `name` of the held folder `parent` against the folder `other` (opened from its
// own held parent), then removes it when it was left empty.
void remove_counterparts(const HeldFolder& parent, const std::string& name, const fs::path& other,
                         const CopyHook& before_compare) {
  // If either folder cannot be opened, nothing is removed.
  auto there = hold_folder(other);
  if (!there) return;
  posix::Fd here = open_dir_at(parent.dir.get(), name.c_str());
  if (!here) return;
  remove_counterparts_at(here.get(), there->dir.get(), parent.shown / name, before_compare);
  remove_dir_if_same(parent.dir.get(), name, here.get());
}

// A path with a trailing slash has no file name, so the call does nothing.
void remove_counterparts(const fs::path& dir, const fs::path& other, const CopyHook& before_compare) {
  auto parent = hold_folder(dir.parent_path());
  if (parent && dir.has_filename()) remove_counterparts(*parent, dir.filename().native(), other, before_compare);
}

// Removes entries whose names have the temporary form and enters subfolders only when `deep` is
// set. A link to a folder is not a folder here and is never entered.
void remove_temp_files_at(int dir, bool deep) {
  for (const std::string& name : names_in(dir)) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!deep) continue;
      if (posix::Fd sub = open_dir_at(dir, name.c_str())) remove_temp_files_at(sub.get(), true);
    } else if (fileio::is_temp_sibling_name(name)) {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

}  // namespace

// Opens a folder together with its parent, so that the folder itself can later be removed by name
// relative to that parent. Links may lead to the parent, but the last step is not followed, except
// for a name of this process's own descriptor.
Result<HeldFolder> hold_folder(const fs::path& dir) {
  // Drops a trailing slash: "/a/b/" is held as "b" in "/a".
  const fs::path clean = dir.has_filename() ? dir : dir.parent_path();
  HeldFolder out;
  out.shown = clean;
  out.name = clean.filename().native();
  const fs::path up = clean.has_parent_path() ? clean.parent_path() : fs::path(".");
  // The root and names like ".." have no entry of their own in a parent that could be checked or
  // removed later, so they are refused.
  if (out.name.empty() || out.name == "." || out.name == "..") return posix::os_fail("open", clean.native(), EINVAL);
  out.parent = posix::Fd(::open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.parent) return posix::os_fail("open", up.native(), errno);
  out.dir = open_dir_at(out.parent.get(), out.name.c_str());
  if (!out.dir) return posix::os_fail("openat", clean.native(), errno);
  return out;
}

// Refuses a move whose copies would land in the data being copied, such as "/data" to "/data/new",
// which would otherwise feed on itself. `fence` names the folder to stay out of; when it is empty,
// the source is meant.
Result<> check_move(const fs::path& source, const fs::path& target, const fs::path& fence) {
  std::error_code ec;
  const fs::path fenced = fence.empty() ? source : fence;
  const fs::path real_source = fs::canonical(fenced, ec);
  if (ec) return posix::os_fail("realpath", fenced.native(), ec.value());
  auto lands_in_source = [&](const fs::path& t) {
    std::error_code e;
    // The target may not exist yet; weakly_canonical resolves the part that does and keeps the
    // rest. A path that cannot be resolved counts as inside and is refused.
    const fs::path real = fs::weakly_canonical(t, e);
    return e || fileio::path_is_inside(real_source, real);
  };
  // The copy of a folder that would land in the data it copies.
  auto refused = [&](const fs::path& t) { return posix::os_fail("move", t.native() + " into " + fenced.native(), EINVAL); };
  if (lands_in_source(target)) return refused(target);
  // Checking the top folder is not enough: a link already present below the target may lead back
  // into the source. So the destination of each subfolder is resolved too, with "/data/a/b"
  // becoming "/new/a/b" for a target "/new".
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return posix::os_fail("lstat", it->path().native(), ec);
    if (!fs::is_directory(st)) continue;
    const fs::path t = target / it->path().lexically_relative(source);
    if (lands_in_source(t)) return refused(t);
  }
  if (ec) return posix::os_fail("opendir", source.native(), ec.value());
  return {};
}

// The log is filled even when the copy fails, so the caller can hand it to undo_copy.
Result<> copy_dir(const fs::path& source, const fs::path& target, CopyLog& log, const CopyHook& after_copy,
                  std::uintmax_t keep_up_to) {
  return copy_tree(source, target, log, after_copy, keep_up_to);
}

// Unlike same_content, this follows links and compares the files they lead to.
bool same_bytes(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  posix::Fd fa(::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  posix::Fd fb(::open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return fa && fb && same_bytes_fd(fa.get(), fb.get());
}

// Deletes the regular file `rel` below `root` when `holds` accepts its content. A missing file, a
// link, a file above `max_bytes` or one that cannot be read is left without any report.
void remove_file_if(const HeldFolder& root, const fs::path& rel, std::size_t max_bytes,
                    const std::function<bool(std::string_view)>& holds) {
  if (rel.empty() || rel.is_absolute() || !rel.has_filename()) return;
  posix::Fd step = posix::duplicate(root.dir.get()).value_or(posix::Fd());
  // Opens one folder after the other, each relative to the one before: "a/b/c.txt" opens a, then b
  // inside it. Refusing ".." and links keeps the path below `root`.
  for (const fs::path& part : rel.parent_path()) {
    if (!step || part == "." || part == "..") return;
    step = open_dir_at(step.get(), part.c_str());
  }
  if (!step) return;
  const std::string name = rel.filename().native();
  posix::Fd fd(::openat(step.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return;
  // The read has its own limit because the file may have grown since its size was checked.
  auto bytes = fileio::read_fd_bounded(fd.get(), max_bytes);
  if (!bytes || !holds(*bytes)) return;
  struct stat now {};
  // The name must still lead to the file whose content was accepted; one that replaced it
  // meanwhile stays.
  if (::fstatat(step.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st))
    ::unlinkat(step.get(), name.c_str(), 0);
}

// Removes a folder that holds nothing but the lock file, or nothing at all. With any other entry
// it answers false and touches nothing.
bool remove_folder_left_with_lock(const HeldFolder& folder, std::string_view lock_name, int held_lock) {
  const std::string lock(lock_name);
  for (const std::string& name : names_in(folder.dir.get()))
    if (name != lock) return false;
  struct stat named {};
  if (::fstatat(folder.dir.get(), lock.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only the very lock file this process holds: no start holds it meanwhile, and one that opens
    // it after this finds it gone.
    struct stat held {};
    if (held_lock < 0 || ::fstat(held_lock, &held) != 0 || !same_file(held, named)) return false;
    if (::unlinkat(folder.dir.get(), lock.c_str(), 0) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  remove_dir_if_same(folder.parent.get(), folder.name, folder.dir.get());
  struct stat after {};
  // The outcome is read from the parent, as the removal reports none: a folder that gained a file
  // meanwhile still exists, and the answer is false.
  return ::fstatat(folder.parent.get(), folder.name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Goes through the steps backwards, so files are gone before the folders made for them, and a copy
// is gone before the file it replaced returns. A refusal is collected and the rest is still
// undone.
std::vector<Error> undo_copy(const CopyLog& log) {
  std::vector<Error> refused;
  for (auto it = log.steps.rbegin(); it != log.steps.rend(); ++it) {
    switch (it->kind) {
      case CopyLog::Step::Kind::copied:
        if (file_seam::unless_refused("unlink", it->to.native(), [&] { return ::unlink(it->to.c_str()); }) != 0 &&
            errno != ENOENT)
          refused.push_back(posix::os_error("unlink", it->to.native(), errno));
        break;
      case CopyLog::Step::Kind::set_aside:
        // RENAME_NOREPLACE leaves alone whatever has taken the original name since, and reports
        // that step as refused.
        if (::renameat2(AT_FDCWD, it->to.c_str(), AT_FDCWD, it->from.c_str(), RENAME_NOREPLACE) != 0)
          refused.push_back(posix::os_error("renameat2", it->to.native() + ", " + it->from.native(), errno));
        break;
      case CopyLog::Step::Kind::made_dir:
        // A folder that still has entries is not an error: it stays, since something other than
        // this copy may have put them there.
        if (auto r = remove_empty_folder(it->to); !r) refused.push_back(std::move(r.error()));
        break;
      // The target's own file was never changed, so there is nothing to take back.
      case CopyLog::Step::Kind::kept:
        break;
    }
  }
  return refused;
}

// Nothing is removed unless the target exists and is a different file than the source. A regular
// file under `name` stays as well, since only folders and links are handled.
void remove_moved_sources(const HeldFolder& source_root, const std::string& name, const fs::path& target,
                          const CopyHook& before_compare) {
  struct stat sf {}, st {};
  if (::fstatat(source_root.dir.get(), name.c_str(), &sf, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::lstat(target.c_str(), &st) != 0 || same_file(sf, st))
    return;
  if (S_ISDIR(sf.st_mode)) {
    remove_counterparts(source_root, name, target, before_compare);
  } else if (S_ISLNK(sf.st_mode)) {
    // A data folder reached through a link: the link goes, not its files.
    ::unlinkat(source_root.dir.get(), name.c_str(), 0);
  }
}

void remove_moved_sources(const fs::path& source, const fs::path& target, const CopyHook& before_compare) {
  auto parent = hold_folder(source.parent_path());
  if (parent && source.has_filename()) remove_moved_sources(*parent, source.filename().native(), target, before_compare);
}

// After a failed copy the copy's error is returned and the refusals of undo_copy are dropped.
// Success means that the copy is complete: source entries that changed or could not be compared
// may remain.
Result<> move_dir(const fs::path& source, const fs::path& target) {
  if (auto r = check_move(source, target); !r) return r;
  CopyLog log;
  if (auto r = copy_dir(source, target, log); !r) {
    undo_copy(log);
    return r;
  }
  remove_moved_sources(source, target);
  return {};
}

// Entries are deleted from `copy` only; `original` is just read for the comparison.
void remove_identical_copies(const fs::path& copy, const fs::path& original, const CopyHook& before_compare) {
  remove_counterparts(copy, original, before_compare);
}

void remove_temp_files(const fs::path& dir, bool deep) {
  if (posix::Fd held = open_dir_at(AT_FDCWD, dir.c_str())) remove_temp_files_at(held.get(), deep);
}

Result<EntryKind> entry_kind(const fs::path& path, bool follow) {
  struct stat st {};
  const char* call = follow ? "stat" : "lstat";
  if (file_seam::unless_refused(call, path.native(), [&] { return follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st); }) != 0) {
    // An absent path is an ordinary answer, also when a parent is not a folder. With `follow`, a
    // link that leads nowhere gives none as well.
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::none;
    return posix::os_fail(call, path.native(), errno);
  }
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

// True means that this call removed the entry. A folder or an absent path gives false, as does an
// entry that vanished before the unlink, which would take a link itself, not its target.
Result<bool> remove_file_entry(const fs::path& path) {
  auto kind = entry_kind(path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == EntryKind::none || *kind == EntryKind::folder) return false;
  if (file_seam::unless_refused("unlink", path.native(), [&] { return ::unlink(path.c_str()); }) == 0) return true;
  if (errno == ENOENT) return false;
  return posix::os_fail("unlink", path.native(), errno);
}

// Creates the missing folders from the top down and returns just those made by this call,
// outermost first, so a caller that wants to take them back has to go in reverse.
Result<std::vector<fs::path>> make_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    // Links are followed here, so a link to a folder serves as an existing folder.
    auto kind = entry_kind(p, true);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == EntryKind::folder) break;
    if (*kind != EntryKind::none) return posix::os_fail("mkdir", p.native(), ENOTDIR);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (file_seam::unless_refused("mkdir", it->native(), [&] { return ::mkdir(it->c_str(), 0777); }) != 0) {
      if (errno != EEXIST) return posix::os_fail("mkdir", it->native(), errno);
      continue;  // made meanwhile by someone else: not this call's to remove
    }
    made.push_back(*it);
    if (it->has_parent_path()) fileio::sync_dir(it->parent_path());
  }
  return made;
}

Result<std::vector<std::string>> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = file_seam::refused("opendir", dir.native()) ? nullptr : ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing folder gives an empty list, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return names;
    return posix::os_fail("opendir", dir.native(), errno);
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved now because closedir may overwrite it.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return posix::os_fail("readdir", dir.native(), err);
  return names;
}

// rmdir itself tests for emptiness, so no file can slip in between a check and the removal. False
// means that the folder was already gone or still has entries.
Result<bool> remove_empty_folder(const fs::path& path) {
  if (file_seam::unless_refused("rmdir", path.native(), [&] { return ::rmdir(path.c_str()); }) == 0) return true;
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return false;
  return posix::os_fail("rmdir", path.native(), errno);
}

// Unlike copy_entry this follows a link at `from`, reads the copy back before it takes the place
// of `to`, and syncs the folder itself.
Result<> place_copy(const fs::path& from, const fs::path& to) {
  posix::Fd in(file_seam::unless_refused("open", from.native(), [&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!in) return posix::os_fail("open", from.native(), errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return posix::os_fail("fstat", from.native(), errno);
  if (!S_ISREG(st.st_mode)) return posix::os_fail("open", from.native(), EINVAL);
  auto temp = fileio::temp_sibling(to);
  if (!temp) return std::unexpected(temp.error());
  Result<> made = copy_regular(in.get(), st, *temp, from);
  // Both files are opened anew because `in` has been read to its end and the comparison starts at
  // the current offsets. A difference is reported as EIO, and `to` keeps its old content.
  if (made) {
    // What was written is what the source holds, read back from the disk's copy.
    posix::Fd a(::open(from.c_str(), O_RDONLY | O_CLOEXEC)), b(::open(temp->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!a || !b || !same_bytes_fd(a.get(), b.get())) made = posix::os_fail("cmp", temp->native(), EIO);
  }
  if (made && file_seam::unless_refused("rename", temp->native(), [&] { return ::rename(temp->c_str(), to.c_str()); }) != 0)
    made = posix::os_fail("rename", temp->native() + ", " + to.native(), errno);
  if (!made) {
    ::unlink(temp->c_str());
    return made;
  }
  // Makes the rename durable; the file's bytes were synced before it.
  fileio::sync_dir(to.parent_path());
  return {};
}

}  // namespace velmor::platform
