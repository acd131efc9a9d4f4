// Facts about the running process: where its executable is and the working folder.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"

namespace velmor::platform {

// The running executable's path, links resolved (the system's own record of it).
Result<std::filesystem::path> self_exe();
// The working folder, when it can be read.
std::optional<std::filesystem::path> current_dir();

}  // namespace velmor::platform
