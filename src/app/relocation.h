// Moving the launcher into the "launcher" sub-folder of the game folder: its data folders and its
// executable are copied at once (platform/tree_move.h), the old executable is removed by a helper
// script once the launcher has ended (platform/restart_script.h), and the old data goes only when
// the moved launcher has started.
//
// The move survives a kill at any moment. Until the executable stands complete in its new place
// the old data root is untouched, so the old launcher finds everything where it left it; the copy
// in the new folder is durable and recorded (kRelocationRecordName) before the script starts, and
// the moved launcher removes the old copies at its start (tidy_after_scripts). A file that already
// sits at the target and differs from the one moved there is kept beside it under a name not yet
// taken ("<name>.replaced", "<name>.replaced.2", ...), never replaced; but when the target already
// holds a launcher's data (an "accounts.json"), the files there win: the accounts of both are
// merged into it (a login in both once, with the entry used last and its device token), and each
// file of ours that was not copied is recorded with its digest, so that the tidying removes it
// while it holds those bytes. No launcher may touch the data the move is leaving until its script
// has ended (wait_for_move).
//
// The tidying believes only what this user alone can have written (platform::read_own_file) and
// only what fits what it knows itself: a record names the old place of a launcher of this name
// and its data root by the folder rule, a lock names "<game>/launcher/<this name>" (or this
// launcher itself, in the data root its move brought it to). Anything else is set aside
// ("<name>.untrusted") with a line on standard error. It never runs in a data folder
// that another launcher holds (platform::kDataLockName).
//
// The data root each of these is given is where this launcher reaches its data folder: once the
// start has checked it, the hold's "/proc/self/fd/<N>" (core/paths.h, data_root()), so that a folder
// swapped for another since is never copied from, written or tidied. Records and notes keep the
// folder's own name (posix::shown_path), which the moved launcher's start can reach.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "accounts/store.h"
#include "core/error.h"
#include "platform/restart_script.h"
#include "platform/tree_move.h"

