// The launcher's three folders and the layout of its data root.
//
// `AppPaths::resolve` decides, from the running executable's place: `exe_dir` (its folder),
// `game_dir` (the game client's folder: the configured one when it holds a client, else the first
// of the executable's folder, its parent and the working folder that does, else the configured one,
// else the parent of a folder named "launcher" (any case), else `exe_dir`), `private_dir`
// ("$XDG_DATA_HOME/Velmor Launcher", ~/.local/share when unset) and `data_dir`: the base folder
// (`exe_dir`/launcher when the executable sits in the game folder, else `exe_dir`) when a file can
// be made in it (a full disk still can), else `private_dir`. Whose the folder is and who may write
// it is the start's check (platform::hold_data_folder), made on the folder held from then on. The
// data root depends only on the executable's place, never on the configured folder, so resolving
// again with the configuration never moves the data. It fails only with "current_exe" or "no
// parent dir".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/posix.h"

namespace velmor {

inline constexpr std::string_view kDataRootName = "Velmor Launcher";

struct AppPaths {
  std::filesystem::path exe_dir;
  std::filesystem::path game_dir;
  std::filesystem::path data_dir;
  std::filesystem::path private_dir;
  bool detected = true;  // no configured folder was given (absent or blank)
  // The data folder held open from its check on: every read and write reaches it through
  // `data_through` ("/proc/self/fd/<N>"), never by `data_dir` again, which names it in messages
  // and on the page. Empty when nothing holds it (then `data_dir` is used).
  std::filesystem::path data_through;
  std::shared_ptr<const posix::Fd> data_held;
  // Where the data files are read and written.
  const std::filesystem::path& data_root() const { return data_through.empty() ? data_dir : data_through; }

  // What the page is told about the data folder at this start: a "notice.*" key, the folder it
  // names and the system's word on why (for a folder of another user: its owner).
  struct Notice {
    std::string key, folder, detail, used;
  };
  std::optional<Notice> data_notice;

  // What resolution asks of the process and the user's environment.
  struct Environment {
    Result<std::filesystem::path> exe;                  // the running executable
    std::optional<std::filesystem::path> cwd;           // the working folder, when known
    std::optional<std::filesystem::path> roaming;       // the user's application-data folder
  };

  static Result<AppPaths> resolve(const std::optional<std::string>& configured_game_dir,
                                  const Environment& env);
};

// Drops a leading "\\?\" (the rest is kept unchanged); otherwise rebuilds the path lexically from its
// components with "/": repeated and trailing separators and "." components go (a leading "." of a
// relative path stays), the root and ".." stay.
std::filesystem::path strip_verbatim(const std::filesystem::path& path);

// dir/element is a folder, or dir/element/elementclient.exe or dir/elementclient.exe a regular file
// (links followed). A refusal of the system on the way is the failure "stat(<path>)", never "no game".
Result<bool> is_game_dir(const std::filesystem::path& dir);

// Where the launch profiles put the client, from their `exe` texts ("/" and "\\" both separate;
// an absolute one names no place in the game folder): `folders`, the first component of each `exe`
// of two or more components; `executables`, the file names of those, which the client keeps in its
// folder; `files`, what a launch may start: each `exe` itself and its file name in "element" and in
// the game folder. "element" and "elementclient.exe" always count, but no name that a profile starts
// at the top of the game folder is one of `executables`. Paths with "/", components as written.
struct ClientPlaces {
  std::vector<std::string> folders;
  std::vector<std::string> executables;
  std::vector<std::string> files;
};
ClientPlaces client_places(const std::vector<std::string>& profile_exes);

// The game folder a chosen folder stands for: the folder that holds `dir` when `dir` is itself the
// client's folder (its name is one of `folders` and it holds the client executable: one of `files`
// below that name, or one of `executables`), else `dir`.
std::filesystem::path game_dir_for(const std::filesystem::path& dir, const ClientPlaces& places);

// When `dir` holds the client's files directly rather than in the client's folder (it is itself
// the client's folder, or one of `executables` lies in it and none of `folders` does): the folder
// to choose instead, the one that holds `dir`. Nothing for a game folder or a folder with no client.
// A check there would take every file of the client for an unknown one.
// Both go on past a refusal of the system: they say it on the error stream and answer as for a
// folder that is not the client's own.
std::optional<std::filesystem::path> holds_client_directly(const std::filesystem::path& dir,
                                                           const ClientPlaces& places);

// Creates dir (with parents) and tells whether a file can be made in it (fileio::can_create_in,
// which touches nothing already there; a full disk counts as yes).
bool is_writable_dir(const std::filesystem::path& dir);
// Where the executable `exe` belongs under `base`: `exe` itself when it already sits in base or in
// base/launcher, else base/launcher/<its file name>.
std::filesystem::path launcher_path(const std::filesystem::path& base,
                                    const std::filesystem::path& exe);

std::filesystem::path config_path(const std::filesystem::path& data_root);     // data/config.json
std::filesystem::path accounts_path(const std::filesystem::path& data_root);   // data/accounts.json
std::filesystem::path version_path(const std::filesystem::path& data_root);    // data/version.json
std::filesystem::path whatsnew_path(const std::filesystem::path& data_root);   // data/whatsnew.json
std::filesystem::path filecache_path(const std::filesystem::path& data_root);  // cache/filecache.json

}  // namespace velmor
