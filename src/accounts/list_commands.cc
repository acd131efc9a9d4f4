/*
 * Serves the account list to the page and applies its selection and order edits to the shared book
 * in the app state. Each edit reads its arguments first, then takes the accounts lock, changes the
 * book and passes it to save_accounts before the lock is released, so no other lock holder sees or
 * changes the book between an edit and its save. Bad arguments return before the lock is taken.
 */
#include "accounts/list_commands.h"

#include "accounts/store.h"
#include "core/app_state.h"

namespace velmor {

Answer accounts_list(App& app, const Args&) {
  auto book = app.state.accounts.lock();
  return account_summaries_json(account_views(book->accounts));
}

// Ids keep the caller's order and repeats; an id that names no account is dropped silently, so a
// list of unknown ids empties the selection.
Answer accounts_select(App& app, const Args& args) {
  auto ids = args.texts("ids");
  if (!ids) return fail(ids.error());
  const auto file = accounts_path(app.state.paths()->data_dir);
  auto book = app.state.accounts.lock();
  std::vector<std::string> kept;
  for (auto& id : *ids) {
    if (find_account(book->accounts, id) != nullptr) kept.push_back(std::move(id));
  }
  book->selected = std::move(kept);
  if (auto saved = save_accounts(*book, file); !saved) return fail(saved.error());
  return nullptr;
}

// With accounts A, B, C the order [C, X, C, A] gives C, A, B: X matches nothing, and the second C
// finds its account already taken.
Answer accounts_reorder(App& app, const Args& args) {
  auto order = args.texts("order");
  if (!order) return fail(order.error());
  const auto file = accounts_path(app.state.paths()->data_dir);
  auto book = app.state.accounts.lock();
  std::vector<Account>& accounts = book->accounts;
  // The flags also keep the loops from reading the id of an account that has been moved out.
  std::vector<bool> moved(accounts.size(), false);
  std::vector<Account> reordered;
  reordered.reserve(accounts.size());
  for (const auto& id : *order) {
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (!moved[i] && accounts[i].id == id) {
        moved[i] = true;
        reordered.push_back(std::move(accounts[i]));
        break;
      }
    }
  }
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (!moved[i]) reordered.push_back(std::move(accounts[i]));
  }
  accounts = std::move(reordered);
  if (auto saved = save_accounts(*book, file); !saved) return fail(saved.error());
  return account_summaries_json(account_views(accounts));
}

}  // namespace velmor
