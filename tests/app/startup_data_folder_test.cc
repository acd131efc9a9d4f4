// The data folder at a start, as the player meets it: a full disk, a folder whose mode or owner
// changed, a private folder others could reach, and a folder swapped for another user's link
// while the start runs. Each start is velmor-headless in a throw-away layout; the second user is
// uid 65534 (setpriv), so these cases run as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "accounts/store.h"
#include "core/posix.h"
#include "support/small_disk.h"
#include "support/eventually.h"
#include "support/held_point.h"
#include "support/headless.h"
#include "support/programs.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr uid_t kOther = 65534;

accounts::Account account(const char* id, const char* login) {
  accounts::Account a;
  a.id = id;
  a.login = login;
  a.nick = login;
  return a;
}

void write_book(const fs::path& data_root, const std::vector<accounts::Account>& list) {
  const fs::path file = data_root / "data" / "accounts.json";
  write_file(file, accounts::render_book({"install-1", {}, list}));
  fs::permissions(file, fs::perms(0600));
}

std::vector<std::string> logins(const nlohmann::json& boot) {
  std::vector<std::string> out;
  for (const auto& a : boot["accounts"]) out.push_back(a["login"].get<std::string>());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Lets uid 65534 reach every folder from the layout's root down to `dir`.
void reachable(const test::Layout& layout, const fs::path& dir) {
  for (fs::path p = dir; p != layout.root().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
}

class DataFolderStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user and a file system of its own need root";
    if (!test::find_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  }
  // One start: its bootstrap answer, the program ended afterwards.
  nlohmann::json boot_once(test::StartOptions options = {}) {
    test::Headless app(layout, std::move(options));
    nlohmann::json boot = app.ok("bootstrap");
    EXPECT_EQ(app.finish(), 0);
    said = app.stderr_text();
    return boot;
  }

  test::Layout layout;  // <root>/game/launcher/velmor-headless: the data root is its folder
  fs::path base = test::data_root(layout);
  fs::path own = layout.data_home() / "Velmor Launcher";
  std::string said;
};

// An old launcher that the move's script started again, since its copy was gone or changed, tells
// the page once why it still runs from its old place.
TEST(MoveUndoneStart, TellsThePageWhyTheLauncherStays) {
  test::Layout layout;
  const fs::path copy = layout.path("game/launcher/velmor-headless");
  test::Headless app(layout, {.env = {{"VELMOR_MOVE_UNDONE", copy.string()}}});
  nlohmann::json boot = app.ok("bootstrap");
  EXPECT_EQ(boot["dataNotice"]["key"], "notice.moveUndone") << boot.dump();
  EXPECT_EQ(boot["dataNotice"]["folder"], copy.parent_path().string());
  EXPECT_EQ(app.finish(), 0);
  EXPECT_NE(app.stderr_text().find("the move did not happen"), std::string::npos) << app.stderr_text();
}

// The disk of the data folder full for real (a small tmpfs in a mount namespace of the test's
// own): the start reads its accounts and settings where they are and switches nothing.
TEST_F(DataFolderStart, AFullDiskListsTheAccountsAndSwitchesNothing) {
  test::Layout beside_game("game");  // <root>/game/velmor-headless, data root <root>/game/launcher
  fs::create_directories(beside_game.path("game/element"));
  const fs::path data = beside_game.path("game/launcher");
  fs::create_directories(data);
  if (!test::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
  test::SmallDisk disk(data, "size=256k,mode=0755");
  ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
  write_book(data, {account("acc-1", "alice"), account("acc-2", "bob")});
  write_file(data / "data" / "config.json", R"({"ui":{"lang":"en"}})");
  ASSERT_TRUE(test::fill(data));

  test::Headless app(beside_game);
  const nlohmann::json boot = app.ok("bootstrap");
  EXPECT_EQ(boot["paths"]["dataDir"], data.string());
  EXPECT_EQ(logins(boot), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(boot["config"]["ui"]["lang"], "en");
  EXPECT_TRUE(boot["dataNotice"].is_null());
  // A write meanwhile fails with its own error, and the start goes on where it is.
  EXPECT_NE(app.rejection("accounts_select", {{"ids", {"acc-1"}}}), "");
  EXPECT_EQ(app.finish(), 0);
  EXPECT_FALSE(fs::exists(beside_game.data_home() / "Velmor Launcher"));
}

// A data folder of the player's that others could write is tightened back where it is, what
// they put there goes aside, and the page is told once; one that another user owns is not used,
// the page names it and the folder used instead; and what was saved in the private folder
// meanwhile is merged back once the folder is the player's again.
TEST_F(DataFolderStart, ALoosenedFolderIsTightenedInPlaceAndAnotherUsersIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> loosen;
    bool refused;
    mode_t after;
  } cases[] = {
      {"writable by others", [](const fs::path& d) { fs::permissions(d, fs::perms(0757)); }, false, 0755},
      {"writable by another group",
       [](const fs::path& d) {
         fs::permissions(d, fs::perms(0775));
         ASSERT_EQ(::chown(d.c_str(), 0, kOther), 0);
       },
       false, 0755},
      {"owned by another user", [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), kOther, kOther), 0); }, true, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(own);
    fs::remove_all(base / "data");
    fs::remove(base / "launcher.lock");
    write_book(base, {account("acc-1", "alice")});
    ASSERT_EQ(::chown(base.c_str(), 0, 0), 0);
    fs::permissions(base, fs::perms(0755));
    c.loosen(base);
    reachable(layout, base);
    if (!c.refused) {
      // While others could write it, another user put a lock file of theirs there.
      ASSERT_EQ(test::as_other_user(base, "touch launcher.lock stray", layout.path("setpriv.log")), 0)
          << read_file(layout.path("setpriv.log"));
    }

    nlohmann::json boot = boot_once();
    if (!c.refused) {
      EXPECT_EQ(boot["paths"]["dataDir"], base.string());
      EXPECT_EQ(logins(boot), std::vector<std::string>{"alice"});
      EXPECT_EQ(boot["dataNotice"]["key"], "notice.dataFolderTightened");
      EXPECT_EQ(boot["dataNotice"]["folder"], base.string());
      EXPECT_EQ(mode_of(base), c.after);
      EXPECT_TRUE(fs::exists(base / "stray.untrusted"));
      EXPECT_FALSE(fs::exists(own));
      // Said once: the next start has nothing to tell.
      EXPECT_TRUE(boot_once()["dataNotice"].is_null());
      fs::remove(base / "stray.untrusted");
      fs::remove(base / "launcher.lock.untrusted");
      continue;
    }
    EXPECT_EQ(boot["paths"]["dataDir"], own.string());
    EXPECT_EQ(boot["dataNotice"]["key"], "notice.dataFolderRefused");
    EXPECT_EQ(boot["dataNotice"]["folder"], base.string());
    EXPECT_EQ(boot["dataNotice"]["used"], own.string());
    EXPECT_EQ(boot["dataNotice"]["detail"], base.string() + " is owned by user 65534");
    EXPECT_EQ(mode_of(own), 0700u);
    // Meanwhile the player signs in to another account, which the private folder keeps.
    write_book(own, {account("acc-2", "bob")});
    // The folder is the player's again: both accounts are listed, from the folder beside the
    // game, and the merge happens once.
    ASSERT_EQ(::chown(base.c_str(), 0, 0), 0);
    boot = boot_once();
    EXPECT_EQ(boot["paths"]["dataDir"], base.string());
    EXPECT_EQ(logins(boot), (std::vector<std::string>{"alice", "bob"})) << said;
    EXPECT_TRUE(fs::exists(own / "data" / "accounts.json.merged"));
    EXPECT_FALSE(fs::exists(own / "data" / "accounts.json"));
    EXPECT_FALSE(fs::exists(own / "stands-in-for"));
    // Accounts that the private folder holds for a launcher that keeps its data there by its own
    // place are that launcher's: they stay where they are.
    write_book(own, {account("acc-3", "carol")});
    EXPECT_EQ(logins(boot_once()), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(fs::exists(own / "data" / "accounts.json"));
    EXPECT_FALSE(fs::exists(own / "data" / "accounts.json.merged.2"));
  }
}

// The private data folder gets the same check: one that others could write is the player's alone
// again before anything is written there; one that another user owns ends the start, saying so.
TEST_F(DataFolderStart, ThePrivateFolderIsThePlayersAloneOrNotUsed) {
  ASSERT_EQ(::chown(base.c_str(), kOther, kOther), 0);  // the base folder is passed over
  fs::create_directories(own);
  fs::permissions(own, fs::perms(0777));
  nlohmann::json boot = boot_once();
  EXPECT_EQ(boot["paths"]["dataDir"], own.string());
  EXPECT_EQ(mode_of(own), 0700u);
  EXPECT_EQ(mode_of(own / "data" / "accounts.json"), 0600u);

  fs::remove_all(own);
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), kOther, kOther), 0);
  test::Headless app(layout, {.wait_ready = false});
  EXPECT_EQ(app.wait_exit(), 1);
  const std::string line = "the private data folder cannot be used: " + own.string() + " is owned by user 65534";
  EXPECT_NE(app.stderr_text().find(line), std::string::npos) << app.stderr_text();
  EXPECT_TRUE(fs::is_empty(own));
}

