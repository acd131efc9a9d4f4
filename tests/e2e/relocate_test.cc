// relocate through velmor-headless: a copy of the program in a temporary layout moves its data
// beside the game, ends, and its relocation script starts it again from its new place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "accounts/fake_service.h"
#include "accounts/store.h"
#include "core/posix.h"
#include "app/relocation.h"
#include "platform/restart_script.h"
#include "support/eventually.h"
#include "support/held_point.h"
#include "support/fixtures.h"
#include "support/headless.h"
#include "support/marker_program.h"
#include "support/processes.h"
#include "support/programs.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Regular files under `root` with their contents.
std::map<std::string, std::string> files(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  return out;
}

class RelocateCommand : public ::testing::Test {
 protected:
  // A launcher started from a downloads folder; the game elsewhere, both with "%", blanks and
  // non-ASCII letters in their names.
  test::Layout layout{"Загрузки 100%/dl"};
  fs::path game = layout.path("Игры 100% \"X\"/game");
  fs::path new_dir = game / "launcher";
  fs::path new_exe = new_dir / layout.exe().filename();
  // Not in a game folder, the launcher keeps its data in the sub-folder "launcher" of its own.
  fs::path data_root = layout.exe_dir() / "launcher";
  std::unique_ptr<test::Headless> app;

  void SetUp() override { fs::create_directories(game / "element"); }

  // Starts the launcher, points it at the game folder and marks its last run as an older version,
  // so that the next start of the launcher shows in "lastrun.txt".
  void start() {
    app = std::make_unique<test::Headless>(layout);
    auto set = app->call("set_game_dir", {{"dir", game.string()}});
    ASSERT_TRUE(set.ok) << set.error;
    write_file(data_root / "data" / "lastrun.txt", "0.0.0");
  }

  // relocate answered true: the launcher ends with 0, its script moves it and starts it there.
  void expect_restarted_from_new_place() {
    auto exit_line = app->wait_line([](const nlohmann::json& j) { return j.contains("shell"); });
    ASSERT_TRUE(exit_line);
    EXPECT_EQ((*exit_line)["shell"], "exit");
    EXPECT_EQ((*exit_line)["code"], 0);
    EXPECT_EQ(app->wait_exit(), 0);
    // The launcher that the script starts records its start in its data root, the new folder.
    EXPECT_TRUE(test::wait_file_text(new_dir / "data" / "lastrun.txt", "1.0.9"));
    EXPECT_TRUE(test::wait_not_running(new_exe));
    EXPECT_FALSE(fs::exists(new_dir / platform::kRelocateScriptName));
    EXPECT_FALSE(fs::exists(layout.exe()));
    EXPECT_EQ(read_file(new_exe), read_file(VELMOR_HEADLESS_EXE));
    EXPECT_FALSE(fs::exists(new_dir / app::kRelocationLockName));
    EXPECT_FALSE(fs::exists(data_root / app::kRelocationLockName));
  }
};

TEST_F(RelocateCommand, AlreadyInPlaceAnswersFalseAndWritesNothing) {
  for (const fs::path exe_dir : {"game/launcher", "game"}) {
    test::Layout here(exe_dir);
    fs::create_directories(here.path("game/element"));
    test::Headless launcher(here);
    const auto before = files(here.root());
    auto r = launcher.call("relocate");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, false) << exe_dir;
    EXPECT_EQ(files(here.root()), before) << exe_dir;
    EXPECT_TRUE(launcher.call("bootstrap").ok);
    EXPECT_EQ(launcher.finish(), 0);
  }
}