namespace velmor::app {

// The record a relocation leaves in the new folder: the old data root, the old executable and the
// names of the data folders copied from there. Its moved launcher removes those copies at its start.
inline constexpr std::string_view kRelocationRecordName = "relocation.pending";

// The lock file of a move in progress, in the old data root and in the new folder: locked
// (platform/file_lock.h) from before the first copy until the relocation script has ended, by the
// launcher and then by its script; it holds the path of the executable's new place. Left behind
// by a move that was killed, it tells the next start where that move's copy lies.
inline constexpr std::string_view kRelocationLockName = "relocation.lock";

// How long a start waits for a move in progress: the script's copy attempts, a second apart, and
// the copy itself.
inline constexpr std::chrono::seconds kMoveWaitBound{90};

// The relocation of the running executable `exe`: its place under `game_dir` (launcher_path).
// Answers nullopt when it is already there (nothing is done). Otherwise creates that folder and asks
// of it what a start asks of its data folder: a folder that another user owns or can write, or one
// this user cannot write, is refused with "err.relocateRefused|<folder>|<why>" before anything is
// copied. Then checks "data" and "cache" of `data_root` (unless `data_root` is that folder; a missing
// one is skipped; nothing else moves; a target that leads into `data_root` is refused with EINVAL),
// removes what an earlier killed move left (its copy in another new folder, temporary files in
// this one), takes the move's locks (kRelocationLockName), copies the folders, writes the
// relocation record (beside those of earlier moves into that folder that no start has tidied yet),
// puts a flushed copy of the executable in its place and starts the relocation script, which holds
// the locks on, and whose wait handle it answers: once it answers, the new place holds everything.
// Other failures are relocate_error of the failed step (a system call with its path; EAGAIN's
// while another move or launcher holds a lock), after undoing what it did: no lock, record, copy
// or folder of the move stays.
Result<std::optional<platform::ScriptWait>> relocate_launcher(const std::filesystem::path& exe,
                                                              const std::filesystem::path& game_dir,
                                                              const std::filesystem::path& data_root,
                                                              const platform::CopyHook& after_copy = {});

// A failed move as the page and the error stream get it, "err.relocate|<cause>": the argument is
// the cause's whole chain, each system call with its path.
Error relocate_error(const Error& cause);

// Start-up's tidying after a script that may have been killed, for the launcher `exe` with its
// game folder and data root:
// - each relocation record in `data_root` whose old executable is gone (the move completed): the
//   old data folders are removed (remove_moved_sources, relative to the old data root opened once
//   without following a link) and then the record; the old data root itself goes once it holds
//   nothing of ours but its lock (unless it is the old executable's own folder). The temporary
//   files of the killed copy in `data_root` go with them, and so do both move locks.
// - a merge of the accounts into a folder whose move was killed before its record stood: undone
//   (the account file there gets its bytes from before back while it still holds the merged ones).
// - "<executable name>.part.<digits>" files in the executable's folder and in the "launcher"
//   folder of `game_dir` are deleted, and so are a kRelocateScriptName and temporary files in the
//   latter; a relocation record there that names `data_root` as its old data root (a move that
//   never completed) goes, so that no later start takes its copy for the moved data.
// - the copy that a move from `data_root` which never completed left in its new folder (named by
//   the lock in `data_root`; one whose executable there is missing or holds other bytes than this
//   launcher) goes: the files there that hold the same as the data root's, the temporary files,
//   the record, both move locks; what exists only there stays. With no data left there, so do the
//   data folder's lock the move took and the folder, when it holds nothing else.
// - a record whose old executable still stands with this launcher's bytes (a script killed after
//   its copy stood complete): that executable is removed and the tidying goes on as above.
// Runs only once no move is in progress (wait_for_move). Failures are ignored.
void tidy_after_scripts(const std::filesystem::path& exe, const std::filesystem::path& game_dir,
                        const std::filesystem::path& data_root);

// Waits, with a line on standard error, while a move's lock in `data_root` is held, at most
// `bound`. Once it is free: when `exe` (this launcher) is gone and the executable the move put in
// its new place stands there, that one replaces this process (platform::run_instead), so the
// start goes on from where the data now is. The same when `exe` still stands but the moved one
// holds its bytes and the new folder's record is this move's (a script killed before it removed
// `exe`): `exe` is removed first. Otherwise the answer is success and the start goes on here. Fails with the whole fatal line when the move has not ended in time or the moved launcher
// cannot be started; nothing has been written then.
// `on_wait` runs once before the wait, when there is one.
Result<> wait_for_move(const std::filesystem::path& data_root, const std::filesystem::path& exe,
                       std::chrono::milliseconds bound = kMoveWaitBound,
                       const std::function<void()>& on_wait = {});

// Both books in one, as a move onto a launcher's data merges them: the accounts of `here`, then
// those only `moved` had. A login in both is kept once, with the fields of the entry used last and
// the device token of that entry (the other's when it has none); the selections of both are kept.
accounts::Book merge_books(accounts::Book here, const accounts::Book& moved);

// The fatal line of a start whose executable a finished move took away.
Error executable_gone_error(const std::filesystem::path& exe);

// A test seam, compiled in only by the build option VELMOR_TEST_SEAMS: the process waits at
// `point` while a test holds it (VELMOR_TEST_HOLD_AT names the point, VELMOR_TEST_HOLD_FIFO the fifo
// it waits on: platform::hold_at_fifo). Points: "start.claim" (a start before the data folder's lock),
// "move.copy" (a move after its first copied file), "move.merged" (a move after the merged account
// file, before its record), "tidy.moved" (the moved launcher's tidying,
// before it removes the old data), "update.verified" (the self-update once its download is
// verified, before the copy beside the executable).
void hold_at(std::string_view point);

}  // namespace velmor::app
