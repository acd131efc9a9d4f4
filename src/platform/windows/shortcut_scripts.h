// What a Windows build runs to make and repair ".lnk" shortcuts: scripts for the WScript.Shell
// object, started as "powershell" with `powershell_arguments` and no window. Pure text; every path
// goes into the script only through `powershell_quote`, between apostrophes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::platform::windows {

// The text (ill-formed UTF-8 replaced by U+FFFD) with every apostrophe and each of the typographic
// single quotes U+2018 to U+201B written twice, for use between apostrophes.
std::string powershell_quote(std::string_view text);

// Creates the shortcut `link` that starts `target` in `working_dir` with the target's first icon.
std::string shortcut_create_script(std::string_view link, std::string_view target,
                                   std::string_view working_dir);
// Points the shortcut `link` at the first icon of `exe`, only when `exe` is its target (compared
// without regard to letter case).
std::string shortcut_refresh_script(std::string_view link, std::string_view exe);

// "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", script.
std::vector<std::string> powershell_arguments(std::string script);

}  // namespace velmor::platform::windows
