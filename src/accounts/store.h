// The account store: one Book of accounts, kept in AppState behind its lock and written whole to
// "accounts.json" after every change. None of these functions locks; the caller holds the
// accounts lock around a call and the save that follows.
//
// Accounts are found by id, byte for byte; every operation acts on the first account with the id.
// The device token is kept only in its protected form ("dpapi:" + Base64, see accounts/protect.h);
// the plain token never reaches a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>


#include "accounts/pending.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace velmor::accounts {

struct Account {
  std::string id;
  std::string login;   // trimmed and lower-cased
  std::string nick;
  std::string secret;  // legacy: read, emptied at start-up, never written
  std::string device;  // protected device token, or empty when not signed in
  std::string note;
  std::string profile;
  std::string klass;   // JSON key "class"
  std::uint64_t last_used = 0;  // seconds since 1970; 0: never

  static constexpr auto fields() {
    return std::tuple{velmor::json::field("id", &Account::id),         velmor::json::field("login", &Account::login),
                      velmor::json::field("nick", &Account::nick),     velmor::json::field("secret", &Account::secret),
                      velmor::json::field("device", &Account::device), velmor::json::field("note", &Account::note),
                      velmor::json::field("profile", &Account::profile), velmor::json::field("class", &Account::klass),
                      velmor::json::field("lastUsed", &Account::last_used)};
  }
};

struct Book {
  std::string install_id;
  std::vector<std::string> selected;
  std::vector<Account> accounts;

  static constexpr auto fields() {
    return std::tuple{velmor::json::field("installId", &Book::install_id),
                      velmor::json::field("selected", &Book::selected),
                      velmor::json::field("accounts", &Book::accounts)};
  }
};

// An account as the page sees it: no token, only whether there is one.
struct AccountView {
  std::string id;
  std::string login;
  std::string nick;
  std::string note;
  std::string profile;
  std::string klass;
  bool signed_in = false;
  std::uint64_t last_used = 0;

  static constexpr auto fields() {
    return std::tuple{velmor::json::field("id", &AccountView::id),
                      velmor::json::field("login", &AccountView::login),
                      velmor::json::field("nick", &AccountView::nick),
                      velmor::json::field("note", &AccountView::note),
                      velmor::json::field("profile", &AccountView::profile),
                      velmor::json::field("class", &AccountView::klass),
                      velmor::json::field("signedIn", &AccountView::signed_in),
                      velmor::json::field("lastUsed", &AccountView::last_used)};
  }
};

Account* find_account(std::vector<Account>& accounts, std::string_view id);
const Account* find_account(const std::vector<Account>& accounts, std::string_view id);

std::vector<AccountView> account_views(const std::vector<Account>& accounts);

// A login as it is stored and sent: Unicode white space trimmed, full lower-case mapping.
std::string normalize_login(std::string_view login);

// The plain token of the first account with `id`, and that account's stored token emptied
// (also when it cannot be made plain). "" and no change when no account has the id.
std::string take_device_token(std::vector<Account>& accounts, std::string_view id);
// The plain token of the first account with `id`; "" when none or when it cannot be made plain.
std::string device_token_for(const std::vector<Account>& accounts, std::string_view id);

// Stores a successful sign-in (the confirmed login and the plain device token from the service)
// and answers the id of the account stored. Matches the first account with the input's id (when
// not empty) or with the same normalised login; otherwise appends a new account, which becomes
// the selection when nothing is selected. The caller saves.
std::string store_signed_in_account(Book& book, const AccountInput& input, std::string_view login,
                                    std::string_view device_token);

// The edit of a stored account without signing in: nick (trimmed), class, note and profile; the
// login too unless the account holds a device token (it keeps the login its token was issued for).
// Nothing happens when no account has the input's id.
void edit_account(Book& book, const AccountInput& input, std::string_view login);

// Keeps the ids that name an account, in the given order, as the selection.
void select_accounts(Book& book, std::vector<std::string> ids);
// Moves the accounts named by `order` to the front in that order; the rest keep theirs.
void reorder_accounts(Book& book, const std::vector<std::string>& order);
// Removes every account with the id and every occurrence of it in the selection; answers the plain
// device token the first such account held ("" when none).
std::string remove_account(Book& book, std::string_view id);

// The file's text: two-space indent, declared key order, "device" only when set, no "secret",
// no final line end.
std::string render_book(const Book& book);
// Reads a Book by the file's strict rules.
Result<Book> parse_book(std::string_view text);

// Writes the Book whole (through a temporary sibling and a rename, mode 0600). The error text is
// the system's message for the failed step.
Result<> save_accounts(const Book& book, const std::filesystem::path& path);

// The start-up load: the Book of the file, repaired (secrets emptied, a short install id
// replaced; saved when either changed), or a fresh Book, saved. An existing file that cannot be
// read or does not read as a Book is first renamed to "accounts.json.broken" (".broken.2", ... when
// taken); when that rename fails, nothing is written.
Book load_book(const std::filesystem::path& path);

}  // namespace velmor::accounts
