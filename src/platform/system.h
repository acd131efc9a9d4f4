// Facts about the running process and its machine: the executable, the working folder, the host
// name and the user's home folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace velmor::platform {

// The running executable's path, links resolved (the system's own record of it).
Result<std::filesystem::path> self_exe();
// The working folder, when it can be read.
std::optional<std::filesystem::path> current_dir();
// The machine's host name ("" when it cannot be read).
std::string host_name();
// $HOME when it is an absolute path.
std::optional<std::filesystem::path> home_dir();

}  // namespace velmor::platform
