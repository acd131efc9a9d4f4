/*
 * Answers the page's requests to launch, list and stop game clients, and shapes the results into
 * JSON. A launch works on copies of the configuration and the accounts, and reports back into the
 * shared state through hooks that store account notes, parked sign-ins and the clients started.
 * The table filled by those hooks is later joined with a fresh process scan for the listing, while
 * stopping goes by a scan of its own. The view structs fix which keys the page gets.
 */
#include "app/game_commands.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "accounts/store.h"
#include "app/app_state.h"
#include "core/error_stream.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/async.h"
#include "core/runtime.h"
#include "game/clients.h"
#include "game/launch.h"
#include "game/running_clients.h"
#include "game/token/wine_relay.h"

namespace velmor::app {

namespace {

// After "close": the program ends once the window is still hidden and no client runs.
void start_watcher(App& app) {
  game::WatchHooks hooks;
  Shell& shell = app.shell;
  AppState& state = app.state;
  // The hooks refer to the shell and state behind `app`, so both must outlive the watcher, which
  // runs on after this function has returned.
  hooks.window_visible = [&shell]() -> std::optional<bool> {
    const WindowState window = shell.main_window();
    // No window at all is told apart from a hidden one, which answers false.
    if (!window.exists) return std::nullopt;
    return window.visible;
  };
  // The configuration is copied anew at each scan, so a running watcher sees profiles changed
  // since the launch.
  hooks.scan = [&state] { return game::find_running_clients(state.config.copy().game.profiles); };
  hooks.exit = [&shell](int code) { shell.exit(code); };
  asio::co_spawn(app.runtime.io(), game::watch_clients(app.runtime, std::move(hooks)),
                 asio::detached);
}

// The hooks hold `state` by reference, so it must outlive them; the relay and the data folder are
// captured by value.
game::LaunchHooks launch_hooks(AppState& state, const std::filesystem::path& data_dir) {
  game::LaunchHooks hooks;
  // A Windows client finds its token pipe served inside wine before its first request.
  hooks.start = [relay = state.wine_relay.copy()](const platform::HeldProgram& exe,
                                                    const std::vector<std::string>& args) {
    const bool windows = relay && exe.windows;
    if (windows) {
      // A pipe that cannot be served is only reported: the client is started all the same.
      if (auto serving = relay->ensure_running(exe.path.parent_path()); !serving) {
        say("token pipe for Windows clients: " + error_chain(serving.error()));
      }
    }
    auto started = platform::start_program(exe, args);
    if (windows && started) relay->client_started(*started);
    return started;
  };
  hooks.save_account_notes = [&state, data_dir](const game::AccountNotes& notes) {
    // A data root that is being left is not written; the notes are only the launch's.
    auto writing = state.data.writing();
    if (!writing) return;
    // One lock spans the change and the save, so the file gets the book exactly as these notes
    // left it.
    Locked book(state.accounts);
    game::apply_account_notes(book->accounts, notes);
    // The clients are started whatever the save does: a failed save keeps the notes in memory for
    // the next save, and says so.
    if (auto saved = accounts::save_accounts(*book, accounts_path(data_dir)); !saved) {
      say("launch_game: account notes not saved: " + error_chain(saved.error()));
    }
  };
  hooks.park_challenge = [&state](const std::string& ticket) {
    Locked(state.pending_sign_ins)->insert_or_assign(ticket, accounts::PendingSignIn{});
  };
  hooks.record_clients = [&state](std::vector<std::pair<std::uint32_t, game::LaunchedClient>> entries) {
    // The whole batch goes in under one lock, so a listing sees all of it or none. A pid the
    // system has reused replaces the old entry.
    Locked table(state.launched_clients);
    for (auto& [pid, entry] : entries) table->insert_or_assign(pid, std::move(entry));
  };
  return hooks;
}

}  // namespace

Answer launch_game(App& app, const Args& args) {
  auto raw = args.value("request");
  if (!raw) return fail(raw.error());
  auto request = game::read_launch_request(*raw);
  if (!request) return fail(args.invalid("request", error_to_string(request.error())));

  Config config = app.state.config.copy();
  const auto paths = app.state.paths();
  // The lock ends with this statement. Held over the launch, it would still be taken when the
  // save_account_notes hook asks for it.
  std::vector<accounts::Account> accounts = Locked(app.state.accounts)->accounts;
  // Copied out before `config` is moved into `setup` on the next line.
  const std::string after_launch = config.ui.afterLaunch;
  game::LaunchSetup setup{std::move(config), paths->game_dir, std::move(accounts)};

  auto launched =
      game::launch_clients(std::move(*request), std::move(setup), launch_hooks(app.state, paths->data_root()));
  if (!launched) return fail(launched.error());

  if (app.shell.main_window().exists) {
    // Minimising happens even when no client started, but "close" needs at least one. With
    // `started` empty and a challenge waiting, the window stays up so the page can show it.
    if (after_launch == "minimize") {
      app.shell.minimize();
    } else if (after_launch == "close" && !launched->started.empty()) {
      // Hidden first, so that the watcher does not begin with a window that is still visible.
      app.shell.hide();
      start_watcher(app);
    }
  }
  return launch_result_json(*launched);
}

namespace {

// The page's view of a running client.
struct ClientView {
  std::uint32_t pid = 0;
  std::string account;
  std::string login;
  std::string nick;

