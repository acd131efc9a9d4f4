// Running Windows programs through the real wine in a test's own wine prefix.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmor::test {

// The environment for wine in the prefix `prefix` (its first start builds it): quiet, and without
// the installer dialogs for Mono and Gecko, which would wait for a player.
std::map<std::string, std::string> wine_environment(const std::filesystem::path& prefix);
// The same with the system's PATH alone, so that the real wine runs, and set in this process too, so
// that the test's own wine programs share the prefix.
std::map<std::string, std::string> use_real_wine(const std::filesystem::path& prefix);

// The launcher's token relays that run in the wine prefix `prefix`, by Linux pid.
std::vector<pid_t> token_relays(const std::filesystem::path& prefix);

// The Windows path by which a program under wine reaches `path`: through wine's drive Z:, the root,
// with Windows' separators ("Z:\home\..."), as wine shows such a path to the program.
std::string windows_path(const std::filesystem::path& path);

}  // namespace velmor::test
