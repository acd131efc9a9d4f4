// The process snapshot on /proc.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/posix.h"
#include "platform/process.h"
#include "platform/linux/procfs.h"

namespace velmor::platform {

namespace {

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Only the first argument is read: a long command line (a compiler's, say) costs no more than a
// short one.
std::string first_argument(const std::string& dir) {
  return procfs::read_small(dir + "/cmdline", procfs::Until::first_nul);
}

std::string image_name(const std::string& dir, const std::string& argv0) {
  char target[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
    std::string_view exe(target, static_cast<std::size_t>(n));
    // An executable replaced or removed while it runs still names its process.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.ends_with(deleted)) exe.remove_suffix(deleted.size());
    return std::string(path_file_name(exe));
  }
  return std::string(path_file_name(argv0));
}

}  // namespace

namespace procfs {

std::string read_small(const std::string& path, Until until) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t take = static_cast<std::size_t>(n);
      const void* nul = until == Until::first_nul ? std::memchr(buf, '\0', take) : nullptr;
      if (nul != nullptr) take = static_cast<std::size_t>(static_cast<const char*>(nul) - buf);
      out.append(buf, take);
      if (nul != nullptr) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return out;
}

// The fields after the command name, which sits in parentheses and may itself hold parentheses
// and spaces (hence the last ")"). The state is field 3, the start time field 22.
std::optional<Stat> read_stat(const std::string& dir) {
  const std::string text = read_small(dir + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  Stat out;
  out.state = text[close + 2];
  std::size_t at = close + 2;
  for (int field = 3; field < 22; ++field) {
    at = text.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  char* end = nullptr;
  out.start_time = std::strtoull(text.c_str() + at, &end, 10);
  if (end == text.c_str() + at) return std::nullopt;
  return out;
}

}  // namespace procfs

std::string_view path_file_name(std::string_view path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::string_view rest = path;
  for (;;) {
    while (!rest.empty() && is_sep(rest.back())) rest.remove_suffix(1);
    std::size_t start = rest.size();
    while (start > 0 && !is_sep(rest[start - 1])) --start;
    std::string_view last = rest.substr(start);
    if (last == ".") {
      rest = rest.substr(0, start);
      if (rest.empty()) return {};
      continue;
    }
    if (last == "..") return {};
    // A bare drive ("C:") is no file name.
    if (start == 0 && last.size() == 2 && last[1] == ':') return {};
    return last;
  }
}

Result<std::vector<ProcessEntry>> process_snapshot(const ProcessNameFilter& keep) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return posix::os_fail("opendir", "/proc", errno);
  const uid_t me = ::geteuid();
  std::vector<ProcessEntry> out;
  // readdir reports its failure only through errno, so errno is cleared before every call.
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(proc.get());
    if (e == nullptr) {
      if (errno != 0) return posix::os_fail("readdir", "/proc", errno);
      break;
    }
    if (!all_digits(e->d_name)) continue;
    unsigned long pid = std::strtoul(e->d_name, nullptr, 10);
    if (pid == 0 || pid > 0xFFFFFFFFul) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;  // gone, or not ours
    const std::string argv0 = first_argument(dir);
    ProcessEntry entry{static_cast<std::uint32_t>(pid), image_name(dir, argv0),
                       std::string(path_file_name(argv0)), 0};
    if (keep && !keep(entry.image, entry.argv0_name)) continue;
    // Read last, so that a zombie (which has no executable and no arguments left) is left out
    // even when its names were taken before it ended.
    const auto stat = procfs::read_stat(dir);
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;  // gone, or a zombie
    entry.start_time = stat->start_time;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<ProcessEntry>> process_snapshot() { return process_snapshot(nullptr); }

}  // namespace velmor::platform
