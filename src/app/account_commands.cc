#include "app/account_commands.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "accounts/auth.h"
#include "accounts/roles.h"
#include "accounts/signin.h"
#include "accounts/store.h"
#include "app/app_state.h"
#include "core/encoding.h"
#include "core/error_keys.h"
#include "core/json.h"
#include "platform/system.h"

namespace velmor::app {

nlohmann::ordered_json account_summaries_json(const std::vector<accounts::AccountView>& views) {
  return json::to_ordered_json(views);
}

namespace {

// A role as the page sees it: its class by name.
struct RoleView {
  std::uint64_t id = 0;
  std::string name;
  std::string klass;
  std::uint64_t level = 0;

  static constexpr auto fields() {
    return std::tuple{json::field("id", &RoleView::id), json::field("name", &RoleView::name),
                      json::field("class", &RoleView::klass), json::field("level", &RoleView::level)};
  }
};

// A sign-in that waits for the code the service sent.
struct ChallengeView {
  std::string ticket;
  std::string reason;
  std::string login;

  static constexpr auto fields() {
    return std::tuple{json::field("ticket", &ChallengeView::ticket), json::field("reason", &ChallengeView::reason),
                      json::field("login", &ChallengeView::login)};
  }
};

// The answer of a save that may have started a sign-in: the accounts, and the sign-in's challenge.
struct SaveAnswer {
  std::vector<accounts::AccountView> accounts;
  std::optional<ChallengeView> challenge;

  static constexpr auto fields() {
    return std::tuple{json::field("accounts", &SaveAnswer::accounts),
                      json::field("challenge", &SaveAnswer::challenge)};
  }
};

}  // namespace

nlohmann::ordered_json role_views_json(const std::vector<accounts::Role>& roles) {
  std::vector<RoleView> views;
  views.reserve(roles.size());
  for (const accounts::Role& role : roles)
    views.push_back({role.id, role.name, std::string(accounts::class_id(role.cls)), role.level});
  return json::to_ordered_json(views);
}

namespace {

nlohmann::ordered_json views_of(const accounts::Book& book) {
  return account_summaries_json(accounts::account_views(book.accounts));
}

// The accounts' views as the answer, once saved.
Answer views_answer(Result<std::vector<accounts::AccountView>> views) {
  if (!views) return fail(std::move(views.error()));
  return account_summaries_json(*views);
}

Answer save_answer(Result<std::vector<accounts::AccountView>> views, std::optional<ChallengeView> challenge = {}) {
  if (!views) return fail(std::move(views.error()));
  return json::to_ordered_json(SaveAnswer{std::move(*views), std::move(challenge)});
}

// Runs `edit` on a copy of the book under its lock, saves the copy and only then puts it in the
// book's place: a refused save leaves memory as the file is, so that no later save writes the
// refused edit. Nothing is written when the data gate refuses the write.
template <class Edit>
Result<std::vector<accounts::AccountView>> edit_and_save(AppState& state, Edit&& edit,
                                                         const DataGate::Pass* pass = nullptr) {
  auto writing = state.data.writing(pass);
  if (!writing) return fail(writing.error());
  const auto file = accounts_path(state.paths()->data_root());
  Locked book(state.accounts);
  accounts::Book changed = *book;
  edit(changed);
  if (auto saved = accounts::save_accounts(changed, file); !saved) return fail(saved.error());
  *book = std::move(changed);
  return accounts::account_views(book->accounts);
}

// Stores a confirmed sign-in and answers the views.
Result<std::vector<accounts::AccountView>> store_signed_in(AppState& state, const accounts::AccountInput& record,
                                               const accounts::SignedIn& signed_in, const DataGate::Pass& pass) {
  return edit_and_save(
      state,
      [&](accounts::Book& book) {
        accounts::store_signed_in_account(book, record, signed_in.login, signed_in.device_token);
      },
      &pass);
}

Answer sign_in_with_password(AppState& state, accounts::AccountInput input, const std::string& login) {
  // Held across the request: a move waits for the account to be stored.
  auto pass = state.data.enter();
  if (!pass) return fail(pass.error());
  const ServerConfig server = Locked(state.config)->server;
  const std::string install_id = Locked(state.accounts)->install_id;
  auto client = accounts::auth_client(server);
  if (!client) return fail(client.error());
  const std::optional<std::string> computer = platform::computer_name();
  auto outcome = accounts::sign_in(*client, install_id, login, *input.password,
                                   accounts::device_name(computer ? computer->c_str() : nullptr, platform::host_name()));
  // The password lives no longer than its request.
  encoding::wipe(*input.password);
  input.password.reset();
  if (!outcome) return fail(outcome.error());

  // What is kept of the sign-in: never its password.
  accounts::AccountInput record = std::move(input);
  record.login = login;

  if (auto* signed_in = std::get_if<accounts::SignedIn>(&*outcome))
    return save_answer(store_signed_in(state, record, *signed_in, *pass));
  const auto& challenge = std::get<accounts::Challenge>(*outcome);
  Locked(state.pending_sign_ins)->insert_or_assign(challenge.ticket, accounts::PendingSignIn{std::move(record)});
  auto views = accounts::account_views(Locked(state.accounts)->accounts);
  return save_answer(std::move(views),
                     ChallengeView{challenge.ticket, std::string(accounts::reason_name(challenge.reason)), login});
}

// Drops the account's device token (and with `remove` the account), saves, then tells the service.
Answer give_up_token(App& app, const Args& args, bool remove) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  std::string token;
  auto saved = edit_and_save(app.state, [&](accounts::Book& book) {
    token = remove ? accounts::remove_account(book, *id) : accounts::take_device_token(book.accounts, *id);
  });
  if (!saved) return fail(saved.error());
  if (!token.empty()) {
    const ServerConfig server = Locked(app.state.config)->server;  // no lock across the request
    accounts::tell_signed_out(server, token);
  }
  return views_of(*Locked(app.state.accounts));
}

}  // namespace

