/*
 * Starts game clients for a list of accounts, one after another, trading an account's stored
 * device token for a game token that goes on the client's command line. launch_clients drives one
 * Launch object: prepare settles the profile, the executable and the client limit, then begin, the
 * token steps and the start steps share the state of the current account, and the Next value they
 * give decides what the loop does next. Trouble with one account is collected while the loop goes
 * on; an account-service error or a challenge ends it. finish then saves the notes and chooses
 * between answer and error.
 */
#include "game/launch.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <ctime>
#include <system_error>
#include <thread>
#include <tuple>

#include "core/error_keys.h"
#include "core/json.h"
#include "core/text.h"
#include "core/async.h"
#include "core/blocking.h"

namespace velmor::game {

namespace fs = std::filesystem;

namespace {

// `profile` is optional so that a missing one can be told from an empty string, which is accepted
// here and left to choose_profile.
struct RequestForm {
  std::optional<std::string> profile;
  std::vector<std::string> accounts;
  static constexpr auto fields() {
    return std::tuple{json::field("profile", &RequestForm::profile),
                      json::field("accounts", &RequestForm::accounts)};
  }
};

bool blank(std::string_view s) { return text::trim_unicode_space(s).empty(); }

std::uint64_t seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 counts below zero; without the clamp, -1 would become
  // 18446744073709551615.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    // The test is on the text so far, not on the position: "a" and "b" give "a, b" with the
    // separator ", ", while empty items at the front add no separator.
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

Result<LaunchRequest> read_launch_request(const nlohmann::json& value) {
  if (value.is_array() && value.empty()) return fail("expected a profile id, found an empty array");
  auto form = json::read_value<RequestForm>(value);
  if (!form) return fail(form.error());
  if (!form->profile) return fail("missing \"profile\"");
  return LaunchRequest{std::move(*form->profile), std::move(form->accounts)};
}

// The result points into `profiles`, so it holds only while that vector lives and is not changed.
const Profile* choose_profile(const std::vector<Profile>& profiles, std::string_view id) {
  for (const Profile& p : profiles) {
    if (p.enabled && p.id == id) return &p;
  }
  for (const Profile& p : profiles) {
    if (p.enabled) return &p;
  }
  return nullptr;
}

Result<platform::HeldProgram> find_executable(const fs::path& game_dir, const Profile& profile) {
  const fs::path exe(profile.exe);
  const fs::path first = game_dir / exe;
  const std::string_view name = platform::path_file_name(profile.exe);
  // An absolute `exe` stands for itself: its way is checked from its own folder down.
  const bool absolute = exe.is_absolute();
  if (!exe.empty() && exe.has_filename()) {
    auto held = absolute ? platform::open_own_program(first.parent_path(), first.filename())
                         : platform::open_own_program(game_dir, exe);
    // An error ends the search at once, whereas an empty answer without an error moves on to the
    // next candidate; the loop below keeps the same rule.
    if (!held) return fail(held.error());
    if (*held) return std::move(**held);
  }
  if (name.empty()) return fail(keyed(err::bad_exe_path, profile.exe));
  // With `exe` "bin/game.exe" the places tried are bin/game.exe, element/game.exe and game.exe,
  // all under the game folder.
  for (const fs::path& candidate : {fs::path("element") / name, fs::path(name)}) {
    auto held = platform::open_own_program(game_dir, candidate);
    if (!held) return fail(held.error());
    if (*held) return std::move(**held);
  }
  return fail(keyed(err::exe_missing, first.string()));
}

// Quotes have no special meaning, so a quoted text with a space in it becomes two pieces.
std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t piece = -1;  // start of the current piece, or -1 between pieces
  for (int32_t i = 0; i < n;) {
    // U8_NEXT moves `i` past the character, so its first byte is remembered here: a piece ends
    // before the space and starts on the character itself.
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative `c` for ill-formed UTF-8; such bytes count as part of a piece and
    // are passed on unchanged.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && piece >= 0) {
      out.emplace_back(text.substr(std::size_t(piece), std::size_t(at - piece)));
      piece = -1;
    } else if (!space && piece < 0) {
      piece = at;
    }
  }
  if (piece >= 0) out.emplace_back(text.substr(std::size_t(piece)));
  return out;
}

