#include "platform/system.h"

#include <system_error>

namespace velmor::platform {

namespace fs = std::filesystem;

Result<fs::path> self_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe;
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

}  // namespace velmor::platform
