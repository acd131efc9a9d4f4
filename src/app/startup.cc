#include "app/startup.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <velmor/build_config.h>

#include "accounts/store.h"
#include "app/dispatcher.h"
#include "app/relocation.h"
#include "app/shortcut_commands.h"
#include "core/error_stream.h"
#include "core/config.h"
#include "core/file_seam.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "game/token/socket_server.h"
#include "game/token/wine_relay.h"
#include "platform/instance.h"
#include "platform/local_socket.h"
#include "platform/system.h"
#include "platform/xdg.h"

namespace velmor::app {

namespace fs = std::filesystem;

bool mark_version(const fs::path& data_root) {
  const fs::path file = data_root / "data" / "lastrun.txt";
  if (auto text = fileio::read_file(file); text && text::trim_unicode_space(*text) == build::kVersion)
    return false;
  (void)fileio::write_file_atomic(file, build::kVersion);
  return true;
}

namespace {

// The built-in default configuration with the built-in server section; the code defaults should
// the built-in text ever fail to read.
Config builtin_config() {
  Config config = parse_config(default_config_text).value_or(Config{});
  config.server = default_server_config();
  return config;
}

// The configuration, recovered from a broken file, with the built-in server section. A
// file that exists but cannot be used is set aside as "config.json.broken" (".broken.2", ... when
// taken) before the defaults are written; when it cannot be set aside, the defaults are used
// without writing over it. Each of those says so on the error stream, with its cause.
Config load_config(const fs::path& data_root) {
  const fs::path file = config_path(data_root);
  auto text = fileio::read_regular_file_if_exists(file);
  const bool exists = !text || text->has_value();
  std::optional<Error> parse_error;
  if (text && *text) {
    auto parsed = parse_config(**text);
    if (parsed) {
      parsed->server = default_server_config();
      return std::move(*parsed);
    }
    parse_error = parsed.error();
  }
  bool set_aside = true;
  if (exists) {
    auto kept = fileio::set_aside(file, fileio::kBrokenSuffix);
    set_aside = kept.has_value();
    if (!kept) {
      say("config.json cannot be set aside (" + error_chain(kept.error()) +
          "); using the defaults without writing over it");
    }
  }
  if (parse_error) {
    say("config.json is not valid (" + error_to_string(*parse_error) + "); regenerating from defaults");
  } else if (exists) {
    // Unreadable (a folder in its place, no permission, a read error): said, so the kept copy and
    // the defaults are no mystery.
    say("config.json cannot be read (" + error_chain(text.error()) + "); regenerating from defaults");
  }
  Config defaults = builtin_config();
  if (set_aside) (void)write_config(data_root, defaults);
  return defaults;
}


// The folder record's inputs from this process and the user's environment.
AppPaths::Environment current_environment() {
  AppPaths::Environment env;
  env.exe = platform::self_exe();
  env.cwd = platform::current_dir();
  env.roaming = platform::xdg::data_home();
  return env;
}

// What the token service reads of the state, each hook under its member's own lock.
game::TokenLookups token_lookups(AppState& state) {
  game::TokenLookups lookups;
  lookups.launched_account = [&state](std::uint32_t pid, std::string_view login) {
    Locked table(state.launched_clients);
    return game::launched_account(*table, pid, login);
  };
  lookups.launched_process = [&state](std::uint32_t pid) {
    return game::launched_process(*Locked(state.launched_clients), pid);
  };
  lookups.device_token = [&state](std::string_view id) -> std::optional<game::AccountToken> {
    Locked book(state.accounts);
    const accounts::Account* account = accounts::find_account(book->accounts, id);
    if (account == nullptr) return std::nullopt;
    std::string plain = accounts::device_token_for(book->accounts, id);
    if (plain.empty()) return std::nullopt;
    return game::AccountToken{std::move(plain), account->device};
  };
  lookups.server = [&state] { return Locked(state.config)->server; };
  lookups.drop_refused_token = [&state](const std::string& id, const std::string& stored) {
    auto writing = state.data.writing();
    if (!writing) return;
    const auto paths = state.paths();
    Locked book(state.accounts);
    const accounts::Account* account = accounts::find_account(book->accounts, id);
    // A token stored meanwhile by a new sign-in stays.
    if (account == nullptr || account->device != stored) return;
    (void)accounts::take_device_token(book->accounts, id);
    // The service refused the token for good, so memory drops it whatever the save does; a failed
    // save leaves the dead token in the file until the next save, and says so.
    if (auto saved = accounts::save_accounts(*book, accounts_path(paths->data_dir)); !saved)
      say("token socket: a refused device token not dropped from the account file: " + error_chain(saved.error()));
  };
  return lookups;
}

}  // namespace

void migrate_legacy_layout(const fs::path& data_root) {
  struct Row {
    const char* old_name;
    const char* folder;
  };
  static constexpr Row rows[] = {
      {"config.json", "data"},   {"accounts.json", "data"}, {"version.json", "data"},
      {"filecache.json", "cache"}, {"manifest.json", "release"}, {"manifest.json.sig", "release"},
  };
  for (const Row& row : rows) {
    std::error_code ec;
    const fs::path old = data_root / row.old_name;
    const fs::path target = data_root / row.folder / row.old_name;
    if (!fs::is_regular_file(old, ec)) continue;
    if (fs::exists(target, ec) || ec) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) continue;
    fs::rename(old, target, ec);
    if (!ec) continue;
    // A rename across devices fails; copy through a temporary sibling instead.
    auto bytes = fileio::read_file(old);
    if (!bytes) continue;
    const bool secret = std::string_view(row.old_name) == "accounts.json";
    if (!fileio::write_file_atomic(target, *bytes, secret ? fileio::kModePrivate : fileio::kModeDefault)) {
      continue;
    }
    fs::remove(old, ec);
  }
  std::error_code ec;
  const fs::path update = data_root / "update";
  if (fs::is_directory(fs::symlink_status(update, ec))) fs::remove_all(update, ec);
}

