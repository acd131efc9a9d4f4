#include "app/relocation.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "platform/file_lock.h"
#include "platform/relocate.h"
#include "platform/system.h"

namespace velmor::app {

namespace fs = std::filesystem;

Result<> wait_for_move(const fs::path& data_root, const fs::path& exe, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto released = platform::wait_for_unlock(data_root / platform::kRelocationLockName, deadline,
                                            [](const std::string& target) {
                                              const std::string line = "relocation: the launcher is being moved to " +
                                                                       target + "; waiting for the move to end\n";
                                              std::fputs(line.c_str(), stderr);
                                            });
  if (!released) {
    return fail("relocation: the launcher's move has not ended within " + std::to_string(bound.count() / 1000) +
                " s (" + released.error().message + "); start the launcher again once it has");
  }
  if (!*released) return {};
  std::error_code ec;
  const fs::path moved = (*released)->text;
  if (fs::exists(exe, ec) || moved.empty() || !moved.is_absolute() || !fs::is_regular_file(moved, ec)) return {};
  // The move took this launcher's executable: the moved one runs from the data's new place.
  std::fputs(("relocation: the launcher has moved to " + moved.native() + "; starting it from there\n").c_str(),
             stderr);
  auto ran = platform::run_instead(moved);
  return fail("relocation: the moved launcher " + moved.native() +
              " cannot be started: " + (ran ? std::string() : ran.error().message));
}

}  // namespace velmor::app
