/*
 * Keeps the book of accounts: finds, edits, orders and removes accounts, stores sign-ins, and
 * reads and writes the file. Changes are made to the Book in memory and reach disk only through
 * save_accounts, which renders the whole book each time. Tokens pass through protect_device_token
 * on the way in and unprotect_device_token on the way out, so an Account holds only the sealed
 * form. load_book combines parsing, repair and saving at start-up.
 */
#include "accounts/store.h"

#include <system_error>

#include "accounts/protect.h"
#include "core/json.h"
#include "core/text.h"
#include "core/encoding.h"
#include "core/error_stream.h"
#include "core/fileio.h"
#include "core/json.h"


namespace velmor::accounts {

namespace fs = std::filesystem;

// The pointer goes into the vector, so adding, removing or reordering accounts can invalidate it.
Account* find_account(std::vector<Account>& accounts, std::string_view id) {
  for (Account& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const Account* find_account(const std::vector<Account>& accounts, std::string_view id) {
  for (const Account& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::vector<AccountView> account_views(const std::vector<Account>& accounts) {
  std::vector<AccountView> views;
  views.reserve(accounts.size());
  for (const Account& a : accounts) {
    // signed_in tells only that a sealed token is stored, not that it still opens.
    views.push_back(AccountView{a.id, a.login, a.nick, a.note, a.profile, a.klass,
                                !a.device.empty(), a.last_used});
  }
  return views;
}

namespace {


// Empty when no random id can be made. An empty install id is under the 16 characters load_book
// asks for, so the next load tries again.
std::string new_id() { return encoding::random_uuid().value_or(std::string()); }

}  // namespace

std::string normalize_login(std::string_view login) {
  return text::lower_unicode(text::trim_unicode_space(login));
}

std::string take_device_token(std::vector<Account>& accounts, std::string_view id) {
  Account* a = find_account(accounts, id);
  if (a == nullptr) return {};
  std::string plain = unprotect_device_token(a->device);
  a->device.clear();
  return plain;
}

std::string device_token_for(const std::vector<Account>& accounts, std::string_view id) {
  const Account* a = find_account(accounts, id);
  return a == nullptr ? std::string() : unprotect_device_token(a->device);
}

// When the token cannot be sealed, the account is still stored, with an empty device, and so
// counts as not signed in. An existing account keeps its id, note and profile.
std::string store_signed_in_account(Book& book, const AccountInput& input, std::string_view login,
                                    std::string_view device_token) {
  std::string device = protect_device_token(device_token);
  std::string normalized = normalize_login(login);
  for (Account& a : book.accounts) {
    // The login test lets a sign-in from a blank form update the stored account instead of adding
    // a second one. The empty id check keeps a new account's input from matching by id.
    if ((!input.id.empty() && a.id == input.id) || a.login == normalized) {
      a.login = normalized;
      a.device = std::move(device);
      // Nick and class are replaced as a pair: a class without a nick clears the stored nick,
      // while an input with neither leaves both as they were.
      if (!input.nick.empty() || !input.klass.empty()) {
        a.nick = std::string(text::trim_unicode_space(input.nick));
        a.klass = input.klass;
      }
      return a.id;
    }
  }
  Account a;
  a.id = new_id();
  a.login = std::move(normalized);
  a.nick = std::string(text::trim_unicode_space(input.nick));
  a.device = std::move(device);
  a.note = input.note;
  a.profile = input.profile;
  a.klass = input.klass;
  // Has to come before the push_back, which moves the id out of `a`.
  if (book.selected.empty()) book.selected.push_back(a.id);
  book.accounts.push_back(std::move(a));
  return book.accounts.back().id;
}

std::string render_book(const Book& book) {
  nlohmann::ordered_json root = json::to_ordered_json(book);
  for (nlohmann::ordered_json& account : root["accounts"]) {
    account.erase("secret");  // only ever read, from older files, and dropped
    // The reference from get_ref is used up by empty() before the erase removes the value it
    // points to.
    if (account["device"].get_ref<const std::string&>().empty()) account.erase("device");
  }
  return json::dump_pretty(root);
}

Result<Book> parse_book(std::string_view text) { return json::parse_as<Book>(text); }

Result<> save_accounts(const Book& book, const fs::path& path) {
  return fileio::write_file_atomic(path, render_book(book), fileio::kModePrivate);
}

namespace {

// A save on the way of a load: the book in memory is the answer either way; the next change saves again.
void save_or_say(const Book& book, const fs::path& path) {
  if (auto saved = save_accounts(book, path); !saved) say("accounts: " + path.string() + " not saved: " + error_chain(saved.error()));
}

}  // namespace

Book load_book(const fs::path& path) {
  auto text = fileio::read_regular_file_if_exists(path);
  if (!text) say("accounts: " + path.string() + " not read: " + error_chain(text.error()));
  // A read error counts as an existing file, so that it is set aside below rather than
  // overwritten; only a clean "no such file" skips that step.
  const bool exists = !text || text->has_value();
  if (exists) {
    // The double dereference is valid because `exists` with a successful read means the optional
    // holds text.
    auto book = text ? parse_book(**text) : Result<Book>(fail(text.error()));
    if (book) {
      bool changed = false;
      for (Account& a : book->accounts) {
        if (!a.secret.empty()) {
          a.secret.clear();
          // Marks the book for saving, so the old secret leaves the file now and not at some later
          // change.
          changed = true;
        }
      }
      if (book->install_id.size() < 16) {
        book->install_id = new_id();
        changed = true;
      }
      if (changed) save_or_say(*book, path);
      return std::move(*book);
    }
  }

  // Reached when there is no file, or when the file could not be read or parsed.
  Book fresh;
  fresh.install_id = new_id();
  if (exists) {
    // Keep what the player had: the unusable file is set aside, and when that is not possible
    // nothing is written over it.
    if (auto kept = fileio::set_aside(path, fileio::kBrokenSuffix); !kept) {
      say("accounts: " + path.string() + " cannot be set aside, nothing is written over it: " + error_chain(kept.error()));
      return fresh;
    }
  }
  save_or_say(fresh, path);
  return fresh;
}

void edit_account(Book& book, const AccountInput& input, std::string_view login) {
  Account* account = find_account(book.accounts, input.id);
  if (account == nullptr) return;
  // The login is stored as given, while store_signed_in_account compares against normalised
  // logins, so callers should pass it through normalize_login.
  if (account->device.empty()) account->login = std::string(login);
  account->nick = std::string(text::trim_unicode_space(input.nick));
  account->klass = input.klass;
  account->note = input.note;
  account->profile = input.profile;
}

// Repeated ids stay repeated in the selection, which is why remove_account erases every
// occurrence.
void select_accounts(Book& book, std::vector<std::string> ids) {
  std::vector<std::string> kept;
  for (auto& id : ids) {
    if (find_account(book.accounts, id) != nullptr) kept.push_back(std::move(id));
  }
  book.selected = std::move(kept);
}

// Takes the first unmoved match for each entry, so if two accounts shared an id, naming it twice
// would move both.
void reorder_accounts(Book& book, const std::vector<std::string>& order) {
  std::vector<Account>& accounts = book.accounts;
  std::vector<bool> moved(accounts.size(), false);
  std::vector<Account> reordered;
  reordered.reserve(accounts.size());
  for (const auto& id : order) {
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (!moved[i] && accounts[i].id == id) {
        moved[i] = true;
        reordered.push_back(std::move(accounts[i]));
        break;
      }
    }
  }
  // Whatever was not named follows in its old order, so an incomplete list never loses an account.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (!moved[i]) reordered.push_back(std::move(accounts[i]));
  }
  accounts = std::move(reordered);
}

// The token is taken first, since the erasure destroys the account holding it. `id` must not view
// a string inside the book, because the erasures move and destroy those strings while still
// comparing with it.
std::string remove_account(Book& book, std::string_view id) {
  std::string token = take_device_token(book.accounts, id);
  std::erase_if(book.accounts, [&](const Account& a) { return a.id == id; });
  std::erase(book.selected, id);
  return token;
}

}  // namespace velmor::accounts
