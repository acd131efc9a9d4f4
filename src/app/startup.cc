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
#include "core/posix.h"
#include "core/text.h"
#include "game/token/socket_server.h"
#include "game/token/wine_relay.h"
#include "platform/data_folder.h"
#include "platform/file_lock.h"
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
    if (auto saved = accounts::save_accounts(*book, accounts_path(paths->data_root())); !saved)
      say("token socket: a refused device token not dropped from the account file: " + error_chain(saved.error()));
  };
  return lookups;
}

}  // namespace

namespace {

// One file of the old flat layout moved into its folder; a rename across devices copies it
// through a temporary sibling instead. Answers what failed, with its call and path.
Result<> migrate_one(const fs::path& old, const fs::path& target, bool secret) {
  auto there = fileio::is_regular_entry(old);
  if (!there) return std::unexpected(std::move(there.error()));
  if (!*there) return {};
  auto taken = fileio::exists_no_follow(target);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return {};
  if (auto made = fileio::create_folders(target.parent_path()); !made) return made;
  auto renamed = fileio::rename_entry(old, target);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  if (*renamed) return {};
  auto bytes = fileio::read_file(old);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto w = fileio::write_file_atomic(target, *bytes, secret ? fileio::kModePrivate : fileio::kModeDefault); !w)
    return w;
  return fileio::remove_file(old);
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
    const bool secret = std::string_view(row.old_name) == "accounts.json";
    if (auto moved = migrate_one(data_root / row.old_name, data_root / row.folder / row.old_name, secret); !moved)
      say("old layout: " + std::string(row.old_name) + " not moved into " + row.folder + ": " + error_chain(moved.error()));
  }
  if (auto removed = fileio::remove_tree(data_root / "update"); !removed)
    say("old layout: the folder \"update\" not removed: " + error_chain(removed.error()));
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

bool same_place(const fs::path& a, const fs::path& b) { return strip_verbatim(a) == strip_verbatim(b); }

// The base folder that the private folder stands in for, written there by a start that passed it
// over: only a start from that folder merges the private folder's accounts back, so a launcher that
// keeps its data in the private folder by its own place never loses them to another one.
constexpr std::string_view kStandsInForName = "stands-in-for";

const char* const kRefusedKey = "notice.dataFolderRefused";

// `held` as the data folder of `paths`, which the page is told about once when it was tightened.
void use_held(AppPaths& paths, const platform::DataFolder& held) {
  paths.data_through = held.through();
  paths.data_held = held.folder.fd;
  posix::name_held_folder(held.folder.fd->get(), paths.data_dir.native());
  if (!held.tightened || paths.data_notice) return;
  std::string kept;
  for (const fs::path& p : held.set_aside) kept += (kept.empty() ? "" : ", ") + p.filename().string();
  paths.data_notice = AppPaths::Notice{"notice.dataFolderTightened", paths.data_dir.string(), kept, {}};
}

// The data folder of `paths` checked and held from now on (platform::hold_data_folder). A base
// folder that fails the check (another user's) is passed over for the private one, and the page
// is told which and what to do. Fails when the private folder fails it too: there is then no
// folder of this user's alone to keep the accounts in.
Result<> hold_data(AppPaths& paths) {
  paths.data_notice.reset();
  if (!same_place(paths.data_dir, paths.private_dir)) {
    auto base = platform::hold_data_folder(paths.data_dir, platform::FolderRule::base);
    if (base) {
      use_held(paths, *base);
      return {};
    }
    say("data folder: " + error_chain(base.error()) + "; using the private data folder " + paths.private_dir.string());
    paths.data_notice = AppPaths::Notice{kRefusedKey, paths.data_dir.string(),
                                         error_to_string(base.error()), paths.private_dir.string()};
    paths.data_dir = paths.private_dir;
  }
  auto own = platform::hold_data_folder(paths.private_dir, platform::FolderRule::private_only);
  if (!own) return fail("the private data folder cannot be used", std::move(own.error()));
  use_held(paths, *own);
  return {};
}