std::optional<std::string> expand_login_args(std::string_view piece, std::string_view login,
                                             std::string_view token, std::string_view nick) {
  auto has = [&](std::string_view p) { return piece.find(p) != std::string_view::npos; };
  // Only the template piece is searched, before anything is put in. No value means the whole
  // argument is dropped, unlike an empty string, which would still be passed; an empty login drops
  // nothing.
  if (token.empty() && (has("{password}") || has("{pwd}"))) return std::nullopt;
  if (nick.empty() && (has("{nick}") || has("{role}"))) return std::nullopt;
  const std::array<std::pair<std::string_view, std::string_view>, 6> marks = {{
      {"{user}", login}, {"{login}", login}, {"{password}", token},
      {"{pwd}", token},  {"{nick}", nick},   {"{role}", nick},
  }};
  std::string out;
  out.reserve(piece.size() + login.size() + token.size() + nick.size());
  // Values go to `out` while the scan moves only over `piece`, so a nick "{user}" stays as it is.
  // For "user:{user}" and login "bob", five characters are copied, the mark at 5 adds "bob" and
  // `i` jumps to 11, the end. A brace that opens no known mark is copied like other text.
  for (std::size_t i = 0; i < piece.size();) {
    bool replaced = false;
    if (piece[i] == '{') {
      for (const auto& [mark, value] : marks) {
        if (piece.substr(i).starts_with(mark)) {
          out += value;
          i += mark.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += piece[i++];
  }
  return out;
}

std::vector<std::string> client_arguments(const Profile& profile, const GameConfig& game,
                                          const LoginValues* login) {
  std::vector<std::string> args = split_args(profile.args);
  if (login != nullptr && !blank(game.loginArgs)) {
    // The template is split before the values go in, so a nick containing a space stays within one
    // argument.
    for (const std::string& piece : split_args(game.loginArgs)) {
      if (auto arg = expand_login_args(piece, login->login, login->token, login->nick)) {
        args.push_back(std::move(*arg));
      }
    }
  }
  if (!blank(game.extraArgs)) {
    for (std::string& piece : split_args(game.extraArgs)) args.push_back(std::move(piece));
  }
  return args;
}

void apply_account_notes(std::vector<accounts::Account>& accounts, const AccountNotes& notes) {
  // Notes are applied in launch order, so for an id launched twice the later time overwrites the
  // earlier one.
  for (const auto& [id, when] : notes.launch_times) {
    if (accounts::Account* a = accounts::find_account(accounts, id)) a->last_used = when;
  }
  for (const auto& [id, refused] : notes.refused_tokens) {
    accounts::Account* a = accounts::find_account(accounts, id);
    if (a != nullptr && a->device == refused) (void)accounts::take_device_token(accounts, id);
  }
}

namespace {

// One launch's state and steps: every decision is made here, and launch_clients only runs the
// steps in their order.
class Launch {
 public:
  Launch(LaunchRequest request, LaunchSetup setup, LaunchHooks hooks)
      : request_(std::move(request)), setup_(std::move(setup)), hooks(std::move(hooks)) {
    // The parameter `hooks` hides the member and has already been moved from, so `this->` is
    // needed to test and fill the member.
    if (!this->hooks.sleep) this->hooks.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    if (!this->hooks.now) this->hooks.now = seconds_now;
  }

  // Preparation: the profile, the executable and the limit. A rejection here changes nothing.
  Result<> prepare() {
    // This must stay a reference: profile_ will point into these profiles, and a local copy would
    // leave it dangling after the return.
    const GameConfig& game = setup_.config.game;
    profile_ = choose_profile(game.profiles, request_.profile);
    if (profile_ == nullptr) return fail(err::no_profile);
    auto exe = find_executable(setup_.game_dir, *profile_);
    if (!exe) return fail(exe.error());
    exe_ = std::move(*exe);
    if (exe_.top_shared) {
      result_.notice = keyed(detail::game_dir_shared, setup_.game_dir.string());
    } else if (exe_.shared_folder) {
      result_.notice = keyed(detail::game_dir_shared, exe_.path.parent_path().string());
    }
    if (hooks.startable) {
      // The reason is kept instead of returned, because begin reports it per account; a client
      // without an account does not consult it and still tries to start.
      if (auto startable = hooks.startable(exe_); !startable) unstartable_ = startable.error();
    }
    ids_ = request_.accounts;
    if (ids_.empty()) ids_.emplace_back();  // one client without an account
    const std::uint32_t limit = game.maxClients == 0 ? 1 : game.maxClients;
    // Repeated ids count separately, and a configured limit of 0 has become 1, so two ids are then
    // refused.
    if (ids_.size() > limit) return fail(keyed(err::too_many_clients, std::to_string(limit)));
    return {};
  }

  std::size_t count() const { return ids_.size(); }

  // The pause before account `i`, or zero.
  std::chrono::milliseconds pause_before(std::size_t i) const {
    return std::chrono::milliseconds(i > 0 ? setup_.config.game.multiDelayMs : 0);
  }

  enum class Next { skip, request_token, start, stop };

  // Account `i` up to its game-token request.
  Next begin(std::size_t i) {
    current_ = i;
    // Clearing the last account's state matters for an empty id: start_job and start_outcome take
    // a set login_ to mean that there is an account, and would reuse the previous one's values.
    account_ = nullptr;
    login_.reset();
    const std::string& id = ids_[i];
    if (id.empty()) return Next::start;
    account_ = accounts::find_account(setup_.accounts, id);
    if (account_ == nullptr) {
      result_.failed.push_back(id);
      return Next::skip;
    }
    if (unstartable_) {
      // No token is asked for a client that cannot start: it would go unused.
      result_.failed.push_back(account_->login + ": " + error_to_string(*unstartable_));
      return Next::skip;
    }
    // `token` holds the device token at first; token_outcome replaces it with the game token
    // before the arguments are built.
    login_ = LoginValues{account_->login, accounts::device_token_for(setup_.accounts, id), account_->nick};
    if (login_->token.empty()) {
      result_.signed_out.push_back(id);
      result_.failed.push_back(keyed(err::auth_revoked, account_->login));
      return Next::skip;
    }
    // Built when the first account needs it and kept for the following ones, so a launch without
    // accounts makes no client.
    if (!client_) {
      auto built = accounts::auth_client(setup_.config.server);
      if (!built) {
        // A client without an account may have started already (an empty id in the request); it
        // must still be answered and recorded, so then this is a failure like a refused request.
        fail_request(built.error());
        return Next::stop;
      }
      client_ = std::move(*built);
    }
    return Next::request_token;
  }

  // The request.
  auto token_job() {
    // Valid only after begin answered request_token, since login_ and client_ are both set then.
    return [this, device = login_->token] { return hooks.request_token(*client_, device); };
  }

  Next token_outcome(Result<accounts::GameTokenOutcome> outcome) {
    const std::string& id = ids_[current_];
    if (!outcome) {
      if (accounts::is_revoked_error(outcome.error())) {
        // The stored text is noted, not the token that was sent, because apply_account_notes
        // compares it with the same `device` field.
        notes_.refused_tokens.emplace_back(id, account_->device);
        result_.signed_out.push_back(id);
        result_.failed.push_back(keyed(err::auth_revoked, account_->login));
        return Next::skip;
      }
      fail_request(outcome.error());
      return Next::stop;
    }
    if (const auto* challenge = std::get_if<accounts::Challenge>(&*outcome)) {
      // Accounts after this one are not tried, but clients already started stay in the result
      // beside the challenge.
      result_.challenge = LaunchChallenge{challenge->ticket, challenge->reason, account_->login, id};
      return Next::stop;
    }
    login_->token = std::get<accounts::GameToken>(*outcome).token;
    return Next::start;
  }

  // The process start.
  auto start_job() {
    // The arguments are built when the job is made, not when it runs, so this must be called after
    // token_outcome; earlier, the device token would end up on the command line.
    return [this, args = client_arguments(*profile_, setup_.config.game, login_ ? &*login_ : nullptr)] {
      return hooks.start(exe_, args);
    };
  }

  void start_outcome(Result<platform::ProcessHandle> started) {
    const std::string& id = ids_[current_];
    const std::string who = login_ ? login_->login : std::string();
    if (!started) {
      // A client without an account has no login to be named by, so the executable's file name
      // stands in. A failed start does not end the loop.
      const std::string name = who.empty() ? exe_.path.filename().string() : who;
      result_.failed.push_back(name + ": " + error_to_string(started.error()));
      return;
    }
    if (!id.empty()) notes_.launch_times.emplace_back(id, hooks.now());
    const std::string nick = login_ ? login_->nick : std::string();
    // Recorded at once: the client may ask for its token while the next ones are still starting.
    if (hooks.record_clients) hooks.record_clients({{started->pid(), LaunchedClient{id, who, nick, *started}}});
    // Braced initializers run from left to right, so the pid is read before the handle is moved
    // away. The record above took its copy earlier for the same reason.
    result_.started.push_back(StartedClient{started->pid(), who, nick, id, std::move(*started)});
  }

  // The end steps, on every way out of the loop.
  Result<LaunchResult> finish() {
    // Saving comes first so that the error returns below cannot lose launch times or refused
    // tokens.
    if (hooks.save_account_notes) hooks.save_account_notes(notes_);
    if (rejection_) return fail(std::move(*rejection_));
    if (!result_.challenge && result_.started.empty()) {
      // A lone failure with this prefix is returned as its own error instead of being wrapped in
      // the general launch failure.
      if (result_.failed.size() == 1 && result_.failed[0].starts_with("err.auth.")) {
        return fail(result_.failed[0]);
      }
      // When some account was signed out, the result is answered even though nothing started, so
      // that the caller receives `signed_out`.
      if (result_.signed_out.empty()) return fail(keyed(err::launch_failed, join(result_.failed, ", ")));
    }
    if (result_.challenge && hooks.park_challenge) hooks.park_challenge(result_.challenge->ticket);
    // This empties the result, so finish can be called only once.
    return std::move(result_);
  }

 private:
  // An error of the account service ends the loop: the launch's rejection while nothing has
  // started, else one more entry of `failed`.
  void fail_request(const Error& error) {
    if (result_.started.empty()) {
      rejection_ = error;
    } else {
      result_.failed.push_back(error_to_string(error));
    }
  }

  LaunchRequest request_;
  LaunchSetup setup_;

 public:
  // Public because launch_clients calls `sleep` itself.
  LaunchHooks hooks;

 private:
  // Points into setup_, as account_ does, so the profiles and accounts there must not change and
  // this object must not be copied or moved after prepare.
  const Profile* profile_ = nullptr;
  platform::HeldProgram exe_;
  std::optional<Error> unstartable_;  // why the executable cannot be started, when it cannot
  std::vector<std::string> ids_;
  std::size_t current_ = 0;
  const accounts::Account* account_ = nullptr;
  std::optional<LoginValues> login_;
  std::optional<accounts::AuthClient> client_;
  LaunchResult result_;
  AccountNotes notes_;
  std::optional<Error> rejection_;
};

}  // namespace

Result<LaunchResult> launch_clients(LaunchRequest request, LaunchSetup setup, LaunchHooks hooks) {
  Launch launch(std::move(request), std::move(setup), std::move(hooks));
  // This return skips finish, so the account notes hook is not called for a launch rejected here.
  if (auto prepared = launch.prepare(); !prepared) return fail(prepared.error());
  for (std::size_t i = 0; i < launch.count(); ++i) {
    // The pause depends on the index alone, so it also follows an account that was skipped.
    if (launch.pause_before(i).count() > 0) launch.hooks.sleep(launch.pause_before(i));
    Launch::Next next = launch.begin(i);
    if (next == Launch::Next::request_token) {
      auto request_token = launch.token_job();
      next = launch.token_outcome(catch_as_error(request_token));
    }
    // Not an else branch: token_outcome may have just turned request_token into start.
    if (next == Launch::Next::start) {
      auto start = launch.start_job();
      launch.start_outcome(catch_as_error(start));
    }
    if (next == Launch::Next::stop) break;
  }
  return launch.finish();
}

}  // namespace velmor::game
