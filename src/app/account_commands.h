// The page's account commands. Every edit of the account book is saved under the accounts lock; a
// failed save rejects with the system's message and the change stays in memory. Requests to the
// account service are made with no lock held.
//
//   accounts_list      sync; the account views
//   accounts_select    sync; "ids": kept when they name an account; null
//   accounts_reorder   sync; "order": ids moved to the front; the views
//   account_save       task; "account": the form. Without a password an edit, else a sign-in:
//                      {"accounts": views, "challenge": null | {"ticket", "reason", "login"}}
//   account_verify     task; "ticket", "code"; a bad code keeps the ticket, anything else ends it
//   account_sign_out   task; "id"; the token is dropped and saved first, then the service is told
//   account_delete     task; "id"; as sign-out, and every account with the id is removed
//   account_roles      task; "id"; the characters; a missing or revoked token is
//                      "err.auth.revoked|<login>" and a revoked one is dropped
#pragma once

#include <vector>

#include "accounts/protocol.h"
#include "accounts/store.h"
#include "app/dispatcher.h"

namespace velmor::app {

// The answer form of the commands that answer the views: an array of view objects in declared key
// order.
nlohmann::ordered_json account_summaries_json(const std::vector<accounts::AccountView>& views);

// The account_roles answer: [{"id","name","class","level"}...] in the service's order, ids and
// levels as the service sent them (unsigned 64-bit), the class as its id (accounts::class_id).
nlohmann::ordered_json role_views_json(const std::vector<accounts::Role>& roles);

Answer accounts_list(App& app, const Args& args);
Answer accounts_select(App& app, const Args& args);
Answer accounts_reorder(App& app, const Args& args);
Answer account_save(App& app, const Args& args);
Answer account_verify(App& app, const Args& args);
Answer account_sign_out(App& app, const Args& args);
Answer account_delete(App& app, const Args& args);
Answer account_roles(App& app, const Args& args);

}  // namespace velmor::app