Result<AppPaths> resolve_held(const AppPaths::Environment& env) {
  auto paths = resolve_first(env);
  if (!paths) return paths;
  if (auto held = hold_data(*paths); !held) return fail(launch_failure_message(held.error()));
  return paths;
}

// How many times a start resolves its folders anew when its data folder went away under it (a
// move's tidying removed it): once is what that takes.
constexpr int kFreshStarts = 3;

// The folders resolved, the data folder held and its lock taken, a move in progress waited for.
// No folders when the start was handed to the launcher that holds the lock.
Result<std::optional<AppPaths>> claim_folders(const AppPaths::Environment& env) {
  auto first = resolve_held(env);
  if (!first) return std::unexpected(first.error());
  // Nothing is written into the data folder before its lock is ours: a start that finds it held
  // hands over to its holder, or ends.
  hold_at("start.claim");
  auto claim = platform::claim_data_folder(first->data_root());
  for (int fresh = 0; claim && *claim == platform::Instance::gone; ++fresh) {
    // The launcher that moved this data tidied its old folder away; a start of the moved-away
    // executable ends here, any other starts afresh.
    if (env.exe) {
      if (auto there = fileio::exists_no_follow(*env.exe); there && !*there) return fail(executable_gone_error(*env.exe));
    }
    if (fresh == kFreshStarts) return fail(launch_failure_message(Error("the data folder " + first->data_dir.string() + " keeps disappearing")));
    posix::forget_held_folder(first->data_held->get());
    first = resolve_held(env);
    if (!first) return std::unexpected(first.error());
    claim = platform::claim_data_folder(first->data_root());
  }
  if (!claim) return fail(launch_failure_message(claim.error()));
  if (*claim == platform::Instance::forwarded) return std::optional<AppPaths>();
  // A start that waits for a move holds nothing meanwhile (the moved launcher tidies this folder)
  // and claims the folder again once the move is over, unless it goes on from the new place.
  bool let_go = false;
  auto moved = wait_for_move(first->data_root(), env.exe.value_or(fs::path()), kMoveWaitBound, [&let_go] {
    platform::release_data_folder();
    let_go = true;
  });
  if (!moved) return std::unexpected(moved.error());
  if (let_go) {
    claim = platform::claim_data_folder(first->data_root());
    if (!claim) return fail(launch_failure_message(claim.error()));
    if (*claim == platform::Instance::forwarded) return std::optional<AppPaths>();
    // The moved launcher tidied this folder away while this start waited: it starts again.
    if (*claim == platform::Instance::gone) {
      posix::forget_held_folder(first->data_held->get());
      return claim_folders(env);
    }
  }
  return std::optional<AppPaths>(std::move(*first));
}

// The folders again with the configured game folder; the data root and its hold stay.
AppPaths with_configured_game(const AppPaths& first, Config& config, const AppPaths::Environment& env) {
  if (text::is_blank(config.game.dir)) {
    config.game.dir = first.game_dir.string();
    return first;
  }
  auto again = AppPaths::resolve(config.game.dir, env);
  if (!again) return first;
  AppPaths paths = first;
  paths.game_dir = std::move(again->game_dir);
  paths.detected = again->detected;
  return paths;
}