// A step of the old layout's migration that fails is said with its call and the folder's own
// path (never the held descriptor's name), and the start goes on.
TEST_F(DataFolderStart, AFailedStepOfTheOldLayoutsMoveIsSaid) {
  write_file(base / "filecache.json", "{}");
  write_file(base / "cache", "a file where the folder goes");
  const nlohmann::json boot = boot_once();
  EXPECT_EQ(boot["paths"]["dataDir"], base.string());
  const std::string line = "old layout: filecache.json not moved into cache: mkdir(" + (base / "cache").string() + "): ";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find("/proc/self/fd/"), std::string::npos) << said;
  EXPECT_EQ(read_file(base / "filecache.json"), "{}");
}

// In a game folder that anyone can write, another user swaps the checked data folder for their
// link while the start waits before its first write: every file of the start, and a save after
// it, lands in the folder that was checked, none in theirs.
TEST_F(DataFolderStart, ADataFolderSwappedForALinkAfterItsCheckGetsNoWrite) {
  test::Layout beside_game("game");  // <root>/game/velmor-headless, data root <root>/game/launcher
  const fs::path game = beside_game.path("game");
  const fs::path data = game / "launcher";
  fs::create_directories(game / "element");
  const fs::path theirs = beside_game.path("theirs");
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  fs::permissions(theirs, fs::perms(0777));
  fs::permissions(game, fs::perms(0777));
  reachable(beside_game, game);
  write_book(data, {account("acc-1", "alice")});
  fs::permissions(data, fs::perms(0755));

  test::HeldPoint hold(beside_game.root(), "start.claim");
  test::Headless app(beside_game, {.env = hold.env(), .wait_ready = false});
  ASSERT_TRUE(hold.reached());
  ASSERT_EQ(test::as_other_user(game, "mv launcher checked && ln -s ../theirs launcher", beside_game.path("setpriv.log")), 0)
      << read_file(beside_game.path("setpriv.log"));
  hold.release();
  const test::Reply answer = app.call("bootstrap");
  ASSERT_TRUE(answer.ok) << answer.error << "\n" << app.stderr_text();
  const nlohmann::json& boot = answer.value;
  EXPECT_EQ(logins(boot), std::vector<std::string>{"alice"});
  nlohmann::json config = boot["config"];
  config["ui"]["lang"] = "en";
  app.ok("save_config", {{"config", config}});
  app.ok("accounts_select", {{"ids", {"acc-1"}}});
  EXPECT_EQ(app.finish(), 0);

  EXPECT_TRUE(fs::is_empty(theirs)) << app.stderr_text();
  const fs::path checked = game / "checked";
  EXPECT_EQ(nlohmann::json::parse(read_file(checked / "data" / "config.json"))["ui"]["lang"], "en");
  EXPECT_EQ(nlohmann::json::parse(read_file(checked / "data" / "accounts.json"))["selected"],
            nlohmann::json::array({"acc-1"}));
  EXPECT_TRUE(fs::exists(checked / "launcher.lock"));
}

}  // namespace
}  // namespace velmor::app
