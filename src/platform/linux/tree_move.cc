#include "platform/tree_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "core/fileio.h"
#include "core/posix.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

Result<> copy_regular(int in, const struct stat& st, const fs::path& temp) {
  posix::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return posix::os_fail("open", temp.native(), errno);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posix::os_fail("read", errno);
    if (n == 0) break;
    if (auto w = posix::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), temp.native()); !w)
      return w;
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return posix::os_fail("fchmod", temp.native(), errno);
  if (::fsync(out.get()) != 0) return posix::os_fail("fsync", temp.native(), errno);
  return out.close();
}

// Puts a copy of the file or link `from` at `to` in one rename, so that `to` is never half-written.
Result<> copy_entry(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return posix::os_fail("lstat", from.native(), errno);
  auto temp = fileio::temp_sibling(to);
  if (!temp) return std::unexpected(temp.error());
  Result<> made;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(from, ec);
    if (ec) return posix::os_fail("readlink", from.native(), ec.value());
    if (::symlink(link.c_str(), temp->c_str()) != 0) return posix::os_fail("symlink", temp->native(), errno);
  } else if (S_ISREG(st.st_mode)) {
    posix::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return posix::os_fail("open", from.native(), errno);
    made = copy_regular(in.get(), st, *temp);
  } else {
    return posix::os_fail("copy", from.native(), ENOTSUP);  // sockets, pipes, devices
  }
  if (made && ::rename(temp->c_str(), to.c_str()) != 0) made = posix::os_fail("rename", temp->native() + ", " + to.native(), errno);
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
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return posix::os_fail("mkdir", it->native(), errno);
    log.steps.push_back({CopyLog::Step::Kind::made_dir, {}, *it});
    if (it->has_parent_path()) fileio::sync_dir(it->parent_path());
  }
  if (!fs::is_directory(target, ec)) return posix::os_fail("mkdir", target.native(), ENOTDIR);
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

// Deletes from `dir` each file or link whose counterpart in `other` exists, is of the same kind, is
// not the same file (device and inode) and holds the same; folders found in both are walked alike;
// then `dir` goes when it is left empty.
void remove_counterparts(const fs::path& dir, const fs::path& other) {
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
      remove_counterparts(here, there);
    } else if (same_content(here, there)) {
      ::unlink(here.c_str());
    }
  }
  ::rmdir(dir.c_str());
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
    remove_counterparts(source, target);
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

void remove_identical_copies(const fs::path& copy, const fs::path& original) {
  remove_counterparts(copy, original);
}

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

}  // namespace velmor::platform