  static constexpr auto fields() {
    return std::tuple{json::field("pid", &ClientView::pid), json::field("account", &ClientView::account),
                      json::field("login", &ClientView::login), json::field("nick", &ClientView::nick)};
  }
};

// A launch as the page sees it: each started client under its login ("account"), and the sign-in
// that waits for a code, if any.
struct StartedView {
  std::uint32_t pid = 0;
  std::string account;
  std::string nick;

  static constexpr auto fields() {
    return std::tuple{json::field("pid", &StartedView::pid), json::field("account", &StartedView::account),
                      json::field("nick", &StartedView::nick)};
  }
};

struct LaunchChallengeView {
  std::string ticket;
  std::string reason;
  std::string login;
  std::string account;

  static constexpr auto fields() {
    return std::tuple{json::field("ticket", &LaunchChallengeView::ticket),
                      json::field("reason", &LaunchChallengeView::reason),
                      json::field("login", &LaunchChallengeView::login),
                      json::field("account", &LaunchChallengeView::account)};
  }
};

struct LaunchView {
  std::vector<StartedView> started;
  std::vector<std::string> failed;
  std::optional<LaunchChallengeView> challenge;
  std::vector<std::string> signed_out;
  std::optional<std::string> notice;

  static constexpr auto fields() {
    return std::tuple{json::field("started", &LaunchView::started), json::field("failed", &LaunchView::failed),
                      json::field("challenge", &LaunchView::challenge),
                      json::field("signedOut", &LaunchView::signed_out), json::field("notice", &LaunchView::notice)};
  }
};

}  // namespace

nlohmann::ordered_json clients_json(const std::vector<game::Client>& clients) {
  std::vector<ClientView> views;
  views.reserve(clients.size());
  // The braces fill ClientView by position, and three of its members are strings: reordering them
  // would still compile but put values under the wrong keys.
  for (const game::Client& c : clients) views.push_back({c.pid, c.account, c.login, c.nick});
  return json::to_ordered_json(views);
}

nlohmann::ordered_json launch_result_json(const game::LaunchResult& result) {
  LaunchView view;
  view.failed = result.failed;
  view.signed_out = result.signed_out;
  view.notice = result.notice;
  // The login lands under "account" here, unlike in ClientView: pid 4120 with login "player1"
  // gives {"pid":4120,"account":"player1",...}.
  for (const game::StartedClient& c : result.started) view.started.push_back({c.pid, c.login, c.nick});
  if (const auto& ch = result.challenge)
    view.challenge = LaunchChallengeView{ch->ticket, std::string(accounts::reason_name(ch->reason)), ch->login, ch->account};
  return json::to_ordered_json(view);
}

Answer clients_list(App& app, const Args&) {
  const std::vector<Profile> profiles = app.state.config.copy().game.profiles;
  // Scanned before the table is locked, so a launch recording its clients need not wait for the
  // scan. The result is passed on unchecked, a failure included.
  const auto scanned = game::find_running_clients(profiles);
  Locked table(app.state.launched_clients);
  return clients_json(game::join_clients(scanned, *table));
}

Answer stop_clients(App& app, const Args& args) {
  auto pids = args.pids("pids");
  if (!pids) return fail(pids.error());
  const std::vector<Profile> profiles = app.state.config.copy().game.profiles;
  auto stop = [profiles, requested = std::move(*pids)]() -> Result<std::uint32_t> {
    auto scanned = game::find_running_client_entries(profiles);
    // A failed scan is an error rather than a count of 0, which the page would read as no client
    // stopped.
    if (!scanned) return fail(scanned.error());
    return game::stop_clients(*scanned, requested);
  };
  // An exception thrown while scanning or stopping also becomes an ordinary failed answer.
  Result<std::uint32_t> stopped = catch_as_error(stop);
  if (!stopped) return fail(stopped.error());
  return *stopped;
}

}  // namespace velmor::app
