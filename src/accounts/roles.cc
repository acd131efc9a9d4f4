#include "accounts/roles.h"

#include <array>
#include <string>
#include <utility>

#include "accounts/auth.h"
#include "accounts/store.h"
#include "core/app_state.h"

namespace velmor {

std::string_view class_id(std::uint64_t cls) {
  static constexpr std::array<std::string_view, 8> kClasses = {
      "warrior", "mage", "shaman", "druid", "werebeast", "assassin", "archer", "cleric"};
  return cls < kClasses.size() ? kClasses[cls] : std::string_view();
}

Answer account_roles(App& app, const Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());

  std::string token, login, stored;
  {
    auto book = app.state.accounts.lock();
    if (const Account* account = find_account(book->accounts, *id)) {
      login = account->login;
      stored = account->device;
    }
    token = device_token_for(book->accounts, *id);
  }
  const std::string revoked = "err.auth.revoked|" + login;
  if (token.empty()) return fail(revoked);

  const ServerConfig server = app.state.config.lock()->server;
  auto client = auth::auth_client(server);
  if (!client) return fail(client.error());

  auto reply = auth::auth_request(*client, "roles", {}, token);
  if (reply && !reply->roles) reply = fail("err.auth.server");
  if (!reply) {
    if (!auth::is_revoked_error(reply.error())) return fail(reply.error());
    const auto file = accounts_path(app.state.paths()->data_dir);
    auto book = app.state.accounts.lock();
    // Only the token the service refused is dropped: a sign-in that finished meanwhile stays.
    const Account* account = find_account(book->accounts, *id);
    if (account != nullptr && account->device == stored) {
      take_device_token(book->accounts, *id);
      if (auto saved = save_accounts(*book, file); !saved) return fail(saved.error());
    }
    return fail(revoked);
  }

  nlohmann::ordered_json views = nlohmann::ordered_json::array();
  for (const auth::Role& role : *reply->roles) {
    nlohmann::ordered_json view = nlohmann::ordered_json::object();
    view["id"] = role.id;
    view["name"] = role.name;
    view["class"] = std::string(class_id(role.cls));
    view["level"] = role.level;
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace velmor
