// The account list commands through velmor-headless, on a seeded account file.
#include <gtest/gtest.h>

#include "accounts/store.h"
#include "support/headless.h"

namespace velmor::accounts {
namespace {

namespace fs = std::filesystem;

// Seeds three accounts, of which only "a" is selected and has a device value, then drives the app
// by commands and checks both its answers and the file it saves.
class ListCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(file(), R"({"installId":"0123456789abcdef","selected":["a"],"accounts":[
      {"id":"a","login":"alice","device":"dpapi:AAAA"},{"id":"b","login":"bob"},{"id":"c","login":"carol"}]})");
    // The app starts after the file is written. The reorder test deletes the file before its first
    // command and still gets the accounts, so they have to be there at start.
    app_.emplace(layout_);
  }
  fs::path file() const { return layout_.path("game/launcher/data/accounts.json"); }
  // value() throws if the text was refused, so a damaged file fails the test and does not pass as
  // an empty book.
  Book on_disk() const { return parse_book(test::read_file(file())).value(); }
  std::vector<std::string> ids(const nlohmann::json& views) const {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v["id"]);
    return out;
  }
  std::vector<std::string> disk_ids() const {
    std::vector<std::string> out;
    for (const auto& a : on_disk().accounts) out.push_back(a.id);
    return out;
  }

  // Declared before app_, which is built from it; members are destroyed in reverse order, so the
  // app goes first.
  test::Layout layout_;
  std::optional<test::Headless> app_;
};

TEST_F(ListCommands, ListsViewsInStoreOrder) {
  auto r = app_->call("accounts_list");
  ASSERT_TRUE(r.ok) << r.error;
  // The whole line is compared, which fixes the member order and the defaults. The device value
  // itself is not listed, it shows only as signedIn.
  EXPECT_EQ(r.line,
            R"({"id":1,"ok":[{"id":"a","login":"alice","nick":"","note":"","profile":"","class":"","signedIn":true,"lastUsed":0},)"
            R"({"id":"b","login":"bob","nick":"","note":"","profile":"","class":"","signedIn":false,"lastUsed":0},)"
            R"({"id":"c","login":"carol","nick":"","note":"","profile":"","class":"","signedIn":false,"lastUsed":0}]})");
}

// Unknown ids are dropped but repeats stay: b, x, b is saved as b, b.
TEST_F(ListCommands, SelectKeepsKnownIdsInTheOrderGiven) {
  struct Case {
    nlohmann::json ids;
    std::vector<std::string> selected;
  } cases[] = {
      {{"b", "x", "b"}, {"b", "b"}},
      {{"c", "a"}, {"c", "a"}},
      {nlohmann::json::array(), {}},
  };
  for (const auto& c : cases) {
    auto r = app_->call("accounts_select", {{"ids", c.ids}});
    ASSERT_TRUE(r.ok) << r.error;
    // Select answers null, whereas reorder answers the new list.
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(on_disk().selected, c.selected) << c.ids;
  }
}

// The rows build on each other: a b c becomes c a b, then b c a, then a b c. Changing one row's
// order changes what later rows must expect. A repeated or unknown id is ignored.
TEST_F(ListCommands, ReorderMovesNamedAccountsFirstAndLeavesTheSelection) {
  struct Case {
    nlohmann::json order;
    std::vector<std::string> after;
  } cases[] = {
      {{"c", "a"}, {"c", "a", "b"}},
      {{"b"}, {"b", "c", "a"}},
      {{"a", "a", "zzz"}, {"a", "b", "c"}},
      {nlohmann::json::array(), {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    fs::remove(file());  // saved every time, also when nothing moves
    auto r = app_->call("accounts_reorder", {{"order", c.order}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ids(r.value), c.after) << c.order;
    EXPECT_EQ(disk_ids(), c.after);
    EXPECT_EQ(on_disk().selected, std::vector<std::string>{"a"});
  }
  // The device value must survive all the saves; the last row leaves "a" in front again.
  EXPECT_TRUE(on_disk().accounts[0].device == "dpapi:AAAA");
}

// A refused save leaves the accounts as the file had them, and the next save that succeeds does
// not write the refused edit.
TEST_F(ListCommands, AFailedSaveRejectsWithTheSystemTextAndChangesNothing) {
  const std::string before = test::read_file(file());
  fs::remove(file());
  test::write_file(file() / "in-the-way", "");  // a folder where the file belongs
  auto r = app_->call("accounts_reorder", {{"order", {"c"}}});
  // Tells a refusal from a command that got no answer at all.
  ASSERT_TRUE(r.answered);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  // rfind with position 0 returns 0 only when the text starts with "err.", so this demands a plain
  // message and not a key.
  EXPECT_NE(r.error.rfind("err.", 0), 0u) << r.error;
  // The refused order must not linger in memory either.
  EXPECT_EQ(ids(app_->call("accounts_list").value), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(app_->call("accounts_select", {{"ids", {"b"}}}).ok);

  fs::remove_all(file());
  EXPECT_TRUE(app_->call("accounts_select", {{"ids", {"a"}}}).ok);
  // This save writes the full book, so a leftover of the refused "c" first order would show here.
  EXPECT_EQ(disk_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(on_disk().selected, std::vector<std::string>{"a"});
}

// One wrong element, as in ["c", 1], refuses the whole list, and the message names both the
// argument and the command in backquotes.
TEST_F(ListCommands, RejectsBadArgumentsBeforeChangingAnything) {
  struct Case {
    const char* cmd;
    nlohmann::json args;
    const char* key;
  } cases[] = {
      {"accounts_select", nlohmann::json::object(), "ids"},
      {"accounts_select", {{"ids", "a"}}, "ids"},
      {"accounts_reorder", {{"order", {"c", 1}}}, "order"},
      {"accounts_reorder", {{"ids", {"c"}}}, "order"},
  };
  const std::string before = test::read_file(file());
  for (const auto& c : cases) {
    auto r = app_->call(c.cmd, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(std::string("`") + c.key + "`"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(std::string("`") + c.cmd + "`"), std::string::npos) << r.error;
  }
  // Compares the raw text, so even a save that changed nothing but the formatting would be
  // noticed.
  EXPECT_EQ(test::read_file(file()), before);
}

}  // namespace
}  // namespace velmor::accounts
