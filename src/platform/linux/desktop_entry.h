// Freedesktop desktop entries and user folders, as text: what the shortcut service writes and reads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor::platform::xdg {

inline constexpr std::string_view kIconName = "velmor-launcher";

// Desktop entries and user-dirs.dirs are read only up to this size (and only as regular files):
// what stands at their paths is the user's, and a real one is a few hundred bytes.
inline constexpr std::size_t kMaxDesktopFileBytes = 64 << 10;

// The text of such a file; nullopt when it is missing, too large, or no regular file.
std::optional<std::string> read_desktop_file(const std::filesystem::path& path);

// The desktop folder named by XDG_DESKTOP_DIR in the text of a user-dirs.dirs file ("$HOME/..." or
// an absolute path, in double quotes, backslash escapes; the last assignment counts), or nullopt.
std::optional<std::filesystem::path> desktop_dir_in(std::string_view user_dirs, const std::filesystem::path& home);
// The user's desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs in `config_home` (the user's
// configuration folder, xdg::config_home()), else `home`/Desktop; nullopt without an absolute home.
std::optional<std::filesystem::path> desktop_dir(const std::optional<std::filesystem::path>& config_home,
                                                 const std::optional<std::filesystem::path>& home);

// "<name>.lnk" becomes "<name>.desktop"; any other name gets ".desktop" appended.
std::string desktop_entry_file_name(std::string_view lnk_name);

// A value of type string or localestring as the file holds it: "\" doubled, a blank at either end
// written "\s".
std::string escape_value(std::string_view value);
// One Exec argument: in double quotes, with " ` $ \ escaped by a backslash and "%" doubled (before
// the value's own escaping).
std::string quote_exec_argument(std::string_view arg);
// The Exec value (as the file holds it) that starts `program` with no arguments.
std::string exec_value(const std::filesystem::path& program);

// The entry for a shortcut called `name` to `target`, started in `working_dir`. Refused when a
// value holds a control character or is not UTF-8.
Result<std::string> desktop_entry_text(std::string_view name, const std::filesystem::path& target,
                                       const std::filesystem::path& working_dir);

// The arguments of an Exec value as the file holds it (escapes, quotes and "%%" undone), or
// nullopt when it does not parse.
std::optional<std::vector<std::string>> parse_exec(std::string_view value);
// The program that the entry's [Desktop Entry] Exec starts, seen through the form exec_value
// writes for a path holding "%".
std::optional<std::filesystem::path> entry_program(std::string_view entry_text);
// The entry with Icon of its [Desktop Entry] group set to `icon` (added at the group's end when
// missing), every other line kept; nullopt when it already is, or when the text has no such group.
std::optional<std::string> with_icon(std::string_view entry_text, std::string_view icon);

}  // namespace velmor::platform::xdg
