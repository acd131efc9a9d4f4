// Shortcuts to the launcher on the user's desktop and in the user's application menu.
//
// Linux: a shortcut is a freedesktop desktop entry, "<name>.desktop", written whole through a
// temporary sibling (the desktop copy executable, 0755, as desktops ask before they start one), with
// Exec naming the target, Path its working folder and Icon "velmor-launcher", the launcher's own
// icons installed into the user's hicolor theme. Every value is escaped by the desktop-entry rules,
// so any path starts the right file; a value holding a control character or text that is not UTF-8
// is refused (such a shortcut is not created).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"

namespace velmor::platform {

// The game configuration's `shortcutName`, else the branding's `name`, else "Launcher" (each
// trimmed), with each of \ / : * ? " < > | made a blank, trimmed again, then ".lnk".
std::string shortcut_file_name(const Config& config);

struct ShortcutFolders {
  std::optional<std::filesystem::path> desktop;   // the user's desktop folder
  std::optional<std::filesystem::path> programs;  // the user's application menu folder
  std::optional<std::filesystem::path> icons;     // the user's icon themes
  // XDG_DESKTOP_DIR of user-dirs.dirs in $XDG_CONFIG_HOME (~/.config), else ~/Desktop;
  // $XDG_DATA_HOME (~/.local/share) with "applications" and "icons".
  static ShortcutFolders current();
};

// Makes the shortcut `file_name` to `target` (started in `working_dir`) on the desktop and/or in
// the menu and answers the paths made, desktop first. "err.noDesktop" / "err.noStartMenu" when a
// requested folder cannot be had (nothing is made then); "err.shortcut" when none of the requested
// ones could be made. Both false: nothing is touched and the list is empty.
Result<std::vector<std::filesystem::path>> create_shortcuts(const ShortcutFolders& folders, bool desktop,
                                                            bool start_menu, std::string_view file_name,
                                                            const std::filesystem::path& target,
                                                            const std::filesystem::path& working_dir);

// After the launcher's version changed: points the existing shortcuts `file_name` whose program is
// `running_exe` at the launcher's icon again and rewrites the installed icons; shortcuts of that
// name that start anything else are left alone. Failures are ignored.
void refresh_shortcut_icons(const ShortcutFolders& folders, std::string_view file_name,
                            const std::filesystem::path& running_exe);

}  // namespace velmor::platform