namespace {

Result<AppPaths> resolve_first(const AppPaths::Environment& env) {
  auto first = AppPaths::resolve(std::nullopt, env);
  if (!first) {
    // The page-facing text names the step only; what the system said stays as its cause.
    Error& error = first.error();
    std::string message = "не удалось определить пути: " + error_to_string(error);
    if (!error.cause) return fail(std::move(message));
    return fail(std::move(message), Error(*error.cause));
  }
  return first;
}

// How many times a start resolves its folders anew when its data folder went away under it (a
// move's tidying removed it): once is what that takes.
constexpr int kFreshStarts = 3;

}  // namespace

Result<std::unique_ptr<AppState>> prepare() {
  // Set by the relocation script for an old launcher it starts again; no child inherits it.
  const auto move_undone = platform::take_env(std::string(platform::kMoveUndoneVariable).c_str());
  if (move_undone)
    say("relocation: the move did not happen: its copy " + *move_undone +
        " was gone or changed once the launcher had ended; the launcher runs from its old place");
  const AppPaths::Environment env = current_environment();
  auto first = resolve_first(env);
  if (!first) return std::unexpected(first.error());
  if (!first->shared_base.empty())
    say("data folder: " + first->shared_base + "; using the private data folder " + first->data_dir.string());
  // Nothing is written into the data folder before its lock is ours: a start that finds it held
  // hands over to its holder, or ends.
  hold_at("start.claim");
  auto claim = platform::claim_data_folder(first->data_dir);
  for (int fresh = 0; claim && *claim == platform::Instance::gone; ++fresh) {
    // The launcher that moved this data tidied its old folder away; a start of the moved-away
    // executable ends here, any other starts afresh.
    if (env.exe && !fs::exists(fs::symlink_status(*env.exe)))
      return fail(executable_gone_error(*env.exe));
    if (fresh == kFreshStarts) return fail(launch_failure_message(Error("the data folder " + first->data_dir.string() + " keeps disappearing")));
    first = resolve_first(env);
    if (!first) return std::unexpected(first.error());
    claim = platform::claim_data_folder(first->data_dir);
  }
  if (!claim) return fail(launch_failure_message(claim.error()));
  if (*claim == platform::Instance::forwarded) return std::unique_ptr<AppState>();
  const fs::path data_root = first->data_dir;
  // A start that waits for a move holds nothing meanwhile (the moved launcher tidies this folder)
  // and claims the folder again once the move is over, unless it goes on from the new place.
  bool let_go = false;
  auto moved = wait_for_move(data_root, env.exe.value_or(fs::path()), kMoveWaitBound, [&let_go] {
    platform::release_data_folder();
    let_go = true;
  });
  if (!moved) return std::unexpected(moved.error());
  if (let_go) {
    claim = platform::claim_data_folder(data_root);
    if (!claim) return fail(launch_failure_message(claim.error()));
    if (*claim == platform::Instance::forwarded) return std::unique_ptr<AppState>();
    // The moved launcher tidied this folder away while this start waited: it starts again.
    if (*claim == platform::Instance::gone) return prepare();
  }

  migrate_legacy_layout(data_root);
  Config config = load_config(data_root);

  AppPaths paths = *first;
  if (!text::is_blank(config.game.dir)) {
    if (auto again = AppPaths::resolve(config.game.dir, env)) {
      paths = std::move(*again);
      // The data root belongs to the executable's place; the configured folder never moves it.
      paths.data_dir = data_root;
    }
  } else {
    config.game.dir = first->game_dir.string();
  }

  // A relocation or self-update script may have been killed: finish or drop what it left.
  tidy_after_scripts(*env.exe, paths.game_dir, paths.data_dir);

  accounts::Book book = accounts::load_book(accounts_path(paths.data_dir));
  if (mark_version(paths.data_dir)) start_shortcut_icon_refresh(config);

  return std::make_unique<AppState>(std::make_shared<const AppPaths>(std::move(paths)),
                                    std::move(config), std::move(book));
}