TEST_F(RelocateCommand, MovesDataAndCacheAndTheLauncherStartsFromItsNewPlace) {
  start();
  write_file(data_root / "cache" / "filecache.json", "{\"entries\":{}}");
  write_file(data_root / "release" / "manifest.json", "{}");
  const auto data = files(data_root / "data");
  ASSERT_TRUE(data.contains("config.json"));
  ASSERT_TRUE(data.contains("accounts.json"));

  auto r = app->call("relocate");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, true);
  // By its answer the new place holds everything, the executable included. The moved launcher
  // may be writing its version mark there already.
  auto moved = files(new_dir / "data");
  EXPECT_EQ(read_file(new_exe), read_file(VELMOR_HEADLESS_EXE));
  EXPECT_NE(fs::status(new_exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  moved.erase("lastrun.txt");
  auto expected = data;
  expected.erase("lastrun.txt");
  EXPECT_EQ(moved, expected);
  EXPECT_EQ(read_file(new_dir / "cache" / "filecache.json"), "{\"entries\":{}}");

  expect_restarted_from_new_place();
  // The moved launcher removed the old copies at its start; "release" stays behind.
  EXPECT_FALSE(fs::exists(data_root / "data"));
  EXPECT_FALSE(fs::exists(data_root / "cache"));
  EXPECT_FALSE(fs::exists(new_dir / app::kRelocationRecordName));
  EXPECT_EQ(read_file(data_root / "release" / "manifest.json"), "{}");
  for (const auto& [name, bytes] : data) {
    if (name != "lastrun.txt") {
      EXPECT_EQ(read_file(new_dir / "data" / name), bytes) << name;
    }
  }
}

TEST_F(RelocateCommand, AMissingCacheIsSkipped) {
  start();
  fs::remove_all(data_root / "cache");
  auto r = app->call("relocate");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, true);
  EXPECT_TRUE(fs::exists(new_dir / "data" / "config.json"));
  EXPECT_FALSE(fs::exists(new_dir / "cache"));
  expect_restarted_from_new_place();
}

// In a downloads folder that anyone can write, another user swaps the launcher's data folder for
// their link after the start checked it: the move copies the folder that was checked, and nothing
// of theirs is read, written or removed, neither by the move nor by the moved launcher's start.
TEST_F(RelocateCommand, AMoveAfterTheDataFolderWasSwappedTakesTheFolderThatWasChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root (setpriv)";
  if (!test::find_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  start();
  write_file(data_root / "cache" / "filecache.json", "{\"entries\":{}}");
  const fs::path dl = layout.exe_dir(), checked = dl / "checked", theirs = dl / "theirs";
  for (fs::path p = dl; p != layout.root().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dl, fs::perms(0777));
  const std::string swap =
      "mkdir -p theirs/data theirs/cache && printf planted > theirs/data/accounts.json && "
      "printf planted > theirs/cache/filecache.json && mv launcher checked && ln -s theirs launcher";
  ASSERT_EQ(test::as_other_user(dl, swap, layout.path("setpriv.log")), 0) << read_file(layout.path("setpriv.log"));
  const auto planted = files(theirs);
  auto data = files(checked / "data");
  data.erase("lastrun.txt");
  ASSERT_TRUE(data.contains("accounts.json"));

  auto r = app->call("relocate");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, true);
  auto moved = files(new_dir / "data");
  moved.erase("lastrun.txt");
  EXPECT_EQ(moved, data);
  EXPECT_EQ(read_file(new_dir / "cache" / "filecache.json"), "{\"entries\":{}}");
  expect_restarted_from_new_place();

  EXPECT_EQ(files(theirs), planted);
  // The checked folder's name leads to theirs now: its tidying waits, and nothing of it is lost.
  auto kept = files(checked / "data");
  kept.erase("lastrun.txt");
  EXPECT_EQ(kept, data);
  EXPECT_EQ(app->stderr_text().find("/proc/self/fd/"), std::string::npos) << app->stderr_text();
}

TEST_F(RelocateCommand, DataThatCannotBeMovedCompletelyGoesBackAndTheLauncherRunsOn) {
  start();
  write_file(data_root / "cache" / "filecache.json", "{\"entries\":{}}");
  // "data" moves first; the cache then cannot, since a folder sits where its file has to go.
  write_file(new_dir / "cache" / "filecache.json" / "in-the-way", "x");
  const auto before = files(data_root);

  auto r = app->call("relocate");
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("err.relocate|rename(")) << r.error;
  EXPECT_TRUE(r.error.ends_with("): Is a directory")) << r.error;
  EXPECT_EQ(files(data_root), before);
  EXPECT_FALSE(fs::exists(new_dir / "data"));
  EXPECT_FALSE(fs::exists(new_dir / platform::kRelocateScriptName));
  EXPECT_TRUE(app->shell_actions().empty());

  // The launcher runs on and still finds its data where it looks for it.
  auto boot = app->call("bootstrap");
  ASSERT_TRUE(boot.ok) << boot.error;
  EXPECT_EQ(boot.value["paths"]["gameDir"], game.string());
  EXPECT_EQ(app->finish(), 0);
  EXPECT_NE(app->stderr_text().find("relocate rejected: err.relocate|rename("), std::string::npos) << app->stderr_text();
  EXPECT_NE(app->stderr_text().find("): Is a directory"), std::string::npos) << app->stderr_text();
}

