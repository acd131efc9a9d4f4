// The user's base folders by the XDG rules: a variable holding an absolute path wins, else a folder
// under $HOME; a relative value is ignored.
//
//   data_home()    $XDG_DATA_HOME, else ~/.local/share    (the roaming application data)
//   config_home()  $XDG_CONFIG_HOME, else ~/.config
//   cache_home()   $XDG_CACHE_HOME, else ~/.cache
//   runtime_dir()  $XDG_RUNTIME_DIR when it is a private folder of this user (as checked below), else
//                  private_runtime_dir() (sockets and locks live there); a value that fails the check
//                  is said once on the error stream
//   private_runtime_dir()  "velmor-launcher-runtime" in cache_home(), a folder that only this user
//                  can make: created 0700 (its missing parents as usual) and checked to be this user's
//                  private folder (a real folder, owned by this user, no access for anyone else);
//                  one that fails the check is refused, never repaired. Never a name in a folder
//                  that other users may write, such as /tmp.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace velmor::platform::xdg {

// The rule itself: `value` when it is absolute, else `home`/`fallback` when `home` is absolute.
std::optional<std::filesystem::path> base_dir(const char* value, const std::optional<std::filesystem::path>& home,
                                              std::string_view fallback);

std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> config_home();
std::optional<std::filesystem::path> cache_home();
Result<std::filesystem::path> runtime_dir();
Result<std::filesystem::path> private_runtime_dir();

}  // namespace velmor::platform::xdg
