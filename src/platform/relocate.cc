#include "platform/relocate.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/encoding.h"
#include "core/error_keys.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/posix.h"
#include "platform/file_lock.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

// The relocation record is a handful of paths; anything larger is not one.
constexpr off_t kMaxRecordBytes = 1 << 16;

// The data folders a relocation moves, in order.
constexpr const char* kMovedFolders[] = {"data", "cache"};

Result<> copy_regular(int in, const struct stat& st, const fs::path& temp) {
  posix::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return posix::os_fail(errno);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posix::os_fail(errno);
    if (n == 0) break;
    if (auto w = posix::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
      return w;
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return posix::os_fail(errno);
  if (::fsync(out.get()) != 0) return posix::os_fail(errno);
  return out.close();
}

// Puts a copy of the file or link `from` at `to` in one rename, so that `to` is never half-written.
Result<> copy_entry(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return posix::os_fail(errno);
  auto temp = fileio::temp_sibling(to);
  if (!temp) return std::unexpected(temp.error());
  Result<> made;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(from, ec);
    if (ec) return fail(ec.message());
    if (::symlink(link.c_str(), temp->c_str()) != 0) return posix::os_fail(errno);
  } else if (S_ISREG(st.st_mode)) {
    posix::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return posix::os_fail(errno);
    made = copy_regular(in.get(), st, *temp);
  } else {
    return posix::os_fail(ENOTSUP);  // sockets, pipes, devices
  }
  if (made && ::rename(temp->c_str(), to.c_str()) != 0) made = posix::os_fail(errno);
  if (!made) ::unlink(temp->c_str());
  return made;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  posix::Fd fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  posix::Fd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fa || !fb) return false;
  std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
  for (;;) {
    const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
    if (na < 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(na)) {
      const ssize_t nb = ::read(fb.get(), bb.data() + got, static_cast<std::size_t>(na) - got);
      if (nb <= 0) return false;
      got += static_cast<std::size_t>(nb);
    }
    if (ba.compare(0, got, bb, 0, got) != 0) return false;
    if (na == 0) {
      char extra;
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
    return !ea && !eb && la == lb;
  }
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  return same_bytes(a, b);
}

Result<> make_dirs(const fs::path& target, CopyLog& log) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = target; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return posix::os_fail(errno);
    log.steps.push_back({CopyLog::Step::Kind::made_dir, {}, *it});
    if (it->has_parent_path()) fileio::sync_dir(it->parent_path());
  }
  if (!fs::is_directory(target, ec)) return posix::os_fail(ENOTDIR);
  return {};
}

Result<> copy_tree(const fs::path& source, const fs::path& target, CopyLog& log, const CopyHook& hook) {
  if (auto r = make_dirs(target, log); !r) return r;
  std::error_code ec;
  for (auto it = fs::directory_iterator(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      if (auto r = copy_tree(from, to, log, hook); !r) return r;
      continue;
    }
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0 && !S_ISDIR(there.st_mode)) {
      if (same_content(from, to)) {
        // Already there (an earlier, cut-short copy): kept as it is, so that undoing this copy
        // never removes it; only the mode follows the source.
        struct stat mine {};
        if (S_ISREG(there.st_mode) && ::lstat(from.c_str(), &mine) == 0) ::chmod(to.c_str(), mine.st_mode & 07777);
        if (hook) hook(to);
        continue;
      }
      auto kept = fileio::set_aside(to, ".replaced");
      if (!kept) return std::unexpected(kept.error());
      log.steps.push_back({CopyLog::Step::Kind::set_aside, to, *kept});
    }
    if (auto r = copy_entry(from, to); !r) return r;
    log.steps.push_back({CopyLog::Step::Kind::copied, from, to});
    if (hook) hook(to);
  }
  if (ec) return fail(ec.message());
  fileio::sync_dir(target);
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Deletes from `dir` each file or link whose counterpart in `other` exists, is of the same kind and
// is not the same file (device and inode), with `same_content_only` only one that holds the same;
// folders found in both are walked alike; then `dir` goes when it is left empty.
void remove_counterparts(const fs::path& dir, const fs::path& other, bool same_content_only) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  for (const fs::path& here : entries) {
    const fs::path there = other / here.filename();
    struct stat sh {}, st {};
    if (::lstat(here.c_str(), &sh) != 0) continue;
    if (::lstat(there.c_str(), &st) != 0 || same_file(sh, st)) continue;  // never the only copy
    if (S_ISDIR(sh.st_mode) != S_ISDIR(st.st_mode)) continue;
    if (S_ISDIR(sh.st_mode)) {
      remove_counterparts(here, there, same_content_only);
    } else if (!same_content_only || same_content(here, there)) {
      ::unlink(here.c_str());
    }
  }
  ::rmdir(dir.c_str());
}

bool same_place(const fs::path& a, const fs::path& b) {
  if (strip_verbatim(a) == strip_verbatim(b)) return true;
  std::error_code ea, eb;
  const fs::path ra = fs::weakly_canonical(a, ea), rb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ra == rb;
}