// A relocation killed before the executable stood in its new place left the data copied and
// recorded there, its script and a part of the executable. The old launcher starts with its
// accounts and game folder, clears what the move left, and a second relocation finishes.
TEST_F(RelocateCommand, AfterAKilledRelocationTheOldLauncherFindsEverythingAndMovesAgain) {
  start();
  const std::string accounts = read_file(data_root / "data" / "accounts.json");
  ASSERT_EQ(app->finish(), 0);
  fs::create_directories(new_dir);
  fs::copy(data_root / "data", new_dir / "data", fs::copy_options::recursive);
  // The copy was cut short.
  fs::remove(new_dir / "data" / "config.json");
  fs::remove(new_dir / "data" / "lastrun.txt");
  write_file(new_dir / app::kRelocationRecordName,
             data_root.native() + '\0' + layout.exe().native() + '\0' + "data" + '\0');
  write_file(new_dir / platform::kRelocateScriptName, "# killed");
  write_file(new_dir / (new_exe.filename().string() + ".part.31337"), "half");

  app = std::make_unique<test::Headless>(layout);
  auto boot = app->call("bootstrap");
  ASSERT_TRUE(boot.ok) << boot.error;
  EXPECT_EQ(boot.value["paths"]["gameDir"], game.string());
  EXPECT_EQ(read_file(data_root / "data" / "accounts.json"), accounts);
  EXPECT_FALSE(fs::exists(new_dir / app::kRelocationRecordName));
  EXPECT_FALSE(fs::exists(new_dir / platform::kRelocateScriptName));
  EXPECT_FALSE(fs::exists(new_dir / (new_exe.filename().string() + ".part.31337")));

  write_file(data_root / "data" / "lastrun.txt", "0.0.0");
  auto r = app->call("relocate");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, true);
  expect_restarted_from_new_place();
  EXPECT_EQ(read_file(new_dir / "data" / "accounts.json"), accounts);
  EXPECT_EQ(nlohmann::json::parse(read_file(new_dir / "data" / "config.json"))["game"]["dir"], game.string());
  EXPECT_FALSE(fs::exists(data_root / "data"));
  for (const auto& e : fs::directory_iterator(new_dir / "data"))
    EXPECT_EQ(e.path().string().find(".replaced"), std::string::npos) << e.path();
}

// A folder stands where the executable goes: the move, which puts the executable in place before
// it answers, fails naming the call and both paths, and nothing of it stays. The launcher runs on
// from its old place with its data.
TEST_F(RelocateCommand, AFolderWhereTheExecutableGoesFailsTheMoveWithItsCauseAndLeavesNothing) {
  start();
  write_file(data_root / "cache" / "filecache.json", "{\"entries\":{}}");
  write_file(new_exe / "in-the-way", "x");
  const auto before = files(data_root);
  auto r = app->call("relocate");
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("err.relocate|rename(" + new_exe.string() + ".tmp.")) << r.error;
  EXPECT_TRUE(r.error.ends_with(", " + new_exe.string() + "): Is a directory")) << r.error;
  EXPECT_EQ(files(data_root), before);
  EXPECT_EQ(files(new_dir), (std::map<std::string, std::string>{{"velmor-headless/in-the-way", "x"}}));
  EXPECT_TRUE(app->shell_actions().empty());
  auto boot = app->call("bootstrap");
  ASSERT_TRUE(boot.ok) << boot.error;
  EXPECT_EQ(boot.value["paths"]["dataDir"], data_root.string());
  EXPECT_EQ(app->finish(), 0);
}

// The player adds an account and asks for the move before the account service has answered, at
// the sign-in or at its code step. The move waits for that command before it copies anything, so
// the account that was answered ok is in the moved data, and nothing of it stays behind.
class RelocateWhileSigningIn : public RelocateCommand {
 protected:
  const std::string token = "DeviceToken-0123456789abcdefghijklmnopqrstu";
  test::TempDir tmp;
  fs::path release = tmp.path() / "release";
  testing::FakeAccountService service{test::fixture_ports().auth, -1};

