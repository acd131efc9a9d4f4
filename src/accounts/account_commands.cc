/*
 * Both page commands run one routine, differing only in whether the account entry is erased: it
 * edits the shared account book under its lock, saves it, then contacts the account service with
 * neither lock held.
 */
#include "accounts/account_commands.h"

#include <algorithm>
#include <string>

#include "accounts/auth.h"
#include "accounts/store.h"
#include "core/app_state.h"

namespace velmor {
namespace {

Answer give_up_token(App& app, const Args& args, bool remove) {
  auto id = args.text("id");
  if (!id) return fail(id.error());

  const auto file = accounts_path(app.state.paths()->data_dir);
  std::string token;
  {
    auto book = app.state.accounts.lock();
    // Taken before the erase below, because the sign-out request still needs the token after the
    // account is gone.
    token = take_device_token(book->accounts, *id);
    if (remove) {
      std::erase_if(book->accounts, [&](const Account& a) { return a.id == *id; });
      std::erase(book->selected, *id);
    }
    if (auto saved = save_accounts(*book, file); !saved) return fail(saved.error());
  }

  if (!token.empty()) {
    // Copying the section releases the config lock at once, so the blocking request, up to 20
    // seconds, does not hold it.
    const ServerConfig server = app.state.config.lock()->server;
    if (auto client = auth::auth_client(server)) {
      // Whatever the service says, the token is no longer ours.
      (void)auth::auth_request(*client, "signout", {}, token);
    }
  }
  return account_summaries_json(account_views(app.state.accounts.lock()->accounts));
}

}  // namespace

Answer account_sign_out(App& app, const Args& args) { return give_up_token(app, args, false); }

Answer account_delete(App& app, const Args& args) { return give_up_token(app, args, true); }

}  // namespace velmor
