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
  std::string data_root;  // the data root the running launcher uses
  std::vector<std::string> moved;  // data folders moved from data_root into new_dir
};

// Up to 40 copies of exe onto target, a second apart; then, only when target is a byte-for-byte
// copy of exe, exe is deleted and target started in new_dir; otherwise the moved folders are copied
// back into data_root and exe is started again in exe_dir. The script deletes itself last.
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