std::string launch_failure_message(const Error& error) {
  return "не удалось запустить лаунчер: " + error_chain(error);
}

void on_second_instance(Shell& shell) {
  if (!shell.main_window().exists) return;
  shell.unminimize();
  shell.show();
  shell.focus();
}

Start start_up(std::function<void()> on_second) {
  ::signal(SIGPIPE, SIG_IGN);
  // Before any secret is in memory.
  if (auto kept = platform::forbid_core_dumps(); !kept) say("core dumps stay possible: " + error_chain(kept.error()));
  platform::bound_memory_arenas();
  auto fatal = [](const std::string& line) {
    say(line);
    return Start{.state = {}, .runtime = {}, .exit_code = 1};
  };
#if VELMOR_TEST_SEAMS  // a build option of the test builds alone: the file refusals an end-to-end test asks for
  if (const auto refusals = platform::env("VELMOR_TEST_REFUSE"))
    if (auto taken = file_seam::refuse_for_good(*refusals); !taken) return fatal(error_chain(taken.error()));
#endif
  auto state = prepare();
  if (!state) return fatal(error_chain(state.error()));
  if (!*state) return Start{};
  auto claim = platform::claim_single_instance();
  if (!claim) return fatal(launch_failure_message(claim.error()));
  if (claim->instance == platform::Instance::forwarded) return Start{};
  auto runtime = std::make_unique<Runtime>();
  auto serving = platform::serve_second_starts(runtime->io(), std::move(claim->listener),
                                               std::move(on_second));
  if (!serving) return fatal(launch_failure_message(serving.error()));
  // Starts that meet the data folder's lock report here from now on.
  platform::publish_data_folder();
  return Start{.state = std::move(*state), .runtime = std::move(runtime)};
}

void start_services(App& app) {
  // The runtime folder is checked once here and used through its descriptor from then on.
  auto socket = platform::token_socket_place();
  auto started = [&]() -> Result<> {
    if (!socket) return fail(socket.error());
    game::TokenServerSettings settings;
    settings.socket = *socket;
    game::TokenLookups lookups = token_lookups(app.state);
    game::TokenPeerCheck admit = game::token_peer_check(lookups);
    return game::start_token_server(app.runtime, std::move(settings), std::move(admit),
                                    game::token_answerer(app.runtime, std::move(lookups)));
  }();
  if (!started) {
    say("token socket: " + error_chain(started.error()) + "; running without it");
  }
  if (!socket) return;

  // The same answers inside wine, for Windows clients; the relay program is written beside the
  // socket, in the user's private runtime folder.
  AppState& state = app.state;
  auto launched = [&state] {
    std::vector<platform::ProcessHandle> handles;
    Locked table(state.launched_clients);
    for (const auto& [pid, entry] : *table) handles.push_back(entry.process);
    return handles;
  };
  game::WineRelaySettings wine;
  wine.folder = socket->folder;
  *Locked(app.state.wine_relay) = std::make_shared<game::WineTokenRelay>(
      app.runtime, std::move(wine), game::token_answerer(app.runtime, token_lookups(app.state)),
      std::move(launched));
}

void end_process(AppState& state, int code) {
  // A write under way reaches its file; every later one is refused, so no command is told ok
  // about data that the next start would not find.
  state.data.seal();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace velmor::app
