// Launching game clients: one client per requested account, one after another, each with a fresh
// game token from the account service on its command line, or one client without an account.
//
//   LaunchSetup setup{config_copy, paths->game_dir, accounts_copy};
//   Result<LaunchResult> r = launch_clients(request, std::move(setup), hooks);
//
// The launch works from copies taken by the caller and reaches shared state only through its
// hooks, at the end: the account notes (launch times, refused tokens) on every way out of the loop;
// the parked challenge and the started clients only when it answers. It blocks the calling thread
// (a command task): the game-token requests, the process starts and the pause between accounts
// all run on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "accounts/auth.h"
#include "accounts/store.h"
#include "core/config.h"
#include "core/error.h"
#include "game/launched_client.h"
#include "platform/process_control.h"

namespace velmor::game {

// The argument "request": {"profile": id, "accounts": [ids]} or [profile] or [profile, accounts].
struct LaunchRequest {
  std::string profile;
  std::vector<std::string> accounts;  // launched in this order; a repeated id launches again
};
// Fails with the reader's reason (the caller wraps it in the shell's argument error).
Result<LaunchRequest> read_launch_request(const nlohmann::json& value);

// The first enabled profile with this id (byte for byte), else the first enabled one; nullptr when
// none is enabled.
const Profile* choose_profile(const std::vector<Profile>& profiles, std::string_view id);

// The client executable, opened (platform::open_own_program): the game folder joined with the
// profile's `exe` when that is a file; else its file name under "element", then directly in the
// game folder. Fails with "err.badExePath|<exe>" when `exe` has no file name,
// "err.exeMissing|<game folder joined with exe>" when no candidate is a file, "err.exeForeign|..."
// when a candidate's way holds a file, folder or link of another user, and with the system's
// refusal naming its call and path.
Result<platform::HeldProgram> find_executable(const std::filesystem::path& game_dir, const Profile& profile);

// The pieces of `text` between runs of Unicode White_Space; no empty piece.
std::vector<std::string> split_args(std::string_view text);

// One piece of the login-argument template with the login, game token and nick put in, in one pass
// over the piece: "{user}" and "{login}" give the login, "{password}" and "{pwd}" the token, "{nick}"
// and "{role}" the nick; a value is never searched for placeholders itself. Nothing when the piece
// needs a token or a nick that is empty.
std::optional<std::string> expand_login_args(std::string_view piece, std::string_view login,
                                             std::string_view token, std::string_view nick);

struct LoginValues {
  std::string login, token, nick;
};
// A client's arguments after the executable: the profile's arguments, the login arguments (only
// with `login`, when `loginArgs` is not blank), the extra arguments.
std::vector<std::string> client_arguments(const Profile& profile, const GameConfig& game,
                                          const LoginValues* login);

struct StartedClient {
  std::uint32_t pid = 0;
  std::string login;    // answered as "account"; empty without an account
  std::string nick;
  std::string account;  // the account id it was started for (not answered)
  platform::ProcessHandle process;
};

struct LaunchChallenge {
  std::string ticket;
  accounts::ChallengeReason reason = accounts::ChallengeReason::new_device;
  std::string login;    // the account's login as stored
  std::string account;  // the id as the request gave it
};

struct LaunchResult {
  std::vector<StartedClient> started;
  std::vector<std::string> failed;
  std::optional<LaunchChallenge> challenge;
  std::vector<std::string> signed_out;
  // "detail.gameDirShared|<folder>" when another user may put files in the game folder or the
  // client's own folder.
  std::optional<std::string> notice;
};

// What a launch changes in the account store.
struct AccountNotes {
  std::vector<std::pair<std::string, std::uint64_t>> launch_times;  // id, seconds since 1970
  // id, and the stored (protected) token text the service refused as revoked
  std::vector<std::pair<std::string, std::string>> refused_tokens;
  bool empty() const { return launch_times.empty() && refused_tokens.empty(); }
};
// Applies the notes to the store's current accounts, by id: `lastUsed` takes the (last) launch
// time; a refused token is emptied only when the account still holds that very token, so that one
// stored meanwhile by a new sign-in stays. Ids the store no longer has are skipped.
void apply_account_notes(std::vector<accounts::Account>& accounts, const AccountNotes& notes);

// The launch's copies, taken by the caller before it starts.
struct LaunchSetup {
  Config config;
  std::filesystem::path game_dir;
  std::vector<accounts::Account> accounts;
};

struct LaunchHooks {
  // Starts one client.
  std::function<Result<platform::ProcessHandle>(const platform::HeldProgram& exe,
                                                const std::vector<std::string>& args)>
      start = platform::start_program;
  // Whether `start` can start the executable at all (wine for a Windows program); checked before
  // any game token is asked for.
  std::function<Result<>(const platform::HeldProgram& exe)> startable = [](const platform::HeldProgram& exe) {
    return platform::check_startable(exe);
  };
  // Asks the account service for a game token.
  std::function<Result<accounts::GameTokenOutcome>(const accounts::AuthClient&, const std::string&)>
      request_token = [](const accounts::AuthClient& c, const std::string& device) {
        return accounts::request_game_token(c, device);
      };
  // The pause before every account but the first (default: the calling thread sleeps).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Seconds since 1970 (0 before it).
  std::function<std::uint64_t()> now;
  // Locks the account store, applies the notes (apply_account_notes) and saves; a failed save is
  // the hook's to ignore. Called once on every way out of the loop, also when nothing changed.
  std::function<void(const AccountNotes&)> save_account_notes;
  // Keeps an empty pending sign-in under the challenge's ticket, for account_verify.
  std::function<void(const std::string& ticket)> park_challenge;
  // Records a started client in the launched-client table as soon as it started, before the next
  // account's turn (an entry under a pid replaces one).
  std::function<void(std::vector<std::pair<std::uint32_t, LaunchedClient>>)> record_clients;
};

// Blocks until the launch has ended. An exception of `start` or `request_token` becomes that step's
// "err.task" failure.
Result<LaunchResult> launch_clients(LaunchRequest request, LaunchSetup setup, LaunchHooks hooks);

}  // namespace velmor::game