  // Sends `cmd` while the service holds its request (`path`), then the move; answers once both
  // have answered, the command's answer first.
  nlohmann::json move_while_held(const std::string& path, const std::string& cmd, const nlohmann::json& args) {
    const std::int64_t held = app->send(cmd, args);
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& r : service.requests())
        if (r["path"] == "/api/launcher/" + path) return true;
      return false;
    }));
    const std::int64_t move = app->send("relocate");
    EXPECT_TRUE(test::eventually([&] { return app->stderr_text().find("relocation: waiting for 1 command") != std::string::npos; }))
        << app->stderr_text();
    EXPECT_FALSE(fs::exists(new_dir / "data"));
    // Meanwhile the launcher answers: the move's wait does not hold the thread that delivers the
    // commands. A read is answered; a write that is not under way is turned away, as the move will
    // copy the data.
    auto listed = app->call("accounts_list");
    EXPECT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(app->call("save_config", {{"config", nlohmann::json::object()}}).error, "err.closing");
    EXPECT_FALSE(app->wait_answer(move, std::chrono::milliseconds(0)).answered);
    test::write_file(release, "");
    auto answer = app->wait_answer(held);
    EXPECT_TRUE(answer.ok) << answer.error;
    auto moved = app->wait_answer(move);
    EXPECT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.value, true);
    return answer.value;
  }

  void expect_moved_account() {
    expect_restarted_from_new_place();
    const auto book = nlohmann::json::parse(read_file(new_dir / "data" / "accounts.json"));
    ASSERT_EQ(book["accounts"].size(), 1u) << book.dump();
    EXPECT_EQ(book["accounts"][0]["login"], "bob");
    EXPECT_TRUE(book["accounts"][0]["device"].get<std::string>().starts_with("dpapi:"));
    EXPECT_FALSE(fs::exists(data_root / "data"));
  }
};

TEST_F(RelocateWhileSigningIn, TheMoveWaitsForASignInOnItsWay) {
  service.scenario({{"signin", {{"until", release.string()}, {"json", {{"deviceToken", token}}}}}});
  start();
  auto saved = move_while_held("signin", "account_save", {{"account", {{"login", "bob"}, {"password", "pw"}}}});
  EXPECT_EQ(saved["accounts"][0]["signedIn"], true) << saved.dump();
  expect_moved_account();
}

TEST_F(RelocateWhileSigningIn, TheMoveWaitsForACodeStepOnItsWay) {
  service.scenario({{"signin", {{"json", {{"challenge", {{"ticket", "T-1"}, {"reason", "newDevice"}}}}}}},
                    {"verify", {{"until", release.string()}, {"json", {{"deviceToken", token}}}}}});
  start();
  auto challenged = app->call("account_save", {{"account", {{"login", "bob"}, {"password", "pw"}}}});
  ASSERT_TRUE(challenged.ok) << challenged.error;
  ASSERT_EQ(challenged.value["challenge"]["ticket"], "T-1");
  auto verified = move_while_held("verify", "account_verify", {{"ticket", "T-1"}, {"code", "123456"}});
  ASSERT_EQ(verified.size(), 1u) << verified.dump();
  EXPECT_EQ(verified[0]["signedIn"], true);
  expect_moved_account();
}

// A folder link in the new place that leads back into the data: refused before anything moves.
TEST_F(RelocateCommand, ALinkInTheNewPlaceBackIntoTheDataIsRefused) {
  start();
  write_file(data_root / "data" / "notes" / "a.txt", "a");
  write_file(data_root / "data" / "notes" / "b.txt", "b");
  fs::create_directories(new_dir / "data");
  fs::create_symlink(data_root / "data" / "notes", new_dir / "data" / "notes");
  const auto before = files(data_root);

  auto r = app->call("relocate");
  ASSERT_FALSE(r.ok);
  const std::string cause =
      "move(" + (new_dir / "data" / "notes").string() + " into " + data_root.string() + "): Invalid argument";
  EXPECT_EQ(r.error, "err.relocate|" + cause);
  EXPECT_EQ(files(data_root), before);
  EXPECT_FALSE(fs::exists(new_dir / platform::kRelocateScriptName));
  EXPECT_TRUE(app->shell_actions().empty());
  EXPECT_EQ(app->finish(), 0);
  EXPECT_NE(app->stderr_text().find("relocate rejected: err.relocate|" + cause),
            std::string::npos)
      << app->stderr_text();
}

// A file where the game's "launcher" folder goes: the page gets the key, the error stream its cause.
TEST_F(RelocateCommand, AFileWhereTheNewFolderGoesIsRefusedWithItsCause) {
  start();
  write_file(new_dir, "not a folder");
  auto r = app->call("relocate");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "err.relocate|mkdir(" + new_dir.string() + "): Not a directory");
  EXPECT_EQ(read_file(new_dir), "not a folder");
  EXPECT_EQ(app->finish(), 0);  // its error stream is whole then
  EXPECT_NE(app->stderr_text().find("relocate rejected: err.relocate|mkdir(" + new_dir.string() + "): Not a directory"),
            std::string::npos)
      << app->stderr_text();
}

