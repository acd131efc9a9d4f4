#include "accounts/signin.h"
#include "core/text.h"

#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <unicode/utf8.h>

#include "accounts/auth.h"
#include "accounts/pending.h"
#include "accounts/store.h"
#include "core/app_state.h"
#include "core/json.h"

namespace velmor {
namespace {

// The page's account form as it arrives; `login` is optional here only to tell a missing one.
struct AccountForm {
  std::string id;
  std::optional<std::string> login;
  std::string nick;
  std::optional<std::string> password;
  std::string note;
  std::string profile;
  std::string klass;

  static constexpr auto fields() {
    return std::tuple{json::field("id", &AccountForm::id),
                      json::field("login", &AccountForm::login),
                      json::field("nick", &AccountForm::nick),
                      json::field("password", &AccountForm::password),
                      json::field("note", &AccountForm::note),
                      json::field("profile", &AccountForm::profile),
                      json::field("class", &AccountForm::klass)};
  }
};

Result<AccountInput> read_input(const Args& args) {
  auto raw = args.value("account");
  if (!raw) return fail(raw.error());
  auto form = json::read_value<AccountForm>(*raw);
  if (!form) return fail(args.invalid("account", error_to_string(form.error())));
  if (!form->login) return fail(args.invalid("account", "missing \"login\""));
  return AccountInput{std::move(form->id),      std::move(*form->login), std::move(form->nick),
                      std::move(form->password), std::move(form->note),  std::move(form->profile),
                      std::move(form->klass)};
}

nlohmann::ordered_json views_of(const Book& book) {
  return account_summaries_json(account_views(book.accounts));
}

nlohmann::ordered_json save_result(nlohmann::ordered_json accounts, nlohmann::ordered_json challenge) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accounts"] = std::move(accounts);
  out["challenge"] = std::move(challenge);
  return out;
}

// Stores a confirmed sign-in and answers the views; the change stays in memory when saving fails.
Result<nlohmann::ordered_json> store_and_save(AppState& state, const AccountInput& record,
                                              const auth::SignedIn& signed_in) {
  const auto file = accounts_path(state.paths()->data_dir);
  auto book = state.accounts.lock();
  store_signed_in_account(*book, record, signed_in.login, signed_in.device_token);
  if (auto saved = save_accounts(*book, file); !saved) return fail(saved.error());
  return views_of(*book);
}

Answer edit_account(AppState& state, const AccountInput& input, const std::string& login) {
  const auto file = accounts_path(state.paths()->data_dir);
  auto book = state.accounts.lock();
  if (Account* account = find_account(book->accounts, input.id)) {
    // A signed-in account keeps the login its token was issued for.
    if (account->device.empty()) account->login = login;
    account->nick = std::string(text::trim_unicode_space(input.nick));
    account->klass = input.klass;
    account->note = input.note;
    account->profile = input.profile;
  }
  if (auto saved = save_accounts(*book, file); !saved) return fail(saved.error());
  return save_result(views_of(*book), nullptr);
}

Answer sign_in(AppState& state, AccountInput input, const std::string& login) {
  const ServerConfig server = state.config.lock()->server;
  const std::string install_id = state.accounts.lock()->install_id;
  auto client = auth::auth_client(server);
  if (!client) return fail(client.error());

  auth::Body body{{"deviceName", device_name(std::getenv("COMPUTERNAME"))},
                  {"installId", install_id},
                  {"login", login},
                  {"password", *input.password}};
  auto reply = auth::auth_request(*client, "signin", body);
  if (!reply) return fail(reply.error());
  auto outcome = auth::auth_result(std::move(*reply), login);
  if (!outcome) return fail(outcome.error());

  // What is kept of the sign-in: never its password.
  AccountInput record = std::move(input);
  record.login = login;
  record.password.reset();

  if (auto* signed_in = std::get_if<auth::SignedIn>(&*outcome)) {
    auto views = store_and_save(state, record, *signed_in);
    if (!views) return fail(views.error());
    return save_result(std::move(*views), nullptr);
  }
  const auto& challenge = std::get<auth::Challenge>(*outcome);
  state.pending_sign_ins.lock()->insert_or_assign(challenge.ticket, PendingSignIn{std::move(record)});
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["ticket"] = challenge.ticket;
  info["reason"] = std::string(auth::reason_name(challenge.reason));
  info["login"] = login;
  return save_result(views_of(*state.accounts.lock()), std::move(info));
}

}  // namespace

std::string device_name(const char* computer_name) {
  std::string name;
  if (computer_name != nullptr) {
    const std::string_view value(computer_name);
    if (text::valid_utf8(value)) name = std::string(text::trim_unicode_space(value));
  }
  if (name.empty()) name = "Windows";
  const std::string full = name + " \xc2\xb7 Windows";

  std::string out;
  int kept = 0;
  for (int32_t i = 0, n = static_cast<int32_t>(full.size()); i < n && kept < 80;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(full.data(), i, n, c);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    out.append(full, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    ++kept;
  }
  return out;
}

std::string normalize_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (out.size() == 24) break;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
  }
  return out;
}

Answer account_save(App& app, const Args& args) {
  auto input = read_input(args);
  if (!input) return fail(input.error());
  const std::string login = normalize_login(input->login);
  if (login.empty()) return fail("err.needLogin");
  if (!input->password || input->password->empty()) return edit_account(app.state, *input, login);
  return sign_in(app.state, std::move(*input), login);
}

Answer account_verify(App& app, const Args& args) {
  auto ticket = args.text("ticket");
  if (!ticket) return fail(ticket.error());
  auto code = args.text("code");
  if (!code) return fail(code.error());

  std::optional<PendingSignIn> entry;
  {
    auto pending = app.state.pending_sign_ins.lock();
    if (auto it = pending->find(*ticket); it != pending->end()) entry = it->second;
  }
  if (!entry) return fail("err.auth.codeExpired");

  const ServerConfig server = app.state.config.lock()->server;
  auto client = auth::auth_client(server);
  if (!client) return fail(client.error());

  // Either an error, or the outcome (none when the service confirmed without a device token).
  Result<std::optional<auth::SignInOutcome>> outcome = std::nullopt;
  auto reply = auth::auth_request(*client, "verify",
                                  {{"code", normalize_code(*code)}, {"ticket", *ticket}});
  if (!reply) {
    outcome = fail(reply.error());
  } else if (reply->device_token) {
    auto result = auth::auth_result(std::move(*reply), entry->input ? entry->input->login : "");
    if (result)
      outcome = std::move(*result);
    else
      outcome = fail(result.error());
  }

  // A wrong code may be typed again; anything else ends the ticket.
  if (outcome || !error_to_string(outcome.error()).starts_with("err.auth.badCode"))
    app.state.pending_sign_ins.lock()->erase(*ticket);
  if (!outcome) return fail(outcome.error());

  const auto* signed_in = *outcome ? std::get_if<auth::SignedIn>(&**outcome) : nullptr;
  if (signed_in != nullptr && entry->input) {
    auto views = store_and_save(app.state, *entry->input, *signed_in);
    if (!views) return fail(views.error());
    return std::move(*views);
  }
  return views_of(*app.state.accounts.lock());
}

}  // namespace velmor