// The record's fields, each ended by a NUL (which no path holds): old data root, old executable,
// then the copied folder names.
std::string record_text(const fs::path& from, const fs::path& exe, const std::vector<std::string>& names) {
  std::string out = from.native() + '\0' + exe.native() + '\0';
  for (const std::string& n : names) out += n + '\0';
  return out;
}

struct Record {
  fs::path from, exe;
  std::vector<std::string> names;
};

std::optional<Record> read_record(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRecordBytes)
    return std::nullopt;
  auto read = fileio::read_regular_file_if_exists(file, kMaxRecordBytes);
  if (!read || !*read) return std::nullopt;
  const std::optional<std::string>& text = *read;
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text->find('\0', start)) != std::string::npos; start = nul + 1)
    fields.push_back(text->substr(start, nul - start));
  if (start != text->size() || fields.size() < 2 || fields[0].empty() || fields[1].empty()) return std::nullopt;
  Record r{fields[0], fields[1], {fields.begin() + 2, fields.end()}};
  for (const std::string& n : r.names)
    if (std::ranges::find_if(kMovedFolders, [&](const char* m) { return n == m; }) == std::end(kMovedFolders))
      return std::nullopt;
  return r;
}

bool exists_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Deletes left "<exe name>.part.<digits>" copies in `dir`.
void remove_part_files(const fs::path& dir, const fs::path& exe_name) {
  const std::string prefix = exe_name.native() + ".part.";
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(it->path().c_str());
  }
}


// Deletes the temporary siblings ("<name>.tmp.<hex>") that a killed copy or write left in `dir`,
// and with `deep` in every folder below it (never through a link).
void remove_temp_files(const fs::path& dir, bool deep) {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      if (deep) folders.push_back(it->path());
    } else if (fileio::is_temp_sibling_name(it->path().filename().native())) {
      ::unlink(it->path().c_str());
    }
  }
  for (const fs::path& f : folders) remove_temp_files(f, true);
}

// The temporary files of a killed move into `new_dir`: its own and those in its data folders.
void remove_move_temp_files(const fs::path& new_dir) {
  remove_temp_files(new_dir, false);
  for (const char* name : kMovedFolders) remove_temp_files(new_dir / name, true);
}

// A move from `data_root` that ended before its executable stood in place (a kill, or a script
// whose copies all failed) may have left a copy of the data in its new folder, which its lock in
// `data_root` names. That copy goes, unless the new folder is `keep` (the next move's own).
void remove_abandoned_copy(const fs::path& data_root, const fs::path& keep) {
  auto text = fileio::read_regular_file_if_exists(data_root / kRelocationLockName, kMaxRecordBytes);
  if (!text || !*text || (*text)->empty()) return;
  const fs::path target = **text;
  const fs::path new_dir = target.parent_path();
  if (!target.is_absolute() || new_dir.empty()) return;
  if (exists_entry(target)) {
    // The move completed: its lock here has done its work once the moved launcher runs.
    if (keep.empty() && same_place(new_dir, data_root)) remove_free_lock(data_root / kRelocationLockName);
    return;
  }
  if (same_place(new_dir, data_root) || (!keep.empty() && same_place(new_dir, keep))) return;
  if (auto stale = read_record(new_dir / kRelocationRecordName); stale && same_place(stale->from, data_root))
    ::unlink((new_dir / kRelocationRecordName).c_str());
  remove_move_temp_files(new_dir);
  // What exists only there stays, so nothing is lost.
  for (const char* name : kMovedFolders) remove_counterparts(new_dir / name, data_root / name, true);
  remove_free_lock(new_dir / kRelocationLockName);
  remove_free_lock(data_root / kRelocationLockName);
}

}  // namespace

Result<> check_move(const fs::path& source, const fs::path& target, const fs::path& fence) {
  std::error_code ec;
  const fs::path real_source = fs::canonical(fence.empty() ? source : fence, ec);
  if (ec) return fail(ec.message());
  auto lands_in_source = [&](const fs::path& t) {
    std::error_code e;
    const fs::path real = fs::weakly_canonical(t, e);
    return e || fileio::path_is_inside(real_source, real);
  };
  if (lands_in_source(target)) return posix::os_fail(EINVAL);
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(st)) continue;
    if (lands_in_source(target / it->path().lexically_relative(source))) return posix::os_fail(EINVAL);
  }
  if (ec) return fail(ec.message());
  return {};
}

Result<> copy_dir(const fs::path& source, const fs::path& target, CopyLog& log, const CopyHook& after_copy) {
  return copy_tree(source, target, log, after_copy);
}

void undo_copy(const CopyLog& log) {
  for (auto it = log.steps.rbegin(); it != log.steps.rend(); ++it) {
    switch (it->kind) {
      case CopyLog::Step::Kind::copied:
        ::unlink(it->to.c_str());
        break;
      case CopyLog::Step::Kind::set_aside:
        ::renameat2(AT_FDCWD, it->to.c_str(), AT_FDCWD, it->from.c_str(), RENAME_NOREPLACE);
        break;
      case CopyLog::Step::Kind::made_dir:
        ::rmdir(it->to.c_str());
        break;
    }
  }
}

