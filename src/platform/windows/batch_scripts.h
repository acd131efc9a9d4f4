// The Windows helper scripts "relocate.cmd" and "apply-update.cmd" as text: UTF-8, "\n" line ends,
// code page 65001 first, every path between double quotes with each "%" doubled. Pure text builders;
// the values are the paths' display forms, given as they are to be written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::platform::windows {

// The path's text (ill-formed UTF-8 replaced by U+FFFD) with every "%" doubled, for batch files.
std::string escape_cmd_percent(const std::filesystem::path& path);
std::string escape_cmd_percent(std::string_view text);

struct RelocateCmd {
  std::string exe;        // the running executable
  std::string exe_dir;    // its folder
  std::string target;     // where it goes
  std::string new_dir;    // target's folder
  std::string record;     // the relocation record of the copied data in new_dir, or empty
};

// In the order of the Linux script: up to 40 copies of exe onto target, a second apart; then, only
// when target is a byte-for-byte copy of exe, exe is deleted, and otherwise the record goes (the
// data was never taken from the old place, so nothing is copied back). The script then deletes
// itself and, on the same line, starts target in new_dir or exe in exe_dir.
std::string relocate_cmd_text(const RelocateCmd& cmd);

struct ApplyUpdateCmd {
  std::string update;   // the downloaded executable
  std::string exe;      // the running executable
  std::string exe_dir;  // its folder ("." when it has none)
};

// Up to 40 copies of update onto exe, a second apart; then exe is started in exe_dir, update
// deleted, and the script deletes itself.
std::string apply_update_cmd_text(const ApplyUpdateCmd& cmd);

}  // namespace velmor::platform::windows