// Every old place a move left, and what a move leaves anywhere, is gone after the moved
// launcher's start: "relocation.*" files of no other move, no "*.untrusted", no old data folder.
void expect_nothing_left(const fs::path& new_dir, const std::vector<fs::path>& old_roots) {
  for (const fs::path& old : old_roots) EXPECT_FALSE(fs::exists(fs::symlink_status(old))) << old;
  for (const auto& e : fs::recursive_directory_iterator(new_dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".untrusted"), std::string::npos) << e.path();
    EXPECT_FALSE(name.starts_with("relocation.")) << e.path();
  }
}

// Logins in the account file beside the game, in order.
std::vector<std::string> logins_in(const fs::path& data_root) {
  std::vector<std::string> out;
  const auto book = nlohmann::json::parse(read_file(data_root / "data" / "accounts.json"));
  for (const auto& a : book["accounts"]) out.push_back(a["login"]);
  return out;
}

// Writes an account book with one account of `login` into `data_root`.
void one_account(const fs::path& data_root, const std::string& login) {
  accounts::Account a;
  a.id = "id-" + login;
  a.login = login;
  write_file(data_root / "data" / "accounts.json", accounts::render_book({"install-" + login, {}, {a}}));
  fs::permissions(data_root / "data" / "accounts.json", fs::perms(0600));
}

// An ordinary move, then two more copies of the launcher, each from a downloads folder of its own,
// moved beside the same game: nothing is set aside, no old data folder stays, every account is
// beside the game.
TEST_F(RelocateCommand, AnOrdinaryMoveAndTwoMoreLeaveNothingBehind) {
  one_account(data_root, "alice");
  start();
  auto r = app->call("relocate");
  ASSERT_TRUE(r.ok) << r.error;
  expect_restarted_from_new_place();
  std::vector<fs::path> old_roots{data_root};
  for (const std::string login : {"bob", "carol"}) {
    SCOPED_TRACE(login);
    const fs::path exe = layout.path("dl-" + login) / new_exe.filename();
    fs::create_directories(exe.parent_path());
    fs::copy_file(VELMOR_HEADLESS_EXE, exe);
    fs::permissions(exe, fs::perms(0755));
    test::Headless copy(layout, {.exe = exe});
    ASSERT_TRUE(copy.call("set_game_dir", {{"dir", game.string()}}).ok);
    one_account(exe.parent_path() / "launcher", login);
    write_file(new_dir / "data" / "lastrun.txt", "0.0.0");
    auto moved = copy.call("relocate");
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(copy.wait_exit(), 0);
    EXPECT_TRUE(test::wait_file_text(new_dir / "data" / "lastrun.txt", "1.0.9"));
    EXPECT_TRUE(test::wait_not_running(new_exe));
    old_roots.push_back(exe.parent_path() / "launcher");
    EXPECT_TRUE(fs::is_directory(exe.parent_path()));
  }
  expect_nothing_left(new_dir, old_roots);
  EXPECT_EQ(logins_in(new_dir), (std::vector<std::string>{"alice", "bob", "carol"}));
}

