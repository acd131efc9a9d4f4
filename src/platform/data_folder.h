// The launcher's data folder, checked once and held from then on.
//
//   auto held = platform::hold_data_folder(paths.data_dir, platform::FolderRule::base);
//   if (!held) ... another user's folder: use the private one, and tell the page ...
//   accounts_path(held->through());   // "/proc/self/fd/<N>/data/accounts.json"
//
// The check is made on the open folder itself, and every read and write goes through that
// descriptor ("/proc/self/fd/<N>/..."), so a folder renamed away after its check and replaced by a
// link (in a parent others may write) is never reached by its path again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/xdg.h"

namespace velmor::platform {

// How much a folder of the player's may let others do. `base`: the data folder beside the
// executable; a group of the user's own may write it, others may read it. `private_only`: the
// private data folder, for this user alone (0700).
enum class FolderRule { base, private_only };

struct DataFolder {
  xdg::HeldFolder folder;  // its path names it in messages only
  // Others could write it (or its "data" or "cache" folder), and it was taken back. (A private
  // folder that others could only read is made private too, without this.)
  bool tightened = false;
  // Entries of another user found there, each renamed "<name>.untrusted" (".untrusted.2", ...).
  std::vector<std::filesystem::path> set_aside;
  // The path through which it is reached for every read and write: "/proc/self/fd/<N>".
  std::filesystem::path through() const;
};

// Creates `dir` when it is missing (its parents as usual, the folder itself 0700 for private_only),
// opens it without following a link in its last name, and checks the open folder: it must be a
// folder of this user's. Another user's folder, a link, or what is no folder fails with "<dir> is
// owned by user N" (or "is a link", "is not a folder"); the system's refusals fail naming their
// call and path. A folder of this user's that lets others write more than `rule` allows is
// tightened back (fchmod on the descriptor), and then, in it and in its "data" and "cache"
// folders (each checked and tightened the same way), every entry owned by neither this user nor
// root is set aside; each step is said on the error stream.
Result<DataFolder> hold_data_folder(const std::filesystem::path& dir, FolderRule rule);

}  // namespace velmor::platform
