#include "platform/relocate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/posix.h"
#include "core/fileio.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

Result<fs::path> temp_sibling(const fs::path& target) {
  auto suffix = encoding::random_bytes(6);
  if (!suffix) return std::unexpected(suffix.error());
  fs::path temp = target;
  temp += ".tmp." + encoding::hex_lower(*suffix);
  return temp;
}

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

// Puts a copy of the file or link `from` at `to` in one rename, so that `to` is never half-written
// and an existing file there is only replaced by a complete copy.
Result<> copy_entry(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return posix::os_fail(errno);
  auto temp = temp_sibling(to);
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

Result<> make_dirs(const fs::path& target, MoveLog& log) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = target; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return posix::os_fail(errno);
    log.steps.push_back({MoveLog::Step::Kind::made_dir, {}, *it});
  }
  if (!fs::is_directory(target, ec)) return posix::os_fail(ENOTDIR);
  return {};
}

Result<> move_tree(const fs::path& source, const fs::path& target, MoveLog& log) {
  if (auto r = make_dirs(target, log); !r) return r;
  std::error_code ec;
  for (auto it = fs::directory_iterator(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      if (auto r = move_tree(from, to, log); !r) return r;
      continue;
    }
    if (auto r = copy_entry(from, to); !r) return r;
    log.steps.push_back({MoveLog::Step::Kind::moved, from, to});
    fs::remove(from, ec);
    ec.clear();
  }
  if (ec) return fail(ec.message());
  if (::rmdir(source.c_str()) == 0) log.steps.push_back({MoveLog::Step::Kind::removed_dir, source, {}});
  return {};
}

}  // namespace

Result<> move_dir(const fs::path& source, const fs::path& target, MoveLog* log) {
  std::error_code ec;
  const fs::path real_source = fs::weakly_canonical(source, ec);
  if (ec) return fail(ec.message());
  const fs::path real_target = fs::weakly_canonical(target, ec);
  if (ec) return fail(ec.message());
  // A target inside the source would be listed while it is being filled.
  if (fileio::path_is_inside(real_source, real_target)) return posix::os_fail(EINVAL);
  MoveLog local;
  return move_tree(source, target, log != nullptr ? *log : local);
}

void move_back(const MoveLog& log) {
  std::error_code ec;
  for (auto it = log.steps.rbegin(); it != log.steps.rend(); ++it) {
    switch (it->kind) {
      case MoveLog::Step::Kind::removed_dir:
        fs::create_directory(it->from, ec);
        break;
      case MoveLog::Step::Kind::moved:
        if (copy_entry(it->to, it->from)) fs::remove(it->to, ec);
        break;
      case MoveLog::Step::Kind::made_dir:
        ::rmdir(it->to.c_str());
        break;
    }
  }
}

Result<std::optional<ScriptWait>> relocate_launcher(const fs::path& exe, const fs::path& game_dir,
                                                    const fs::path& data_dir, unsigned attempts) {
  const fs::path target = launcher_path(game_dir, exe);
  if (target == exe) return std::optional<ScriptWait>();
  const fs::path new_dir = target.parent_path();
  if (new_dir.empty()) return fail(err::relocate);
  std::error_code ec;
  fs::create_directories(new_dir, ec);
  if (ec) return fail(ec.message());

  MoveLog log;
  std::vector<std::string> moved;
  if (strip_verbatim(data_dir) != strip_verbatim(new_dir)) {
    for (const char* name : {"data", "cache"}) {
      const fs::path from = data_dir / name;
      if (!fs::is_directory(from, ec)) continue;
      if (auto r = move_dir(from, new_dir / name, &log); !r) {
        move_back(log);
        return std::unexpected(r.error());
      }
      moved.emplace_back(name);
    }
  }
  auto script = start_relocate_script({exe, target, data_dir, moved, attempts});
  if (!script) {
    move_back(log);
    return std::unexpected(script.error());
  }
  return std::optional<ScriptWait>(std::move(*script));
}

}  // namespace velmor::platform