// A launcher already lives beside the game with two accounts and a setting of its own; a second
// copy, downloaded again, with a third account and one login of the first two, moves there. The
// launcher beside the game then lists every account of both, once each, and keeps its setting.
TEST_F(RelocateCommand, ASecondCopyMovedBesideALauncherKeepsTheAccountsOfBoth) {
  auto book_of = [](std::string install, const std::vector<std::pair<std::string, std::string>>& logins) {
    accounts::Book book{std::move(install), {}, {}};
    for (const auto& [id, login] : logins) {
      accounts::Account a;
      a.id = id;
      a.login = login;
      book.accounts.push_back(std::move(a));
    }
    return accounts::render_book(book);
  };
  // The launcher beside the game: its own settings, then its accounts.
  fs::create_directories(new_dir);
  fs::copy_file(VELMOR_HEADLESS_EXE, new_exe);
  {
    test::Headless beside(layout, {.exe = new_exe});
    ASSERT_TRUE(beside.call("set_game_dir", {{"dir", game.string()}}).ok);
    EXPECT_EQ(beside.finish(), 0);
  }
  auto config = nlohmann::json::parse(read_file(new_dir / "data" / "config.json"));
  config["ui"]["lang"] = "en";
  write_file(new_dir / "data" / "config.json", config.dump(2));
  write_file(new_dir / "data" / "accounts.json", book_of("beside", {{"a1", "alice"}, {"a2", "bob"}}));
  fs::permissions(new_dir / "data" / "accounts.json", fs::perms(0600));
  write_file(new_dir / "data" / "lastrun.txt", "0.0.0");  // the moved launcher's start shows there

  write_file(data_root / "data" / "accounts.json", book_of("downloaded", {{"b1", "bob"}, {"b2", "carol"}}));
  fs::permissions(data_root / "data" / "accounts.json", fs::perms(0600));
  start();
  auto r = app->call("relocate");
  ASSERT_TRUE(r.ok) << r.error;
  expect_restarted_from_new_place();

  test::Headless moved(layout, {.exe = new_exe});
  auto listed = moved.call("accounts_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  std::vector<std::string> logins;
  for (const auto& a : listed.value) logins.push_back(a["login"]);
  EXPECT_EQ(logins, (std::vector<std::string>{"alice", "bob", "carol"})) << listed.value.dump();
  auto boot = moved.call("bootstrap");
  ASSERT_TRUE(boot.ok) << boot.error;
  EXPECT_EQ(boot.value["config"]["ui"]["lang"], "en");
  EXPECT_EQ(moved.finish(), 0);
  for (const auto& e : fs::recursive_directory_iterator(new_dir))
    EXPECT_EQ(e.path().string().find(".replaced"), std::string::npos) << e.path();
  EXPECT_FALSE(fs::exists(data_root / "data"));
}

// A second start at each point of a move: held before it takes the data folder's lock while the
// whole move happens, while the move copies, and while the moved launcher tidies the old place.
// It hands over, ends saying why, or runs from the new place; it never runs on the old data, and
// the account and the setting of the launcher are where the moved launcher reads them.
class RelocateBesideASecondStart : public RelocateCommand {
 protected:
  test::TempDir tmp;

  void SetUp() override {
    RelocateCommand::SetUp();
    accounts::Account alice;
    alice.id = "acc-1";
    alice.login = "alice";
    alice.nick = "Alice";
    write_file(data_root / "data" / "accounts.json", accounts::render_book({"install-1", {"acc-1"}, {alice}}));
    fs::permissions(data_root / "data" / "accounts.json", fs::perms(0600));
  }
  void start_with(const std::map<std::string, std::string>& env) {
    app = std::make_unique<test::Headless>(layout, test::StartOptions{.env = env});
    auto set = app->call("set_game_dir", {{"dir", game.string()}});
    ASSERT_TRUE(set.ok) << set.error;
    write_file(data_root / "data" / "lastrun.txt", "0.0.0");
  }
  void expect_data_in_new_place() {
    const auto book = nlohmann::json::parse(read_file(new_dir / "data" / "accounts.json"));
    ASSERT_EQ(book["accounts"].size(), 1u) << book.dump();
    EXPECT_EQ(book["accounts"][0]["login"], "alice");
    EXPECT_EQ(nlohmann::json::parse(read_file(new_dir / "data" / "config.json"))["game"]["dir"], game.string());
    EXPECT_FALSE(fs::exists(data_root / "data"));
    EXPECT_FALSE(fs::exists(data_root / "cache"));
    EXPECT_FALSE(fs::exists(new_dir / app::kRelocationRecordName));
  }
};

TEST_F(RelocateBesideASecondStart, HeldBeforeItsLockWhileTheWholeMoveHappens) {
  start();
  test::HeldPoint hold(tmp.path(), "start.claim");
  test::Headless second(layout, {.env = hold.env(), .wait_ready = false});
  const std::int64_t asked = second.send("accounts_list");
  ASSERT_TRUE(hold.reached());
  auto r = app->call("relocate");
  ASSERT_TRUE(r.ok) << r.error;
  expect_restarted_from_new_place();
  hold.release();
  // Its executable has gone to the new place: it says so and ends, writing nothing here.
  EXPECT_FALSE(second.wait_answer(asked).answered);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find("is gone (moved or removed)"), std::string::npos) << second.stderr_text();
  expect_data_in_new_place();
}

TEST_F(RelocateBesideASecondStart, StartedWhileTheMoveCopies) {
  test::HeldPoint hold(tmp.path(), "move.copy");
  start_with(hold.env());
  const std::int64_t move = app->send("relocate");
  ASSERT_TRUE(hold.reached());
  {
    test::Headless second(layout, {.wait_ready = false});
    second.send("accounts_list");
    EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();  // handed to the moving launcher
    EXPECT_TRUE(second.raw_lines().empty()) << "the second start served as a launcher";
  }
  hold.release();
  auto moved = app->wait_answer(move);
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.value, true);
  expect_restarted_from_new_place();
  expect_data_in_new_place();
}

