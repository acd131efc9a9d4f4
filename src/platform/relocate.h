// Moving the launcher into the "launcher" sub-folder of the game folder: its data folders are
// copied at once, its executable by a helper script once the launcher has ended
// (platform/restart_script.h), and the old data goes only when the moved launcher has started.
//
// The move survives a kill at any moment. Until the executable stands complete in its new place
// the old data root is untouched, so the old launcher finds everything where it left it; the copy
// in the new folder is durable and recorded (kRelocationRecordName) before the script starts, and
// the moved launcher removes the old copies at its start (tidy_after_scripts). A file that already
// sits at the target and differs from the one moved there is kept beside it under a name not yet
// taken ("<name>.replaced", "<name>.replaced.2", ...), never replaced.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/restart_script.h"

namespace velmor::platform {

// The record a relocation leaves in the new folder: the old data root, the old executable and the
// names of the data folders copied from there. Its moved launcher removes those copies at its start.
inline constexpr std::string_view kRelocationRecordName = "relocation.pending";

// What copy_dir did, in order, for undo_copy.
struct CopyLog {
  struct Step {
    enum class Kind { made_dir, copied, set_aside } kind;
    // made_dir: `to` the folder; copied: `from` the source, `to` the copy; set_aside: `from` the
    // file's own name, `to` the name it was kept under.
    std::filesystem::path from, to;
  };
  std::vector<Step> steps;
};

// Called with the target name of each entry once its copy is in place (a seam for tests that stop
// a move at a known point).
using CopyHook = std::function<void(const std::filesystem::path&)>;

// Refuses (EINVAL) a move whose target folder, or the target of any folder below the source,
// resolves (through links) to the source or into it: the copy would land on the source itself.
// Nothing is touched.
Result<> check_move(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies everything in `source` into `target` (created with its parents): folders recursively,
// files and links (links as links, never followed) each through a temporary sibling that is
// flushed and renamed onto the target name; every filled folder is flushed. A different file
// already at a target name is set aside first (see above); an identical one stays (taking the
// source's mode) and is not part of the copy. Other
// kinds of entry fail, as does a folder in a file's place. The source is not changed. The first
// failure ends the copy; what was done until then is recorded in `log`.
Result<> copy_dir(const std::filesystem::path& source, const std::filesystem::path& target, CopyLog& log,
                  const CopyHook& after_copy = {});

// Undoes the logged steps, newest first: copies go, set-aside files get their names back, made
// folders go when empty.
void undo_copy(const CopyLog& log);

// Deletes what was copied from `source` to `target`: each file or link of the source whose
// counterpart exists at the target and is not the same file (device and inode), then every folder
// that is left empty. Everything else stays.
void remove_moved_sources(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves everything in `source` into `target`: check_move, copy_dir (undone when it fails, so the
// source is whole after any failure), then remove_moved_sources.
Result<> move_dir(const std::filesystem::path& source, const std::filesystem::path& target);

// The relocation of the running executable `exe`: its place under `game_dir` (launcher_path).
// Answers nullopt when it is already there (nothing is done). Otherwise creates that folder, checks
// and copies "data" and then "cache" from `data_dir` into it (unless `data_dir` is that folder; a
// missing one is skipped; nothing else moves), writes the relocation record there and starts the
// relocation script, whose wait handle it answers. Fails with "err.relocate" when the place has no
// parent folder, else with the system's message of the failed step, after undoing its copies.
Result<std::optional<ScriptWait>> relocate_launcher(const std::filesystem::path& exe,
                                                    const std::filesystem::path& game_dir,
                                                    const std::filesystem::path& data_dir,
                                                    unsigned attempts = kCopyAttempts,
                                                    const CopyHook& after_copy = {});

// Start-up's tidying after a script that may have been killed, for the launcher `exe` with its
// game folder and data root:
// - a relocation record in `data_root` whose old executable is gone (the move completed): the old
//   data folders are removed (remove_moved_sources) and then the record;
// - "<executable name>.part.<digits>" files in the executable's folder and in the "launcher"
//   folder of `game_dir` are deleted, and so is a kRelocateScriptName in the latter; a relocation
//   record there that names `data_root` as its old data root (a move that never completed) goes,
//   so that no later start takes its copy for the moved data.
// Failures are ignored.
void tidy_after_scripts(const std::filesystem::path& exe, const std::filesystem::path& game_dir,
                        const std::filesystem::path& data_root);

}  // namespace velmor::platform
