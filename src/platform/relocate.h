// Moving the launcher into the "launcher" sub-folder of the game folder: its data folders move at
// once, its executable by a helper script once the launcher has ended (platform/restart_script.h).
// Every failure is the system's message of the failed step; data moved before a failure is moved
// back, so it stays where the running launcher and its next start look for it.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.h"
#include "platform/restart_script.h"

namespace velmor::platform {

// What move_dir did, in order, for move_back.
struct MoveLog {
  struct Step {
    enum class Kind { made_dir, moved, removed_dir } kind;
    std::filesystem::path from, to;  // made_dir and removed_dir use `to` and `from` respectively
  };
  std::vector<Step> steps;
};

// Moves everything in `source` into `target` (created with its parents): folders one by one in
// the order they are listed, recursively; files and links (links as links, never followed) by a
// copy through a temporary sibling that is flushed and renamed onto the target name (replacing a
// file there), then deletion of the source (a failed deletion is ignored). Other kinds of entry
// fail. The emptied source folder is removed (a failure is ignored). The first failure ends the
// move; what was moved until then stays moved and is recorded in `log`. A target inside the source
// is refused before anything is done.
Result<> move_dir(const std::filesystem::path& source, const std::filesystem::path& target,
                  MoveLog* log = nullptr);

// Undoes the logged steps, newest first: files go back to their old names, removed folders come
// back, made folders go when empty. What cannot be moved back stays where it is; nothing is lost.
void move_back(const MoveLog& log);

// The relocation of the running executable `exe`: its place under `game_dir` (launcher_path).
// Answers nullopt when it is already there (nothing is done). Otherwise creates that folder, moves
// "data" and then "cache" from `data_dir` into it (unless `data_dir` is that folder; a missing
// one is skipped; nothing else moves), and starts the relocation script, whose wait handle it
// answers. Fails with "err.relocate" when the place has no parent folder, else with the system's
// message of the failed step, after moving back whatever data it had moved.
Result<std::optional<ScriptWait>> relocate_launcher(const std::filesystem::path& exe,
                                                    const std::filesystem::path& game_dir,
                                                    const std::filesystem::path& data_dir,
                                                    unsigned attempts = kCopyAttempts);

}  // namespace velmor::platform
