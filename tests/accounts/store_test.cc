/*
 * Checks the accounts file from both ends: how a Book is rendered and parsed, what load_book does
 * with a missing, incomplete or unusable file, and how sign-ins and device tokens change the
 * accounts in memory. The fixture points XDG_CONFIG_HOME into a layout of its own; a token opens
 * again while that variable stays put. The load tests compare the bytes on disk with render_book
 * of the returned Book.
 */
#include "accounts/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "accounts/protect.h"
#include "support/headless.h"
#include "support/programs.h"

namespace velmor::accounts {
namespace {

namespace fs = std::filesystem;

// Every test gets its own key folder, so that tokens never touch the real one.
class Store : public ::testing::Test {
 protected:
  // The last argument makes setenv replace an existing value, which matters because one test below
  // moves the variable elsewhere and does not put it back.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", layout_.config_home().c_str(), 1); }
  fs::path file() const { return layout_.path("data/accounts.json"); }
  test::Layout layout_;
};

Account account(std::string id, std::string login) {
  Account a;
  a.id = std::move(id);
  a.login = std::move(login);
  return a;
}

TEST_F(Store, RendersTheExactFileLayout) {
  Book book;
  book.install_id = "3f1c2a9e-0000-4000-8000-000000000001";
  book.selected = {"a1"};
  Account a = account("a1", "alice");
  a.nick = "Ali\"ce\\";
  a.secret = "never written";
  a.device = "dpapi:AAAA";
  a.note = "tab\there\x01 \xc3\xa9";
  a.profile = "x64";
  a.klass = "mage";
  a.last_used = 1700000000;
  // The second account leaves its other fields unset: empty text and a zero time are still
  // written, while an empty device leaves its key out.
  book.accounts = {a, account("b2", "bob")};
  EXPECT_EQ(render_book(book),
            "{\n"
            "  \"installId\": \"3f1c2a9e-0000-4000-8000-000000000001\",\n"
            "  \"selected\": [\n"
            "    \"a1\"\n"
            "  ],\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"id\": \"a1\",\n"
            "      \"login\": \"alice\",\n"
            "      \"nick\": \"Ali\\\"ce\\\\\",\n"
            "      \"device\": \"dpapi:AAAA\",\n"
            "      \"note\": \"tab\\there\\u0001 \xc3\xa9\",\n"
            "      \"profile\": \"x64\",\n"
            "      \"class\": \"mage\",\n"
            "      \"lastUsed\": 1700000000\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b2\",\n"
            "      \"login\": \"bob\",\n"
            "      \"nick\": \"\",\n"
            "      \"note\": \"\",\n"
            "      \"profile\": \"\",\n"
            "      \"class\": \"\",\n"
            "      \"lastUsed\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(render_book(Book{"id", {}, {}}),
            "{\n  \"installId\": \"id\",\n  \"selected\": [],\n  \"accounts\": []\n}");
}

// A text may use objects with named keys or arrays with values by position. Unknown keys are
// skipped, but a repeated key, a null or a negative or fractional number refuses the whole text,
// as does a byte order mark. The top of the unsigned 64-bit range, 18446744073709551615, is still
// accepted for lastUsed.
TEST_F(Store, ReadsTheFileStrictly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"accounts":[{"id":"a","lastUsed":18446744073709551615,"extra":[1,{}]}],"other":null})", true},
      {R"(["id", ["a"], [["a", "alice", "", "s", "dpapi:x", "", "", "", 5]]])", true},
      {R"([])", true},
      {"{}  \r\n\t", true},
      {R"({"installId":"a","installId":"b"})", false},
      {R"({"accounts":[{"id":"a","id":"b"}]})", false},
      {R"({"accounts":[{"lastUsed":-1}]})", false},
      {R"({"accounts":[{"lastUsed":1.5}]})", false},
      {R"({"accounts":[{"nick":null}]})", false},
      {R"({"accounts":[7]})", false},
      {R"({"selected":[1]})", false},
      {R"(["a", [], [], 4])", false},
      {R"([["a", "b", "c", "d", "e", "f", "g", "h", 1, "extra"]])", false},
      {"\xef\xbb\xbf{}", false},
      {"{} x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_book(c.text).has_value(), c.ok) << c.text;

  // By position an account is id, login, nick, secret, device, note, profile, class, lastUsed, so
  // "k", the eighth value, lands in klass.
  auto book = parse_book(R"(["id", ["a"], [["a", "alice", "", "s", "dpapi:x", "", "", "k", 5]]])");
  ASSERT_TRUE(book);
  EXPECT_EQ(book->install_id, "id");
  ASSERT_EQ(book->accounts.size(), 1u);
  EXPECT_EQ(book->accounts[0].secret, "s");
  EXPECT_EQ(book->accounts[0].device, "dpapi:x");
  EXPECT_EQ(book->accounts[0].klass, "k");
  EXPECT_EQ(book->accounts[0].last_used, 5u);
}

TEST_F(Store, LoadOfAMissingFileSavesAFreshPrivateBook) {
  Book book = load_book(file());
  // A version 4 UUID has 36 characters with its hyphens. Its version digit comes after 8 + 1 + 4 +
  // 1 = 14 of them, at index 14.
  EXPECT_EQ(book.install_id.size(), 36u);
  EXPECT_EQ(book.install_id[14], '4');
  EXPECT_TRUE(book.accounts.empty());
  EXPECT_EQ(test::read_file(file()), render_book(book));
  EXPECT_EQ(test::file_mode(file()), fs::perms::owner_read | fs::perms::owner_write);
}

// An install id of 16 characters is kept; one of 15, or none, is replaced. A stored secret is
// dropped and forces a save, but the good id beside it stays.
TEST_F(Store, LoadRepairsAndSavesOnlyWhenSomethingChanged) {
  struct Case {
    std::string text;
    bool rewritten;
    std::string install_id;  // "" : a fresh one
  } cases[] = {
      {R"({"installId":"0123456789abcdef","accounts":[{"id":"a"}]})", false, "0123456789abcdef"},
      {R"({"installId":"0123456789abcde"})", true, ""},
      {"{}", true, ""},
      {R"({"installId":"0123456789abcdef","accounts":[{"id":"a","secret":"pw"}]})", true,
       "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    test::write_file(file(), c.text);
    Book book = load_book(file());
    if (c.install_id.empty()) {
      EXPECT_EQ(book.install_id.size(), 36u) << c.text;
    } else {
      EXPECT_EQ(book.install_id, c.install_id);
    }
    for (const Account& a : book.accounts) EXPECT_EQ(a.secret, "");
    // The first text is shorter than what render_book produces, so finding it byte for byte proves
    // that nothing was saved.
    EXPECT_EQ(test::read_file(file()), c.rewritten ? render_book(book) : c.text) << c.text;
    EXPECT_FALSE(fs::exists(file().string() + ".broken"));
  }
}

TEST_F(Store, LoadSetsAnUnusableFileAsideBeforeStartingAgain) {
  // Each breakage is kept under a name of its own; none replaces an earlier copy.
  const std::pair<std::string, const char*> cases[] = {
      {"\xef\xbb\xbf{}", ".broken"}, {R"({"accounts":[{"nick":null}]})", ".broken.2"}, {"not json", ".broken.3"}};
  for (const auto& [text, suffix] : cases) {
    // Overwrites the good file left by the previous round while the earlier copies stay, so the
    // second round finds .broken taken and moves on to .broken.2.
    test::write_file(file(), text);
    Book book = load_book(file());
    EXPECT_TRUE(book.accounts.empty());
    EXPECT_EQ(test::read_file(file().string() + suffix), text);
    EXPECT_EQ(test::read_file(file()), render_book(book));
  }
  EXPECT_EQ(test::read_file(file().string() + ".broken"), "\xef\xbb\xbf{}");
}

// As a user the permission checks apply to (root passes them): the folder at 0500.
TEST_F(Store, LoadWritesNothingWhenTheBrokenFileCannotBeSetAside) {
  // A returned value is the exit status of this test run under another user, and that result
  // counts. Without one, the body below runs in this process.
  if (auto other = test::rerun_as_other_user(layout_.path("other.log"))) {
    EXPECT_EQ(*other, 0) << test::read_file(layout_.path("other.log"));
    return;
  }
  test::write_file(file(), "not json");
  ::chmod(file().parent_path().c_str(), 0500);
  if (::access(file().parent_path().c_str(), W_OK) == 0) GTEST_SKIP() << "running with override rights";
  // The folder can be read but not changed, so the bad file stays; the caller still gets a Book
  // with a new id.
  Book book = load_book(file());
  ::chmod(file().parent_path().c_str(), 0700);
  EXPECT_EQ(book.install_id.size(), 36u);
  EXPECT_EQ(test::read_file(file()), "not json");
}

TEST_F(Store, StoresASignInByIdOrLogin) {
  Book book;
  book.accounts = {account("a", "alice"), account("b", "bob")};
  book.accounts[0].nick = "Old";
  book.accounts[0].note = "kept";

  AccountInput in;
  in.nick = "";
  in.klass = "mage";
  // No id is given, so the match is by login: the outer white space, em space included, is trimmed
  // and the rest lowercased, giving alice.
  EXPECT_EQ(store_signed_in_account(book, in, " \u2003Alice\t", "tok-1"), "a");
  EXPECT_EQ(book.accounts.size(), 2u);
  EXPECT_EQ(book.accounts[0].login, "alice");
  EXPECT_EQ(book.accounts[0].nick, "");  // nick and class replaced together
  EXPECT_EQ(book.accounts[0].klass, "mage");
  EXPECT_EQ(book.accounts[0].note, "kept");
  EXPECT_EQ(device_token_for(book.accounts, "a"), "tok-1");
  EXPECT_TRUE(book.selected.empty());

  // An earlier account with the login wins over a later one with the id.
  in = AccountInput{};
  in.id = "b";
  EXPECT_EQ(store_signed_in_account(book, in, "ALICE", "tok-2"), "a");
  EXPECT_EQ(book.accounts[1].device, "");

  // No login equals bobby, so the id decides, and the account found takes the new login.
  in.id = "b";
  EXPECT_EQ(store_signed_in_account(book, in, "Bobby", "tok-3"), "b");
  EXPECT_EQ(book.accounts[1].login, "bobby");

  in = AccountInput{};
  in.nick = "  Hero ";
  in.note = " n ";
  in.profile = "p";
  std::string id = store_signed_in_account(book, in, "carol", "tok-4");
  ASSERT_EQ(book.accounts.size(), 3u);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(book.accounts[2].nick, "Hero");
  EXPECT_EQ(book.accounts[2].note, " n ");
  EXPECT_EQ(book.selected, std::vector<std::string>{id});
  // The first new account became selected because nothing was; a second one leaves that choice
  // alone.
  store_signed_in_account(book, AccountInput{}, "dave", "tok-5");
  EXPECT_EQ(book.selected, std::vector<std::string>{id});

  // The plain tokens never reach the file.
  ASSERT_TRUE(save_accounts(book, file()));
  const std::string text = test::read_file(file());
  for (const char* token : {"tok-1", "tok-2", "tok-3", "tok-4", "tok-5"}) {
    EXPECT_EQ(text.find(token), std::string::npos) << token;
  }
  EXPECT_NE(text.find("\"device\": \"dpapi:"), std::string::npos);
}

TEST_F(Store, TakesTokensAndTreatsUnopenableOnesAsNone) {
  Book book;
  // Two accounts share an id: taking a token must empty the first match and leave the twin's
  // sealed token in place.
  book.accounts = {account("a", "alice"), account("a", "twin")};
  book.accounts[0].device = protect_device_token("tok");
  book.accounts[1].device = protect_device_token("twin-tok");
  EXPECT_TRUE(book.accounts[0].device.starts_with("dpapi:"));
  EXPECT_EQ(take_device_token(book.accounts, "a"), "tok");
  EXPECT_EQ(book.accounts[0].device, "");
  EXPECT_EQ(book.accounts[1].device.empty(), false);
  EXPECT_EQ(take_device_token(book.accounts, "nobody"), "");

  // A token sealed under another user's key reads as none, still shows signed in, and is
  // emptied when taken.
  ::setenv("XDG_CONFIG_HOME", layout_.path("elsewhere").c_str(), 1);
  EXPECT_EQ(device_token_for(book.accounts, "a"), "");
  EXPECT_TRUE(account_views(book.accounts)[1].signed_in);
  // With the first account gone, the twin becomes the match for the id, unopenable token and all.
  book.accounts.erase(book.accounts.begin());
  EXPECT_EQ(take_device_token(book.accounts, "a"), "");
  EXPECT_EQ(book.accounts[0].device, "");
}

TEST_F(Store, TokenFormIsCheckedBeforeOpening) {
  const std::string good = protect_device_token("tok");
  ASSERT_FALSE(good.empty());
  const std::string body = good.substr(6);
  for (std::string stored : {std::string(""), std::string("dpapi:"), std::string("dpapi"),
                             "DPAPI:" + body, "dpapi:" + body.substr(0, body.size() - 1),
                             "dpapi:" + body + "\n", "dpapi:" + body.substr(0, 4) + "\n" + body.substr(4)}) {
    EXPECT_EQ(unprotect_device_token(stored), "") << stored;
  }
  EXPECT_EQ(protect_device_token(""), "");
  // The untouched value still opens, so the refusals above come from the altered form and not from
  // the key.
  EXPECT_EQ(unprotect_device_token(good), "tok");
}

}  // namespace
}  // namespace velmor::accounts
