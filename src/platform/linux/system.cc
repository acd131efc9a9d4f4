/*
 * Answers questions about the running process and its surroundings on Linux, and adjusts a few
 * process-wide settings. Refusals by the system come back as an error, an empty optional or an
 * empty value, depending on the function. The environment readers build on env, and install_root
 * builds on filesystem_root. run_instead and take_env change the working folder and the
 * environment, which all threads share.
 */
#include "platform/system.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/posix.h"

namespace velmor::platform {

namespace fs = std::filesystem;

Result<fs::path> self_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return posix::os_fail("readlink", "/proc/self/exe", ec.value());
  return exe;
}

Result<> forbid_core_dumps() {
  // The flag also restricts ptrace and /proc access by other processes of the user. An execve
  // normally resets it, so a program started in place of this one has to set it again.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return posix::os_fail("prctl(PR_SET_DUMPABLE)", errno);
  return {};
}

// Returns only on failure, and then the working folder may already have changed. `exe` should be
// absolute or a bare name, since execv resolves it after the chdir.
Result<> run_instead(const fs::path& exe) {
  const fs::path dir = exe.parent_path();
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) return posix::os_fail("chdir", dir.native(), errno);
  std::string program = exe.native();
  char* argv[] = {program.data(), nullptr};
  ::execv(argv[0], argv);
  return posix::os_fail("execv", exe.native(), errno);
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::string host_name() {
  // The last byte stays zero because gethostname need not terminate a name it cuts short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The value is copied before the variable goes; children started later no longer inherit it.
std::optional<std::string> take_env(const char* name) {
  auto value = env(name);
  if (value) ::unsetenv(name);
  return value;
}

namespace {
std::string env_either(const char* lower, const char* upper) {
  // The lower-case name wins, and an empty value counts as unset, so the upper-case one is tried
  // next.
  for (const char* name : {lower, upper})
    if (auto v = env(name); v && !v->empty()) return *v;
  return {};
}
}  // namespace

http::Proxies env_proxies() {
  return http::Proxies{.http = env_either("http_proxy", "HTTP_PROXY"),
                       .https = env_either("https_proxy", "HTTPS_PROXY"),
                       .all = env_either("all_proxy", "ALL_PROXY"),
                       .none_for = env_either("no_proxy", "NO_PROXY")};
}

std::optional<std::string> computer_name() { return env("COMPUTERNAME"); }

std::optional<fs::path> home_dir() {
  auto home = env("HOME");
  // An empty or relative HOME is treated as none.
  if (!home || !home->starts_with('/')) return std::nullopt;
  return fs::path(*home);
}

// Climbs from the real path as long as the parent is on the same device: "/home/u/app" gives
// "/home" when that is a mount of its own, and "/" otherwise. An empty path means failure.
fs::path filesystem_root(const fs::path& path) {
  std::error_code ec;
  fs::path at = fs::canonical(path, ec);
  if (ec) return {};
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return {};
  const dev_t device = st.st_dev;
  while (at.has_parent_path() && at.parent_path() != at) {
    const fs::path up = at.parent_path();
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
    at = up;
  }
  return at;
}

// Prefers the home folder when it shares a device with `exe_dir`, even if `exe_dir` is not below
// it.
fs::path install_root(const fs::path& exe_dir, const std::optional<fs::path>& home) {
  const fs::path root = filesystem_root(exe_dir);
  if (root.empty() || !home) return root;
  struct stat at {}, home_st {};
  if (::stat(exe_dir.c_str(), &at) == 0 && ::stat(home->c_str(), &home_st) == 0 &&
      at.st_dev == home_st.st_dev)
    return *home;
  return root;
}

void bound_memory_arenas() {
  // Four: a check or an update run does its large allocations on the one thread that runs it; the
  // hash and download workers allocate little and mostly from their thread caches.
  (void)::mallopt(M_ARENA_MAX, 4);
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace velmor::platform