// Accounts saved in the private data folder while the base folder could not be used (its note
// kStandsInForName names this base folder), merged into the base folder's book with the move's
// merge once it can be used again; the private file is then kept as "accounts.json.merged" and the
// note goes, so the merge happens once. A private folder that fails its check or that another
// launcher runs from is left for a later start. Each step that fails is said.
void merge_back_private(const AppPaths& paths) {
  if (paths.data_through.empty() || same_place(paths.data_dir, paths.private_dir)) return;
  auto note = fileio::read_regular_file_if_exists(paths.private_dir / kStandsInForName, 4096);
  if (!note || !*note || **note != paths.data_dir.native()) {
    if (!note) say("private data folder: " + error_chain(note.error()) + "; its accounts are not merged");
    return;
  }
  auto step = [&]() -> Result<std::size_t> {
    auto own = platform::hold_data_folder(paths.private_dir, platform::FolderRule::private_only);
    if (!own) return std::unexpected(std::move(own.error()));
    auto there = fileio::exists_no_follow(accounts_path(own->through()));
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) {
      if (auto gone = fileio::remove_file(own->through() / kStandsInForName); !gone) return std::unexpected(std::move(gone.error()));
      return std::size_t{0};
    }
    const fs::path lock_file = own->through() / platform::kDataLockName;
    auto lock = platform::FileLock::take_existing(lock_file);
    if (!lock) {
      auto locked = fileio::exists_no_follow(lock_file);
      if (!locked || *locked) return fail("a launcher runs from it", std::move(lock.error()));
    }
    const fs::path from = accounts_path(own->through());
    auto text = fileio::read_file(from);
    if (!text) return std::unexpected(std::move(text.error()));
    auto moved = accounts::parse_book(*text);
    if (!moved) return std::unexpected(std::move(moved.error()));
    const fs::path to = accounts_path(paths.data_root());
    auto here_text = fileio::read_regular_file_if_exists(to);
    if (!here_text) return std::unexpected(std::move(here_text.error()));
    accounts::Book merged = *moved;
    if (*here_text) {
      auto here = accounts::parse_book(**here_text);
      if (!here) return fail("the account file here does not read", std::move(here.error()));
      merged = merge_books(std::move(*here), *moved);
    }
    if (auto saved = accounts::save_accounts(merged, to); !saved) return std::unexpected(std::move(saved.error()));
    if (auto kept = fileio::set_aside(from, ".merged"); !kept) return std::unexpected(std::move(kept.error()));
    if (auto gone = fileio::remove_file(own->through() / kStandsInForName); !gone) return std::unexpected(std::move(gone.error()));
    return moved->accounts.size();
  }();
  if (!step) {
    say("private data folder " + paths.private_dir.string() + ": its accounts are not merged into " +
        paths.data_dir.string() + " yet: " + error_chain(step.error()));
    return;
  }
  say("private data folder " + paths.private_dir.string() + ": " + std::to_string(*step) + " account(s) merged into " +
      paths.data_dir.string());
}

}  // namespace

Result<std::unique_ptr<AppState>> prepare() {
  // Set by the relocation script for an old launcher it starts again; no child inherits it.
  const auto move_undone = platform::take_env(std::string(platform::kMoveUndoneVariable).c_str());
  if (move_undone)
    say("relocation: the move did not happen: its copy " + *move_undone +
        " was gone or changed once the launcher had ended; the launcher runs from its old place");
  const AppPaths::Environment env = current_environment();
  auto claimed = claim_folders(env);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return std::unique_ptr<AppState>();
  // Every read and write below reaches the data folder through its held descriptor.
  const fs::path data_root = (*claimed)->data_root();
  if (const auto& notice = (*claimed)->data_notice; notice && notice->key == kRefusedKey) {
    if (auto noted = fileio::write_file_atomic(data_root / kStandsInForName, notice->folder); !noted)
      say("private data folder: " + error_chain(noted.error()) + "; its accounts will not be merged back");
  }
  migrate_legacy_layout(data_root);
  Config config = load_config(data_root);
  AppPaths paths = with_configured_game(**claimed, config, env);
  // The page is told once why the launcher still runs from here.
  if (move_undone && !paths.data_notice)
    paths.data_notice = AppPaths::Notice{"notice.moveUndone", fs::path(*move_undone).parent_path().string(), {}, {}};

  // A relocation or self-update script may have been killed: finish or drop what it left.
  tidy_after_scripts(*env.exe, paths.game_dir, paths.data_root());

  merge_back_private(paths);
  accounts::Book book = accounts::load_book(accounts_path(data_root));
  if (mark_version(data_root)) start_shortcut_icon_refresh(config);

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
