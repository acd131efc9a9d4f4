// The page's first call and the game-folder commands: bootstrap, pick_game_dir, probe_game_dir,
// set_game_dir.
//
// bootstrap answers the whole start-up view (configuration, folders, accounts, versions, install
// suggestion, running clients, a what's-new record and the brand) and consumes "whatsnew.json".
// probe_game_dir creates nothing; set_game_dir creates the folder, empties the file cache, writes the
// configuration, then switches the folders and drops the stored plan. A failed write answers its
// error and leaves memory as the files are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "patcher/self_update.h"

namespace velmor::app {

// Whether an install into `dir` leaves nothing behind: every direct entry is the launcher's own
// executable (`exe_name`) or covered by a protected pattern. A missing folder is empty; one that
// cannot be listed is not.
bool install_dir_empty(const std::filesystem::path& dir, const std::vector<std::string>& protect,
                       std::string_view exe_name);

Answer bootstrap(App& app, const Args& args);
Answer pick_game_dir(App& app, const Args& args);
Answer probe_game_dir(App& app, const Args& args);
Answer set_game_dir(App& app, const Args& args);

}  // namespace velmor::app
