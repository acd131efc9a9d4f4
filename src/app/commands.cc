// The page's command table. Each entry names the handler that its module defines and the argument
// keys that handler reads through Args (a call through the table may read no other key). The page's
// list, ui/src/api/commands.js, names the same commands and keys; the test "PageCommandList"
// compares the two.
#include "app/dispatcher.h"

// Handler declarations, one header per subsystem's commands.
#include "app/account_commands.h"
#include "app/boot_commands.h"
#include "app/config_commands.h"
#include "app/game_commands.h"
#include "app/patcher_commands.h"
#include "app/relocate_commands.h"
#include "app/self_update_commands.h"
#include "app/settings_commands.h"
#include "app/shortcut_commands.h"
#include "app/window_commands.h"

namespace velmor::app {

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      // Window and start-up.
      {"bootstrap", Runs::sync, bootstrap, {}},
      {"ui_ready", Runs::sync, ui_ready, {}},
      {"window_minimize", Runs::sync, window_minimize, {}},
      {"window_close", Runs::sync, window_close, {}},

      // Game settings file and shortcuts.
      {"game_settings_read", Runs::task, game_settings_read, {}},
      {"game_settings_write", Runs::task, game_settings_write, {"settings"}},
      {"game_resolutions", Runs::task, game_resolutions, {}},
      {"create_shortcut", Runs::sync, create_shortcut, {"desktop", "startMenu"}},

      // Configuration, game folder, links.
      {"save_config", Runs::sync, save_config, {"config"}},
      {"reset_config", Runs::sync, reset_config, {}},
      {"pick_game_dir", Runs::task, pick_game_dir, {}},
      {"probe_game_dir", Runs::sync, probe_game_dir, {"path"}},
      {"set_game_dir", Runs::sync, set_game_dir, {"dir"}},
      {"clear_cache", Runs::sync, clear_cache, {}},
      {"open_external", Runs::sync, open_external, {"url"}},
      {"open_path", Runs::sync, open_path, {"path"}},

      // Update check, update run, news, self-update.
      {"fetch_content", Runs::task, fetch_content, {}},
      {"check_updates", Runs::task, check_updates, {"mode"}},
      {"start_update", Runs::task, start_update, {}},
      {"cancel_update", Runs::sync, cancel_update, {}},

      // Accounts.
      {"accounts_list", Runs::sync, accounts_list, {}},
      {"accounts_select", Runs::sync, accounts_select, {"ids"}},
      {"accounts_reorder", Runs::sync, accounts_reorder, {"order"}},
      {"account_save", Runs::task, account_save, {"account"}},
      {"account_verify", Runs::task, account_verify, {"ticket", "code"}},
      {"account_sign_out", Runs::task, account_sign_out, {"id"}},
      {"account_delete", Runs::task, account_delete, {"id"}},
      {"account_roles", Runs::task, account_roles, {"id"}},

      // Relocation and the launcher's self-update.
      {"relocate", Runs::sync, relocate, {}},
      {"update_launcher", Runs::task, update_launcher, {}},

      // Game clients and game settings.
      {"launch_game", Runs::task, launch_game, {"request"}},
      {"clients_list", Runs::sync, clients_list, {}},
      {"stop_clients", Runs::task, stop_clients, {"pids"}},
  };
  return table;
}

}  // namespace velmor::app
