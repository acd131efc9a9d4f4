// The user's base folders by the XDG rules: a variable holding an absolute path wins, else a folder
// under $HOME; a relative value is ignored.
//
//   data_home()    $XDG_DATA_HOME, else ~/.local/share    (the roaming application data)
//   config_home()  $XDG_CONFIG_HOME, else ~/.config
//   runtime_dir()  $XDG_RUNTIME_DIR, else private_temp_dir() (sockets and locks live there)
//   private_temp_dir()  velmor-launcher-<uid> in $TMPDIR (when absolute), else in /tmp: created 0700
//                  and checked to be this user's private folder (a real folder, owned by this user,
//                  no access for anyone else); one that fails the check is refused, never repaired
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace velmor::platform::xdg {

// The rule itself: `value` when it is absolute, else `home`/`fallback` when `home` is absolute.
std::optional<std::filesystem::path> base_dir(const char* value, const char* home,
                                              std::string_view fallback);

std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> config_home();
Result<std::filesystem::path> runtime_dir();
Result<std::filesystem::path> private_temp_dir();

}  // namespace velmor::platform::xdg
