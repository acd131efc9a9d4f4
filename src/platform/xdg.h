// The user's base folders by the XDG rules: a variable holding an absolute path wins, else a folder
// under $HOME; a relative value is ignored.
//
//   data_home()    $XDG_DATA_HOME, else ~/.local/share    (the roaming application data)
//   config_home()  $XDG_CONFIG_HOME, else ~/.config
//   cache_home()   $XDG_CACHE_HOME, else ~/.cache
//   runtime_dir()  $XDG_RUNTIME_DIR when it is a private folder of this user (as checked below), else
//                  the private runtime folder (sockets and locks live there); a value that fails the
//                  check is said once on the error stream
//   the private runtime folder  "velmor-launcher-runtime" in cache_home(), a folder that only this user
//                  can make: created 0700 (its missing parents as usual) and checked to be this user's
//                  private folder (a real folder, owned by this user, no access for anyone else);
//                  one that fails the check is refused, never repaired. Never a name in a folder
//                  that other users may write, such as /tmp.
//   open_runtime_dir()  the folder runtime_dir() names, held open from its check on: the check is
//                  made on the open folder itself, and what is made in it later goes through that
//                  descriptor, so a folder renamed away after the check and replaced by a link (in
//                  a parent that others may write) is never reached by its path again.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/posix.h"

namespace velmor::platform::xdg {

// The rule itself: `value` when it is absolute, else `home`/`fallback` when `home` is absolute.
std::optional<std::filesystem::path> base_dir(const char* value, const std::optional<std::filesystem::path>& home,
                                              std::string_view fallback);

std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> config_home();
std::optional<std::filesystem::path> cache_home();
Result<std::filesystem::path> runtime_dir();

// A folder held open (for openat, and "/proc/self/fd/<fd>/<name>" where a path is needed), with
// the path it was opened by, which names it in messages only.
struct HeldFolder {
  std::filesystem::path path;
  std::shared_ptr<const posix::Fd> fd;
  // "<path>/<name>", for messages.
  std::filesystem::path shown(std::string_view name) const { return path / name; }
};
Result<HeldFolder> open_runtime_dir();
// `dir` held open as it is (links on the way followed), with no check: for a folder the caller
// made or checked itself.
Result<HeldFolder> hold_folder(const std::filesystem::path& dir);

}  // namespace velmor::platform::xdg