Answer accounts_list(App& app, const Args&) { return views_of(*Locked(app.state.accounts)); }

Answer accounts_select(App& app, const Args& args) {
  auto ids = args.texts("ids");
  if (!ids) return fail(ids.error());
  auto saved = edit_and_save(app.state, [&](accounts::Book& book) { accounts::select_accounts(book, std::move(*ids)); });
  if (!saved) return fail(saved.error());
  return nullptr;
}

Answer accounts_reorder(App& app, const Args& args) {
  auto order = args.texts("order");
  if (!order) return fail(order.error());
  return views_answer(edit_and_save(app.state, [&](accounts::Book& book) { accounts::reorder_accounts(book, *order); }));
}

Answer account_save(App& app, const Args& args) {
  auto raw = args.value("account");
  if (!raw) return fail(raw.error());
  auto input = accounts::read_account_form(*raw);
  // This copy of the form is done with; the password goes on in `input` alone.
  if (raw->is_object() && raw->contains("password") && (*raw)["password"].is_string())
    encoding::wipe((*raw)["password"].get_ref<std::string&>());
  if (!input) return fail(args.invalid("account", error_to_string(input.error())));
  // However the command ends; a short password moved on stays in the string it was moved from.
  struct WipeOnReturn {
    std::optional<std::string>& password;
    ~WipeOnReturn() {
      if (password) encoding::wipe(*password);
    }
  } wipe_on_return{input->password};
  const std::string login = accounts::normalize_login(input->login);
  if (login.empty()) return fail(err::need_login);
  if (input->password && input->password->empty()) input->password.reset();
  if (!input->password) {
    return save_answer(
        edit_and_save(app.state, [&](accounts::Book& book) { accounts::edit_account(book, *input, login); }));
  }
  return sign_in_with_password(app.state, std::move(*input), login);
}

Answer account_verify(App& app, const Args& args) {
  auto ticket = args.text("ticket");
  if (!ticket) return fail(ticket.error());
  auto code = args.text("code");
  if (!code) return fail(code.error());
  auto pass = app.state.data.enter();
  if (!pass) return fail(pass.error());

  std::optional<accounts::PendingSignIn> entry;
  {
    Locked pending(app.state.pending_sign_ins);
    if (auto it = pending->find(*ticket); it != pending->end()) entry = it->second;
  }
  if (!entry) return fail(err::auth_code_expired);

  const ServerConfig server = Locked(app.state.config)->server;
  auto client = accounts::auth_client(server);
  if (!client) return fail(client.error());
  auto outcome = accounts::verify_code(*client, *ticket, *code, entry->input ? entry->input->login : "");
  encoding::wipe(*code);  // the code, like a password, lives no longer than its request

  // A wrong code may be typed again; anything else ends the ticket.
  if (outcome || !is(outcome.error(), err::auth_bad_code)) Locked(app.state.pending_sign_ins)->erase(*ticket);
  if (!outcome) return fail(outcome.error());

  const auto* signed_in = *outcome ? std::get_if<accounts::SignedIn>(&**outcome) : nullptr;
  if (signed_in != nullptr && entry->input)
    return views_answer(store_signed_in(app.state, *entry->input, *signed_in, *pass));
  return views_of(*Locked(app.state.accounts));
}

Answer account_sign_out(App& app, const Args& args) { return give_up_token(app, args, false); }

Answer account_delete(App& app, const Args& args) { return give_up_token(app, args, true); }

Answer account_roles(App& app, const Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());

  std::string token, login, stored;
  {
    Locked book(app.state.accounts);
    if (const accounts::Account* account = accounts::find_account(book->accounts, *id)) {
      login = account->login;
      stored = account->device;
    }
    token = accounts::device_token_for(book->accounts, *id);
  }
  const std::string revoked = keyed(err::auth_revoked, login);
  if (token.empty()) return fail(revoked);

  const ServerConfig server = Locked(app.state.config)->server;
  auto client = accounts::auth_client(server);
  if (!client) return fail(client.error());
  auto roles = accounts::request_roles(*client, token);
  if (roles) return role_views_json(*roles);
  if (!accounts::is_revoked_error(roles.error())) return fail(roles.error());

  // Only the token the service refused is dropped: a sign-in that finished meanwhile stays.
  auto writing = app.state.data.writing();
  if (!writing) return fail(writing.error());
  const auto file = accounts_path(app.state.paths()->data_root());
  Locked book(app.state.accounts);
  const accounts::Account* account = accounts::find_account(book->accounts, *id);
  if (account != nullptr && account->device == stored) {
    accounts::Book changed = *book;
    accounts::take_device_token(changed.accounts, *id);
    if (auto saved = accounts::save_accounts(changed, file); !saved) return fail(saved.error());
    *book = std::move(changed);
  }
  return fail(revoked);
}

}  // namespace velmor::app
