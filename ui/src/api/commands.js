// The page's commands: one entry per backend command, from which the binding (binding.js) and the
// simulated backend (demo.js) are built. The backend's table (src/app/commands.cc) must name the
// same commands with the same argument keys; the test "PageCommandList" compares the two.
//
//   name    the command the backend runs
//   method  the binding's operation (api.<method>)
//   keys    the argument keys, in the order of the operation's parameters
//   pack    the operation's parameters -> the arguments (default: each parameter under its key)
//   unpack  the arguments -> the operation's parameters (default: each key's value, in order)
//
// This module imports nothing, so that plain Node can read it outside the page build.
const entry = (method, name, keys = [], more = {}) => ({
  method,
  name,
  keys,
  pack: (...params) => Object.fromEntries(keys.map((key, i) => [key, params[i]])),
  unpack: (args) => keys.map((key) => args[key]),
  ...more,
});

export const COMMANDS = Object.freeze([
  entry('bootstrap', 'bootstrap'),
  entry('saveConfig', 'save_config', ['config']),
  entry('resetConfig', 'reset_config'),
  entry('pickGameDir', 'pick_game_dir'),
  entry('probeGameDir', 'probe_game_dir', ['path']),
  entry('setGameDir', 'set_game_dir', ['dir']),
  entry('createShortcut', 'create_shortcut', ['desktop', 'startMenu']),
  entry('relocate', 'relocate'),
  entry('fetchContent', 'fetch_content'),
  entry('checkUpdates', 'check_updates', ['mode']),
  entry('startUpdate', 'start_update'),
  entry('cancelUpdate', 'cancel_update'),
  entry('clearCache', 'clear_cache'),
  entry('updateLauncher', 'update_launcher'),
  entry('accountsList', 'accounts_list'),
  entry('accountSave', 'account_save', ['account']),
  entry('accountVerify', 'account_verify', ['ticket', 'code']),
  entry('accountSignOut', 'account_sign_out', ['id']),
  entry('accountRoles', 'account_roles', ['id']),
  entry('accountDelete', 'account_delete', ['id']),
  entry('accountsReorder', 'accounts_reorder', ['order']),
  entry('accountsSelect', 'accounts_select', ['ids']),
  // One request object: {request: {profile, accounts}}.
  entry('launchGame', 'launch_game', ['request'], {
    pack: (profile, accounts) => ({ request: { profile, accounts } }),
    unpack: (args) => [args.request?.profile, args.request?.accounts ?? []],
  }),
  entry('clientsList', 'clients_list'),
  entry('stopClients', 'stop_clients', ['pids'], { unpack: (args) => [args.pids ?? []] }),
  entry('gameSettingsRead', 'game_settings_read'),
  entry('gameSettingsWrite', 'game_settings_write', ['settings']),
  entry('gameResolutions', 'game_resolutions'),
  entry('openExternal', 'open_external', ['url']),
  entry('openPath', 'open_path', ['path']),
  entry('minimize', 'window_minimize'),
  entry('close', 'window_close'),
  entry('uiReady', 'ui_ready'),
]);
