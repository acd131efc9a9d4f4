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

// The lock file of a move in progress, in the old data root and in the new folder: locked
// (platform/file_lock.h) from before the first copy until the relocation script has ended, by the
// launcher and then by its script; it holds the path of the executable's new place. Left behind
// by a move that was killed, it tells the next start where that move's copy lies.
inline constexpr std::string_view kRelocationLockName = "relocation.lock";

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
// resolves (through links) to `fence` or into it (by default the source: the copy would land on
// the source itself). Nothing is touched.
Result<> check_move(const std::filesystem::path& source, const std::filesystem::path& target,
                    const std::filesystem::path& fence = {});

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
// "data" and "cache" of `data_dir` (unless `data_dir` is that folder; a missing one is skipped;
// nothing else moves; a target that leads into `data_dir` is refused with EINVAL), removes what an
// earlier killed move left (its copy in another new folder, temporary files in this one), takes
// the move's locks (kRelocationLockName; EAGAIN's message while another move holds them), copies
// the folders, writes the relocation record and starts the relocation script, which holds the
// locks on, and whose wait handle it answers. Fails with "err.relocate" when the place has no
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
//   The temporary files of the killed copy in `data_root` go with them, and so do both locks.
// - "<executable name>.part.<digits>" files in the executable's folder and in the "launcher"
//   folder of `game_dir` are deleted, and so are a kRelocateScriptName and temporary files in the
//   latter; a relocation record there that names `data_root` as its old data root (a move that
//   never completed) goes, so that no later start takes its copy for the moved data.
// - the copy that a move from `data_root` which never completed left in its new folder (named by
//   the lock in `data_root`) goes: the files there that hold the same as the data root's, the
//   temporary files, the record; what exists only there stays.
// Runs only once no move is in progress (wait_for_move). Failures are ignored.
void tidy_after_scripts(const std::filesystem::path& exe, const std::filesystem::path& game_dir,
                        const std::filesystem::path& data_root);

}  // namespace velmor::platform