// In a game folder that anyone can write, another user swaps the move's new folder for their link
// while the move copies (their folder has "data" and "cache" for it): nothing of the launcher's
// reaches their folder, the script finds no launcher where the move put it, and the old launcher
// starts again with its data where it was.
TEST_F(RelocateBesideASecondStart, ANewFolderSwappedWhileTheMoveCopiesGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root (setpriv)";
  if (!test::find_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  const fs::path theirs = layout.path("theirs");
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  for (fs::path p = game; p != layout.root().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(game, fs::perms(0777));
  test::HeldPoint hold(tmp.path(), "move.copy");
  start_with(hold.env());
  const std::int64_t move = app->send("relocate");
  ASSERT_TRUE(hold.reached());
  ASSERT_EQ(test::as_other_user(game, "mkdir -m 777 ../../theirs/data ../../theirs/cache && mv launcher checked && ln -s ../../theirs launcher", layout.path("setpriv.log")), 0)
      << read_file(layout.path("setpriv.log"));
  hold.release();
  auto moved = app->wait_answer(move);
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(app->wait_exit(), 0);
  // The old launcher, started again by the script, records its start in its own data.
  EXPECT_TRUE(test::wait_file_text(data_root / "data" / "lastrun.txt", "1.0.9"));
  EXPECT_TRUE(test::wait_not_running(layout.exe()));
  EXPECT_TRUE(fs::exists(layout.exe()));
  const auto book = nlohmann::json::parse(read_file(data_root / "data" / "accounts.json"));
  ASSERT_EQ(book["accounts"].size(), 1u) << book.dump();
  EXPECT_EQ(book["accounts"][0]["login"], "alice");
  EXPECT_EQ(files(theirs), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(fs::is_empty(theirs / "data"));
  EXPECT_TRUE(fs::is_empty(theirs / "cache"));
  EXPECT_EQ(app->stderr_text().find("/proc/self/fd/"), std::string::npos) << app->stderr_text();
}

// The moving launcher killed while it copies (its locks, the new folder's data lock and a part of
// the copy stand): the next start lists the account from the old place, and nothing of the move
// is left, neither the new folder nor a lock in the old one.
TEST_F(RelocateBesideASecondStart, AMoveKilledWhileItCopiesLeavesNothingForTheNextStart) {
  test::HeldPoint hold(tmp.path(), "move.copy");
  start_with(hold.env());
  auto before = files(data_root);
  before.erase("data/lastrun.txt");  // the next start marks its version there
  app->send("relocate");
  ASSERT_TRUE(hold.reached());
  ASSERT_TRUE(fs::exists(new_dir / "launcher.lock"));
  ASSERT_TRUE(fs::exists(data_root / app::kRelocationLockName));
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  EXPECT_EQ(app->wait_exit(), -1);
  hold.release();

  test::Headless again(layout);
  auto listed = again.call("accounts_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["login"], "alice");
  EXPECT_EQ(again.finish(), 0);
  EXPECT_FALSE(fs::exists(new_dir)) << "left: " << ::testing::PrintToString(files(new_dir));
  auto after = files(data_root);
  after.erase("data/lastrun.txt");
  EXPECT_EQ(after, before);
}

TEST_F(RelocateBesideASecondStart, StartedFromTheNewPlaceWhileTheMovedLauncherTidies) {
  test::HeldPoint hold(tmp.path(), "tidy.moved");
  start_with(hold.env());
  auto r = app->call("relocate");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(app->wait_exit(), 0);
  ASSERT_TRUE(hold.reached());  // the moved launcher, before it removes the old data
  ASSERT_TRUE(fs::exists(data_root / "data"));

  test::Headless second(layout, {.exe = new_exe, .wait_ready = false});
  const std::int64_t asked = second.send("accounts_list");
  EXPECT_TRUE(test::eventually([&] {
    return second.stderr_text().find("a launcher is starting from this data folder") != std::string::npos;
  })) << second.stderr_text();
  EXPECT_TRUE(second.raw_lines().empty());
  hold.release();
  auto answer = second.wait_answer(asked, std::chrono::seconds(90));
  if (answer.answered) {
    // The moved launcher ended first (its input is closed): this one is the launcher there now.
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.size(), 1u) << answer.value.dump();
    EXPECT_EQ(second.finish(), 0);
  } else {
    EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();  // handed to the moved launcher
  }
  EXPECT_TRUE(test::wait_not_running(new_exe));
  expect_data_in_new_place();
}

// A second copy of the launcher, from a downloads folder of its own, with an account of its own,
// moved onto the folder beside the game while the first move's record there is not tidied yet.
// Answers the copy's executable.
fs::path move_second_copy(const test::Layout& layout, const fs::path& game, const fs::path& new_exe) {
  const fs::path exe = layout.path("dl-bob") / new_exe.filename();
  fs::create_directories(exe.parent_path());
  fs::copy_file(VELMOR_HEADLESS_EXE, exe);
  fs::permissions(exe, fs::perms(0755));
  test::Headless copy(layout, {.exe = exe});
  EXPECT_TRUE(copy.call("set_game_dir", {{"dir", game.string()}}).ok);
  one_account(exe.parent_path() / "launcher", "bob");
  auto second = copy.call("relocate");
  EXPECT_TRUE(second.ok) << second.error;
  EXPECT_EQ(copy.wait_exit(), 0);
  return exe;
}

// The launcher moved beside the game is killed before its tidying (held at its first step), or
// held before its start takes the data folder's lock; a second copy is then moved onto that
// folder. The starts there tidy both old places: neither old data folder stays, and the accounts
// of both are there.
TEST_F(RelocateBesideASecondStart, ASecondCopyOntoAMoveNotYetTidiedTidiesBothOldPlaces) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed before its tidying" : "held before its start");
    if (!killed) {
      // A fresh start: the first copy back in its downloads folder, nothing beside the game.
      fs::remove_all(layout.path("dl-bob"));
      fs::remove_all(new_dir);
      fs::copy_file(VELMOR_HEADLESS_EXE, layout.exe());
      fs::permissions(layout.exe(), fs::perms(0755));
      SetUp();
    }
    test::HeldPoint hold(tmp.path(), killed ? "tidy.moved" : "start.claim");
    app = std::make_unique<test::Headless>(layout, test::StartOptions{.env = hold.env(), .wait_ready = false});
    if (!killed) {
      ASSERT_TRUE(hold.reached());  // this start's own claim first
      hold.release();
    }
    ASSERT_TRUE(app->call("set_game_dir", {{"dir", game.string()}}).ok);
    auto r = app->call("relocate");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(app->wait_exit(), 0);
    ASSERT_TRUE(hold.reached());  // the moved launcher
    if (killed) {
      const std::vector<pid_t> moved = test::running(new_exe);
      ASSERT_EQ(moved.size(), 1u);
      ASSERT_EQ(::kill(moved[0], SIGKILL), 0);
      ASSERT_TRUE(test::wait_not_running(new_exe));
      hold.release();
    }
    ASSERT_TRUE(fs::exists(new_dir / app::kRelocationRecordName));
    const fs::path exe = move_second_copy(layout, game, new_exe);
    hold.release();
    // The starts tidy both moves, each record once its old place is gone.
    EXPECT_TRUE(test::eventually([&] {
      return !fs::exists(new_dir / app::kRelocationRecordName) && !fs::exists(new_dir / "relocation.pending.2");
    }, std::chrono::seconds(90)));
    EXPECT_TRUE(test::wait_not_running(new_exe));
    expect_nothing_left(new_dir, {data_root, exe.parent_path() / "launcher"});
    EXPECT_EQ(logins_in(new_dir), (std::vector<std::string>{"alice", "bob"}));
  }
}

// The old data folder is swapped for a link to a folder of the player's that holds the same files
// as the moved copy, while the moved launcher is held right before its tidying: that folder loses
// nothing, and the start says why it removed nothing.
TEST_F(RelocateBesideASecondStart, AnOldDataFolderSwappedForALinkBeforeTheTidyingLosesNothing) {
  test::HeldPoint hold(tmp.path(), "tidy.moved");
  start_with(hold.env());
  auto r = app->call("relocate");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(app->wait_exit(), 0);
  ASSERT_TRUE(hold.reached());
  const fs::path players = layout.path("player's");
  fs::create_directories(players);
  fs::copy(new_dir / "data", players / "data", fs::copy_options::recursive);
  const auto kept = files(players);
  ASSERT_FALSE(kept.empty());
  fs::rename(data_root, layout.path("moved-away"));
  fs::create_directory_symlink(players, data_root);
  hold.release();
  EXPECT_TRUE(test::wait_not_running(new_exe));
  EXPECT_EQ(files(players), kept);
  EXPECT_TRUE(fs::is_symlink(data_root));
}

}  // namespace
}  // namespace velmor