void remove_moved_sources(const fs::path& source, const fs::path& target) {
  struct stat sf {}, st {};
  if (::lstat(source.c_str(), &sf) != 0 || ::lstat(target.c_str(), &st) != 0 || same_file(sf, st)) return;
  if (S_ISDIR(sf.st_mode)) {
    remove_counterparts(source, target, false);
  } else if (S_ISLNK(sf.st_mode)) {
    ::unlink(source.c_str());  // a data folder reached through a link: the link goes, not its files
  }
}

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

Result<std::optional<ScriptWait>> relocate_launcher(const fs::path& exe, const fs::path& game_dir,
                                                    const fs::path& data_dir, unsigned attempts,
                                                    const CopyHook& after_copy) {
  const fs::path target = launcher_path(game_dir, exe);
  if (target == exe) return std::optional<ScriptWait>();
  const fs::path new_dir = target.parent_path();
  if (new_dir.empty()) return fail(err::relocate);
  std::error_code ec;
  fs::create_directories(new_dir, ec);
  if (ec) return fail(ec.message());
  const bool moves_data = !same_place(data_dir, new_dir);

  // Every folder is checked before anything is touched: no target may lead into the data root.
  std::vector<std::string> names;
  if (moves_data) {
    for (const char* name : kMovedFolders) {
      if (!fs::is_directory(data_dir / name, ec)) continue;
      if (auto r = check_move(data_dir / name, new_dir / name, data_dir); !r) return std::unexpected(r.error());
      names.emplace_back(name);
    }
  }
  // A copy that an earlier, killed move left elsewhere goes; so do the temporary files of one here.
  remove_abandoned_copy(data_dir, new_dir);
  remove_move_temp_files(new_dir);

  // The move is visible in both places, to a launcher started from either, until its script ends.
  std::vector<FileLock> locks;
  std::vector<fs::path> lock_files;
  CopyLog log;
  fs::path record;
  auto undo = [&] {
    if (!record.empty()) ::unlink(record.c_str());
    undo_copy(log);
    for (const fs::path& f : lock_files) ::unlink(f.c_str());
  };
  std::vector<fs::path> lock_places{data_dir};
  if (moves_data) lock_places.push_back(new_dir);
  for (const fs::path& place : lock_places) {
    auto lock = FileLock::take(place / kRelocationLockName, target.native());
    if (!lock) {
      undo();
      return std::unexpected(lock.error());
    }
    lock_files.push_back(place / kRelocationLockName);
    locks.push_back(std::move(*lock));
  }
  for (const std::string& name : names) {
    if (auto r = copy_dir(data_dir / name, new_dir / name, log, after_copy); !r) {
      undo();
      return std::unexpected(r.error());
    }
  }
  if (!names.empty()) {
    // The commit of the copy: written (and flushed) only once every copied file is on disk.
    if (auto w = fileio::write_file_atomic(new_dir / kRelocationRecordName, record_text(data_dir, exe, names));
        !w) {
      undo();
      return std::unexpected(w.error());
    }
    record = new_dir / kRelocationRecordName;
  }
  std::vector<int> held;
  for (const FileLock& lock : locks) held.push_back(lock.fd());
  auto script = start_relocate_script({exe, target, record, attempts, held});
  if (!script) {
    undo();
    return std::unexpected(script.error());
  }
  return std::optional<ScriptWait>(std::move(*script));
}

void tidy_after_scripts(const fs::path& exe, const fs::path& game_dir, const fs::path& data_root) {
  if (auto record = read_record(data_root / kRelocationRecordName)) {
    // The old executable goes only after the new one stands complete: once it is gone, the copy
    // here is the launcher's data and the old one is left over. While it exists, both stay.
    if (!exists_entry(record->exe)) {
      for (const std::string& name : record->names) remove_moved_sources(record->from / name, data_root / name);
      remove_free_lock(record->from / kRelocationLockName);
      remove_move_temp_files(data_root);
      ::unlink((data_root / kRelocationRecordName).c_str());
      remove_free_lock(data_root / kRelocationLockName);
    }
  }
  if (!exe.has_filename()) return;
  // The apply-update script copies beside the executable; the relocation script lives in, and
  // copies into, the "launcher" folder of the game folder (this executable's own folder once moved).
  const fs::path own_dir = exe.parent_path();
  remove_part_files(own_dir, exe.filename());
  const fs::path home = game_dir / "launcher";
  ::unlink((home / kRelocateScriptName).c_str());
  remove_temp_files(home, false);
  // This launcher still runs from its old place: the copy that a move from here left, wherever
  // it went, is no longer the launcher's data.
  remove_abandoned_copy(data_root, {});
  if (same_place(home, own_dir)) return;
  remove_part_files(home, exe.filename());
  if (same_place(home, data_root)) return;
  // A record there of a move from this data root belongs to a relocation that never completed.
  if (auto stale = read_record(home / kRelocationRecordName); stale && same_place(stale->from, data_root))
    ::unlink((home / kRelocationRecordName).c_str());
}

}  // namespace velmor::platform
