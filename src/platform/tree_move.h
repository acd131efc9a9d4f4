// Moving a folder's tree so that a kill at any moment loses nothing: the copy goes entry by entry,
// each through a flushed temporary sibling renamed onto its name, and is logged so that it can be
// undone; the source goes only once its copy stands complete, and never a file whose counterpart is
// that very file. A file that already sits at the target and differs from the one copied there is
// kept beside it under a name not yet taken ("<name>.replaced", "<name>.replaced.2", ...), never
// replaced.
//
//   CopyLog log;
//   if (auto r = copy_dir(from, to, log); !r) { undo_copy(log); return r; }
//   remove_moved_sources(from, to);      // or all of it at once: move_dir(from, to)
//
// Linux: platform/linux/tree_move.cc.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/posix.h"

namespace velmor::platform {

// A folder held open from the moment it was found: opened from its parent folder (`parent`, held
// too) without following a link in its own name, so that a folder swapped for a link is never
// entered. Everything below it is reached from `dir`, one step at a time, never by a whole path.
struct HeldFolder {
  posix::Fd parent, dir;
  std::string name;             // its name in `parent`
  std::filesystem::path shown;  // its path, for lines only
};
// Fails with the system's error, naming the call and path (ELOOP or ENOTDIR when `dir` is a link).
Result<HeldFolder> hold_folder(const std::filesystem::path& dir);

// What stands at a path: its own link not followed (`follow` false) or followed.
enum class EntryKind { none, file, folder, link, other };
// `none` only for ENOENT and ENOTDIR; any other refusal fails, naming "lstat" (or "stat") and the path.
Result<EntryKind> entry_kind(const std::filesystem::path& path, bool follow = false);

// Deletes the file or link `path`, never a folder: answers whether it went (false when there was
// nothing, or a folder). A refusal fails, naming "unlink" and the path.
Result<bool> remove_file_entry(const std::filesystem::path& path);

// Creates the folder `dir` with its missing parents (mode 0777 less the umask); answers the
// folders it made, outermost first, so that an undo can remove them. Fails naming "mkdir" and the
// folder, or ENOTDIR's when something else stands in the way; the folders made until then stay
// (the error says nothing of them), so a caller that must leave nothing calls it once it knows
// it goes on.
Result<std::vector<std::filesystem::path>> make_folders(const std::filesystem::path& dir);

// The names in the folder `dir` (links on the way followed), but "." and "..". A missing folder
// holds none; any other refusal fails, naming "opendir" (or "readdir") and the folder.
Result<std::vector<std::string>> folder_names(const std::filesystem::path& dir);

// Removes the folder `path` when it is empty (never through a link): answers whether it went. A
// folder that holds something, or nothing there, is false; any other refusal fails, naming "rmdir".
Result<bool> remove_empty_folder(const std::filesystem::path& path);

// Copies the open file `in`, from where it is read next, into the new file `temp` (O_EXCL, so never
// through a link or onto a file that stood there), with the permission bits `mode`, and flushes it;
// answers it open for reading and writing, so that the caller can check the very file written. The
// errors name the call and its path (`from` for the read); on failure `temp` stays for the caller
// to remove.
Result<posix::Fd> write_new_copy(int in, unsigned mode, const std::filesystem::path& temp,
                                 const std::filesystem::path& from);

// Puts a copy of the regular file `from` (links followed) at `to` with `from`'s mode: written to a
// fresh temporary sibling of `to` (core/fileio.h: temp_sibling), compared with `from`, flushed,
// renamed onto `to`, and `to`'s folder flushed. Nothing is left on failure but what stood at `to`.
Result<> place_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// What copy_dir did, in order, for undo_copy.
struct CopyLog {
  struct Step {
    enum class Kind { made_dir, copied, set_aside, kept } kind;
    // made_dir: `to` the folder; copied: `from` the source, `to` the copy; set_aside: `from` the
    // file's own name, `to` the name it was kept under; kept: `from` the source file that was not
    // copied, `to` the different file that stays at its target name.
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
// failure ends the copy; what was done until then is recorded in `log`. With `keep_up_to` > 0 a
// different regular file at the target stays as it is instead, and the source file (a regular file
// of at most that many bytes) is not copied but logged as `kept`.
Result<> copy_dir(const std::filesystem::path& source, const std::filesystem::path& target, CopyLog& log,
                  const CopyHook& after_copy = {}, std::uintmax_t keep_up_to = 0);

// Whether the regular files `a` and `b` (links followed) hold equal bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// Deletes the regular file `rel` below the held folder `root` (each folder step opened from the one
// before it, never through a link; the delete made relative to its folder) when it has at most
// `max_bytes` and `holds` says yes to its bytes.
void remove_file_if(const HeldFolder& root, const std::filesystem::path& rel, std::size_t max_bytes,
                    const std::function<bool(std::string_view)>& holds);

// Removes the held folder when all it holds is the lock file `lock_name`, whose lock this process
// holds through the open file `held_lock` (-1 when it holds none and there is no such file): first
// the lock file, then the folder, each only while it is still the entry that was checked. Answers
// whether the folder went.
bool remove_folder_left_with_lock(const HeldFolder& folder, std::string_view lock_name, int held_lock);

// Undoes the logged steps, newest first: copies go, set-aside files get their names back, made
// folders go when empty. Answers the refusals it met on the way (each naming its call and path);
// it goes on past each.
std::vector<Error> undo_copy(const CopyLog& log);

// Deletes what was copied from `source` to `target`: each file or link of the source whose
// counterpart exists at the target, is not the same file (device and inode) and holds the same
// (equal bytes or equal link text), then every folder that is left empty. Everything else stays,
// so a file written into the source after its copy is never lost. Each folder is opened once
// (never through a link) and every removal is made relative to it, so a folder swapped for a link
// meanwhile leads nothing outside the walked folders; `before_compare` is called with the path of
// each file before its bytes are compared (a seam for tests that swap a folder at that moment).
void remove_moved_sources(const std::filesystem::path& source, const std::filesystem::path& target,
                          const CopyHook& before_compare = {});

// remove_moved_sources for the entry `name` of the held folder `source_root` (a folder walked as
// above, a link removed as a link).
void remove_moved_sources(const HeldFolder& source_root, const std::string& name, const std::filesystem::path& target,
                          const CopyHook& before_compare = {});

// Moves everything in `source` into `target`: check_move, copy_dir (undone when it fails, so the
// source is whole after any failure), then remove_moved_sources.
Result<> move_dir(const std::filesystem::path& source, const std::filesystem::path& target);

// Deletes from `copy` what a copy of `original` that never completed put there: each file or link
// whose counterpart in `original` exists, is of the same kind, is not the same file and holds the
// same (equal bytes or equal link text); folders found in both are walked alike, and each goes
// when it is left empty. What exists only in `copy`, or differs, stays. Walked as
// remove_moved_sources walks.
void remove_identical_copies(const std::filesystem::path& copy, const std::filesystem::path& original,
                             const CopyHook& before_compare = {});

// Deletes the temporary siblings (core/fileio.h: temp_sibling) that a killed copy or write left in
// `dir`, and with `deep` in every folder below it (each opened once, never through a link, and
// each removal relative to it).
void remove_temp_files(const std::filesystem::path& dir, bool deep);

}  // namespace velmor::platform
