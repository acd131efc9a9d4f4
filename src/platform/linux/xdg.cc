#include "platform/xdg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/error_stream.h"
#include "core/posix.h"
#include "platform/system.h"

namespace velmor::platform::xdg {

namespace fs = std::filesystem;

std::optional<fs::path> base_dir(const char* value, const std::optional<fs::path>& home, std::string_view fallback) {
  if (value != nullptr && value[0] == '/') return fs::path(value);
  if (home && home->is_absolute()) return *home / fs::path(fallback);
  return std::nullopt;
}

std::optional<fs::path> data_home() {
  return base_dir(std::getenv("XDG_DATA_HOME"), home_dir(), ".local/share");
}

std::optional<fs::path> config_home() {
  return base_dir(std::getenv("XDG_CONFIG_HOME"), home_dir(), ".config");
}

std::optional<fs::path> cache_home() {
  return base_dir(std::getenv("XDG_CACHE_HOME"), home_dir(), ".cache");
}

namespace {

// `dir` opened when it is a real folder (no link), owned by this user, with no access for anyone
// else; the checks are made on the open folder, so the folder held is the one that passed them.
Result<posix::Fd> open_private(const fs::path& dir) {
  posix::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
    return fail(dir.string() + " is not a private folder of this user", posix::os_error("open", dir.native(), errno));
  }
  if (!fd) return posix::os_fail("open", dir.native(), errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return posix::os_fail("fstat", dir.native(), errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(dir.string() + " is not a private folder of this user");
  return fd;
}

Result<HeldFolder> held(fs::path dir, Result<posix::Fd> fd) {
  if (!fd) return fail(std::move(fd.error()));
  return HeldFolder{std::move(dir), std::make_shared<const posix::Fd>(std::move(*fd))};
}

Result<HeldFolder> open_private_runtime_dir() {
  const auto base = cache_home();
  if (!base) return fail("no runtime folder: neither XDG_RUNTIME_DIR nor HOME is an absolute path");
  const fs::path own = *base / "velmor-launcher-runtime";
  // Its parents are the user's own folders; only the folder itself needs to be private.
  std::error_code ec;
  fs::create_directories(*base, ec);
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return posix::os_fail("mkdir", own.native(), errno);
  return held(own, open_private(own));
}

}  // namespace

Result<HeldFolder> open_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    // Another user who can write there could hold the lock and the socket first, and would learn
    // where this launcher works: such a folder is passed over, and said so once.
    if (auto fd = open_private(xdg)) return held(xdg, std::move(fd));
    static const bool said = [&] {
      say("XDG_RUNTIME_DIR " + std::string(xdg) + " is not a private folder of this user; using its own folder instead");
      return true;
    }();
    (void)said;
  }
  return open_private_runtime_dir();
}

Result<HeldFolder> hold_folder(const fs::path& dir) {
  posix::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return posix::os_fail("open", dir.native(), errno);
  return HeldFolder{dir, std::make_shared<const posix::Fd>(std::move(fd))};
}

Result<fs::path> runtime_dir() {
  auto dir = open_runtime_dir();
  if (!dir) return fail(std::move(dir.error()));
  return std::move(dir->path);
}

}  // namespace velmor::platform::xdg
