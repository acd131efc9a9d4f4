// The launcher's rules around a move: its relocation, the tidying at the next start after a
// script that may have been killed, and a start that meets a move in progress.
#include "app/relocation.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <velmor/build_config.h>

#include "accounts/store.h"
#include "core/error_keys.h"
#include "core/file_seam.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/posix.h"
#include "platform/file_lock.h"
#include "platform/instance.h"
#include "platform/restart_script.h"
#include "support/small_disk.h"
#include "support/fixtures.h"
#include "support/headless.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/marker_program.h"
#include "support/processes.h"
#include "support/trees.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::kRelocateScriptName;
using platform::ScriptWait;
using platform::start_relocate_script;
using test::fill_data;
using test::read_file;
using test::tree;
using test::write_file;

// A folder name with blanks, both quotes, "%", "$", a backslash and non-ASCII letters.
const std::string kOddName = "100% \"q\" it's $HOME \\ Жук";

// A launcher layout in a temporary folder: a stand-in executable that leaves a marker when it is
// started, its data root, and a game folder.
class Relocate : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root = tmp.path() / "100% \"Игры\" it's";
  fs::path game = root / "game";
  fs::path marker = tmp.path() / "marker";

  fs::path put_exe(const fs::path& at) {
    test::write_marker_program(at, marker, "launcher");
    return at;
  }
  // A relocation in a child process that is killed right after "accounts.json" reached the new
  // place; answers whether it got that far.
  bool relocation_killed_after_accounts(const fs::path& exe, const fs::path& data_root) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      (void)relocate_launcher(exe, game, data_root, [](const fs::path& copied) {
        if (copied.filename() == "accounts.json") ::_exit(9);
      });
      ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 9;
  }
  // Lets the started script go on and waits for the launcher it starts.
  std::optional<test::MarkerProgram> finish(std::optional<ScriptWait> wait) {
    EXPECT_TRUE(wait.has_value());
    wait.reset();
    return test::wait_marker(marker);
  }
};

TEST_F(Relocate, AlreadyInPlaceDoesNothing) {
  fs::create_directories(game / "element");
  for (const fs::path& exe : {game / "launcher" / "velmor", game / "velmor"}) {
    put_exe(exe);
    const auto before = tree(root);
    auto r = relocate_launcher(exe, game, game / "launcher");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->has_value()) << exe;
    EXPECT_EQ(tree(root), before) << exe;
  }
}

TEST_F(Relocate, CopiesDataAndCacheThenTheScriptMovesTheLauncherWhichRemovesTheOldData) {
  const fs::path exe = put_exe(root / "Загрузки" / "velmor launcher");
  const fs::path data_root = exe.parent_path();
  fill_data(data_root / "data");
  write_file(data_root / "cache" / "filecache.json", "{}");
  write_file(data_root / "release" / "manifest.json", "m");
  const auto data = tree(data_root / "data");
  const fs::path new_dir = game / "launcher", new_exe = new_dir / "velmor launcher";

  auto r = relocate_launcher(exe, game, data_root);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tree(new_dir / "data"), data);
  EXPECT_EQ(read_file(new_dir / "cache" / "filecache.json"), "{}");
  // The old place keeps everything until the new launcher has started.
  EXPECT_EQ(tree(data_root / "data"), data);
  EXPECT_TRUE(fs::exists(new_dir / kRelocationRecordName));
  EXPECT_TRUE(fs::exists(new_dir / kRelocateScriptName));

  auto started = finish(std::move(*r));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->started_as, new_exe.string());
  EXPECT_EQ(started->cwd, fs::canonical(new_dir).string());
  EXPECT_FALSE(fs::exists(exe));

  // The start-up of the moved launcher.
  tidy_after_scripts(new_exe, game, new_dir);
  EXPECT_FALSE(fs::exists(data_root / "data"));
  EXPECT_FALSE(fs::exists(data_root / "cache"));
  EXPECT_EQ(read_file(data_root / "release" / "manifest.json"), "m");
  EXPECT_FALSE(fs::exists(new_dir / kRelocationRecordName));
  EXPECT_EQ(tree(new_dir / "data"), data);
}

// A file of the old place that was written after its copy is not the moved launcher's data, but
// neither is it deleted unseen: the tidying removes only what holds the moved copy's bytes.
TEST_F(Relocate, TheTidyingKeepsAnOldFileThatDiffersFromItsMovedCopy) {
  const fs::path exe = put_exe(root / "dl" / "velmor");
  const fs::path data_root = exe.parent_path(), new_dir = game / "launcher";
  fill_data(data_root / "data");
  write_file(data_root / "cache" / "filecache.json", "{}");
  auto r = relocate_launcher(exe, game, data_root);
  ASSERT_TRUE(r) << r.error().message;
  write_file(data_root / "data" / "accounts.json", "{\"accounts\":[1,2]}");
  write_file(data_root / "cache" / "update" / "launcher-new.exe", "late");
  ASSERT_TRUE(finish(std::move(*r)));

  tidy_after_scripts(new_dir / "velmor", game, new_dir);
  EXPECT_EQ(tree(data_root / "data"), (std::map<std::string, std::string>{
                                          {"accounts.json", "{\"accounts\":[1,2]} mode 384"}}));
  EXPECT_EQ(tree(data_root / "cache"),
            (std::map<std::string, std::string>{{"update", "/"}, {"update/launcher-new.exe", "late mode 420"}}));
  EXPECT_EQ(read_file(new_dir / "data" / "accounts.json"), "{\"accounts\":[1]}");
  EXPECT_FALSE(fs::exists(new_dir / kRelocationRecordName));
}

// What another user could have written, or what names a folder this launcher never moved from, is
// set aside with a line and leads no removal: a crafted record in the moved launcher's data root
// and a crafted move lock in the old launcher's, each naming a folder of the player whose files are
// the same as the launcher's.
TEST_F(Relocate, ACraftedRecordOrLockDeletesNothingOutsideTheMovedFolders) {
  const fs::path new_dir = game / "launcher", new_exe = put_exe(new_dir / "velmor");
  const fs::path player = root / "player";
  fill_data(new_dir / "data");
  fill_data(player / "data");
  fill_data(player / "launcher" / "data");
  const auto players = tree(player);
  auto record_of = [](const fs::path& from, const fs::path& exe) {
    return from.native() + '\0' + exe.native() + '\0' + "data" + '\0';
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> craft;  // writes the file
  };
  auto by_other = [](const std::string& text) {
    return [text](const fs::path& f) {
      write_file(f, text);
      ASSERT_EQ(::chown(f.c_str(), 4242, 4242), 0);
    };
  };
  auto writable = [](const std::string& text) {
    return [text](const fs::path& f) {
      write_file(f, text);
      fs::permissions(f, fs::perms(0666));
    };
  };
  auto linked = [this](const std::string& text) {
    return [this, text](const fs::path& f) {
      write_file(root / "elsewhere" / f.filename(), text);
      fs::create_symlink(root / "elsewhere" / f.filename(), f);
    };
  };
  const std::string moved_from_player = record_of(player, player / "velmor");
  const std::vector<Case> records = {
      {"by another user", by_other(moved_from_player)},
      {"writable by others", writable(moved_from_player)},
      {"through a link", linked(moved_from_player)},
      {"naming a folder that is no launcher's data root", [&](const fs::path& f) {
         write_file(f, record_of(player, root / "dl" / "velmor"));
       }},
      {"naming another program", [&](const fs::path& f) { write_file(f, record_of(player, player / "other")); }},
  };
  for (const Case& c : records) {
    SCOPED_TRACE("record " + c.name);
    const fs::path file = new_dir / kRelocationRecordName;
    c.craft(file);
    testing::internal::CaptureStderr();
    tidy_after_scripts(new_exe, game, new_dir);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tree(player), players);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(new_dir / "relocation.pending.untrusted"))) << said;
    EXPECT_NE(said.find("relocation: " + file.string()), std::string::npos) << said;
    fs::remove(new_dir / "relocation.pending.untrusted");
  }

  // The old launcher's start, with a lock that names the player's folder as the move's target.
  const fs::path exe = put_exe(root / "dl" / "velmor"), data_root = exe.parent_path();
  fill_data(data_root / "data");
  const std::string target = (player / "launcher" / "velmor").native();
  const std::vector<Case> locks = {
      {"by another user", by_other(target)},
      {"writable by others", writable(target)},
      {"naming no launcher folder", [&](const fs::path& f) { write_file(f, (player / "velmor").native()); }},
  };
  for (const Case& c : locks) {
    SCOPED_TRACE("lock " + c.name);
    const fs::path file = data_root / kRelocationLockName;
    c.craft(file);
    testing::internal::CaptureStderr();
    tidy_after_scripts(exe, game, data_root);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tree(player), players);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(data_root / "relocation.lock.untrusted")) << said;
    fs::remove(data_root / "relocation.lock.untrusted");
  }
  // The start that meets such a lock goes on here, running nothing that the lock names.
  by_other(target)(data_root / kRelocationLockName);
  EXPECT_TRUE(wait_for_move(data_root, exe, 0ms));
  EXPECT_TRUE(fs::exists(data_root / "relocation.lock.untrusted"));
}

// The script killed after the executable stood complete in its new place, before it removed the
// old one: the next start of either launcher finishes the move, and the old data goes.
TEST_F(Relocate, AMoveCutShortAfterTheNewExecutableStoodIsFinishedByEitherLauncher) {
  for (const bool old_one_starts : {true, false}) {
    SCOPED_TRACE(old_one_starts ? "the old launcher starts" : "the moved launcher starts");
    const fs::path exe = put_exe(root / "dl" / "velmor"), data_root = exe.parent_path();
    const fs::path new_dir = game / "launcher", new_exe = new_dir / "velmor";
    fill_data(data_root / "data");
    const auto data = tree(data_root / "data");
    auto r = relocate_launcher(exe, game, data_root);
    ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().message);
    // The script waits for this process while the test holds its wait handle; it may not show
    // its own command line yet right after it was started.
    std::vector<pid_t> script;
    ASSERT_TRUE(test::eventually([&] {
      script = test::processes([&](const test::ProcessEntry& p) {
        for (const std::string& a : p.args())
          if (a == (new_dir / kRelocateScriptName).native()) return true;
        return false;
      });
      return script.size() == 1;
    }));
    ASSERT_EQ(::kill(script[0], SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return test::process_gone(script[0]); }));
    r->reset();
    ASSERT_TRUE(platform::same_bytes(exe, new_exe));  // the move put it in place before the script

    if (old_one_starts) {
      fs::remove(marker);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        (void)wait_for_move(data_root, exe, 0ms);
        ::_exit(3);  // only when it did not hand over
      }
      auto started = test::wait_marker(marker);
      ASSERT_TRUE(started);
      EXPECT_EQ(started->started_as, new_exe.string());
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_FALSE(fs::exists(exe));
    }
    tidy_after_scripts(new_exe, game, new_dir);
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_FALSE(fs::exists(data_root / "data"));
    EXPECT_FALSE(fs::exists(data_root / kRelocationLockName));
    EXPECT_FALSE(fs::exists(new_dir / kRelocationRecordName));
    EXPECT_EQ(tree(new_dir / "data"), data);
    fs::remove_all(root);
  }
}

// The executable in the new place changed before the script ran: the script starts the old
// launcher again, whose start removes the move's copy of the data and its locks; the changed file,
// which is not the move's, stays.
TEST_F(Relocate, ACopyChangedBeforeTheScriptRanLeavesTheOldLauncherWithNothingOfTheMove) {
  const fs::path exe = put_exe(root / "dl" / "velmor"), data_root = exe.parent_path();
  const fs::path new_dir = game / "launcher", new_exe = new_dir / "velmor";
  fill_data(data_root / "data");
  write_file(data_root / "cache" / "filecache.json", "{}");
  const auto before = tree(data_root);
  auto r = relocate_launcher(exe, game, data_root);
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().message);
  write_file(new_exe, "another program");
  auto started = finish(std::move(*r));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->started_as, exe.string());

  ASSERT_TRUE(wait_for_move(data_root, exe, 0ms));
  tidy_after_scripts(exe, game, data_root);
  EXPECT_EQ(tree(data_root), before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(new_dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"velmor"});
  EXPECT_EQ(read_file(new_exe), "another program");
}

// A second copy of the launcher moved onto a folder that already holds a launcher's data: the
// accounts of both are listed afterwards (a login in both once, with the entry used last and its
// device token), the settings there stay, nothing is set aside, and the old data goes.
TEST_F(Relocate, AMoveOntoALaunchersDataKeepsTheAccountsOfBothAndTheSettingsThere) {
  auto account = [](std::string id, std::string login, std::uint64_t used, std::string device) {
    accounts::Account a;
    a.id = std::move(id);
    a.login = std::move(login);
    a.last_used = used;
    a.device = std::move(device);
    return a;
  };
  const fs::path new_dir = game / "launcher";
  accounts::Book beside{"install-beside", {"a1"}, {account("a1", "alice", 100, "sealed-alice-old"),
                                                   account("a2", "bob", 50, "sealed-bob")}};
  write_file(new_dir / "data" / "accounts.json", accounts::render_book(beside));
  write_file(new_dir / "data" / "config.json", "{\"ui\":{\"lang\":\"en\"}}");
  write_file(new_dir / "cache" / "filecache.json", "{\"beside\":1}");
  const fs::path exe = put_exe(root / "dl" / "velmor"), data_root = exe.parent_path();
  accounts::Book moving{"install-dl", {"b1", "b3"}, {account("b1", "alice", 200, "sealed-alice-new"),
                                                     account("b2", "bob", 10, ""),
                                                     account("b3", "carol", 5, "sealed-carol")}};
  write_file(data_root / "data" / "accounts.json", accounts::render_book(moving));
  write_file(data_root / "data" / "config.json", "{\"ui\":{\"lang\":\"ru\"}}");
  write_file(data_root / "data" / "notes.txt", "only in the moving one");
  write_file(data_root / "cache" / "filecache.json", "{\"dl\":1}");

  auto r = relocate_launcher(exe, game, data_root);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(finish(std::move(*r)));
  tidy_after_scripts(new_dir / "velmor", game, new_dir);

  auto book = accounts::parse_book(read_file(new_dir / "data" / "accounts.json"));
  ASSERT_TRUE(book) << book.error().message;
  EXPECT_EQ(book->install_id, "install-beside");
  std::vector<std::string> listed;
  for (const accounts::Account& a : book->accounts)
    listed.push_back(a.id + " " + a.login + " " + std::to_string(a.last_used) + " " + a.device);
  EXPECT_EQ(listed, (std::vector<std::string>{"a1 alice 200 sealed-alice-new", "a2 bob 50 sealed-bob",
                                              "b3 carol 5 sealed-carol"}));
  EXPECT_EQ(book->selected, (std::vector<std::string>{"a1", "b3"}));
  EXPECT_EQ(read_file(new_dir / "data" / "config.json"), "{\"ui\":{\"lang\":\"en\"}}");
  EXPECT_EQ(read_file(new_dir / "cache" / "filecache.json"), "{\"beside\":1}");
  EXPECT_EQ(read_file(new_dir / "data" / "notes.txt"), "only in the moving one");
  for (const auto& e : fs::recursive_directory_iterator(new_dir))
    EXPECT_EQ(e.path().string().find(".replaced"), std::string::npos) << e.path();
  EXPECT_FALSE(fs::exists(data_root / "data"));
  EXPECT_FALSE(fs::exists(data_root / "cache"));
}

// Three copies of the launcher, each from a downloads folder of its own, moved one after the other
// beside the game: each moved launcher's start knows its own move's lock and record, says nothing,
// sets nothing aside, and leaves no old data folder (the downloads folders themselves stay).
TEST_F(Relocate, EachMoveIsTidiedAwayWithItsOldDataFolderAndNothingSaid) {
  const fs::path new_dir = game / "launcher", new_exe = new_dir / "velmor";
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const fs::path exe = put_exe(root / ("dl" + std::to_string(i)) / "velmor");
    const fs::path data_root = exe.parent_path() / "launcher";
    fill_data(data_root / "data");
    write_file(data_root / "cache" / "filecache.json", "{}");
    write_file(data_root / platform::kDataLockName, "/run/velmor-launcher.sock");  // its launcher's, which ended
    fs::permissions(data_root / platform::kDataLockName, fs::perms(0600));
    fs::remove(marker);
    auto r = relocate_launcher(exe, game, data_root);
    ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().message);
    ASSERT_TRUE(finish(std::move(*r)));

    testing::internal::CaptureStderr();
    EXPECT_TRUE(wait_for_move(new_dir, new_exe, 0ms));
    tidy_after_scripts(new_exe, game, new_dir);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(data_root));
    EXPECT_TRUE(fs::is_directory(exe.parent_path()));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(new_dir)) left.push_back(e.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"cache", "data", "launcher.lock", "velmor"}));
  }
}

// A copy killed after it wrote the merged account file beside the game, before its record: the
// next start of either launcher puts the account file there back as it was, so that the accounts
// of both are each in their own place, and the moving one's stay untouched.
TEST_F(Relocate, AMergeCutShortBeforeItsRecordIsUndoneByEitherNextStart) {
  const fs::path new_dir = game / "launcher", new_exe = new_dir / "velmor";
  for (const bool moving_one_starts : {true, false}) {
    SCOPED_TRACE(moving_one_starts ? "the moving launcher starts" : "the launcher beside the game starts");
    fs::remove_all(root);
    accounts::Account alice, bob;
    alice.id = "a1", alice.login = "alice";
    bob.id = "b1", bob.login = "bob";
    const std::string beside = accounts::render_book({"install-beside", {}, {alice}});
    const std::string moving = accounts::render_book({"install-dl", {}, {bob}});
    write_file(accounts_path(new_dir), beside);
    put_exe(new_exe);
    const fs::path exe = put_exe(root / "dl" / "velmor"), data_root = exe.parent_path() / "launcher";
    write_file(accounts_path(data_root), moving);
    fs::permissions(accounts_path(new_dir), fs::perms(0600));
    fs::permissions(accounts_path(data_root), fs::perms(0600));

    const fs::path fifo = tmp.path() / "hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("VELMOR_TEST_HOLD_AT", "move.merged", 1);
      ::setenv("VELMOR_TEST_HOLD_FIFO", fifo.c_str(), 1);
      (void)relocate_launcher(exe, game, data_root);
      ::_exit(0);
    }
    posix::Fd writer;
    ASSERT_TRUE(test::eventually([&] {
      writer = posix::Fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return static_cast<bool>(writer);
    }, 60s));
    auto merged = accounts::parse_book(read_file(accounts_path(new_dir)));
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(merged->accounts.size(), 2u);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    writer.reset();
    fs::remove(fifo);

    testing::internal::CaptureStderr();
    if (moving_one_starts) {
      tidy_after_scripts(exe, game, data_root);
    } else {
      tidy_after_scripts(new_exe, game, new_dir);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(accounts_path(new_dir)), beside);
    EXPECT_EQ(read_file(accounts_path(data_root)), moving);
    EXPECT_NE(said.find("did not finish"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(new_dir / "relocation.merge"));
  }
}

// A kill in the middle of the copy, right after "accounts.json" reached the new place: the old
// place still holds everything, and a second relocation finishes the move with the same data.
TEST_F(Relocate, AKillDuringTheCopyLeavesTheOldPlaceWholeAndASecondRelocationFinishes) {
  const fs::path exe = put_exe(root / "dl" / "velmor");
  const fs::path data_root = exe.parent_path(), new_dir = game / "launcher";
  fill_data(data_root / "data");
  write_file(data_root / "cache" / "filecache.json", "{}");
  const auto before = tree(data_root);

  ASSERT_TRUE(relocation_killed_after_accounts(exe, data_root)) << "the copy never reached accounts.json";
  EXPECT_TRUE(fs::exists(new_dir / "data" / "accounts.json"));
  // Besides the data, untouched, the move's lock, free now, names where the copy went.
  auto after_kill = tree(data_root);
  EXPECT_EQ(after_kill[std::string(kRelocationLockName)], (new_dir / "velmor").string() + " mode 384");
  after_kill.erase(std::string(kRelocationLockName));
  EXPECT_EQ(after_kill, before);
  EXPECT_FALSE(fs::exists(new_dir / kRelocationRecordName));
  EXPECT_FALSE(fs::exists(new_dir / kRelocateScriptName));

  // The old launcher's next start, then its second relocation. The folder the move made goes with
  // the rest, its data folder's lock too.
  tidy_after_scripts(exe, game, data_root);
  EXPECT_EQ(tree(data_root), before);
  EXPECT_FALSE(fs::exists(new_dir));
  auto r = relocate_launcher(exe, game, data_root);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(finish(std::move(*r)));
  tidy_after_scripts(new_dir / "velmor", game, new_dir);
  auto moved = tree(new_dir);
  // The new folder's data lock, which the move held, stays: a lock file is never deleted.
  for (const char* gone : {"velmor", "release", "launcher.lock"}) moved.erase(gone);
  auto expected = before;
  expected.erase("velmor");
  EXPECT_EQ(moved, expected);  // nothing set aside: the first copy held the same bytes
  EXPECT_FALSE(fs::exists(data_root / "data"));
}

// A destination that a start would not take as its data folder is refused with the reason before
// anything is copied, and nothing of the move stays: no lock, no record, no copy.
TEST_F(Relocate, ADestinationAStartWouldRefuseIsRefusedBeforeAnyCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    fs::perms mode;
    std::string why;
  } cases[] = {
      {"writable by others", ::geteuid(), ::getegid(), fs::perms(0777), "writable by others"},
      {"writable by another group", ::geteuid(), 65534, fs::perms(0775), "writable by group 65534"},
      {"owned by another user", 65534, 65534, fs::perms(0755), "owned by user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path exe = put_exe(root / "dl" / "velmor"), data_root = exe.parent_path(), new_dir = game / "launcher";
    fill_data(data_root / "data");
    write_file(data_root / "cache" / "filecache.json", "{}");
    fs::create_directories(new_dir);
    ASSERT_EQ(::chown(new_dir.c_str(), c.owner, c.group), 0);
    fs::permissions(new_dir, c.mode);
    const auto before = tree(data_root);

    auto r = relocate_launcher(exe, game, data_root);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_to_string(r.error()), keyed(err::relocate_refused, new_dir.string(), c.why));
    EXPECT_EQ(tree(data_root), before);
    EXPECT_TRUE(fs::is_empty(new_dir));  // nothing copied, locked or recorded there
    fs::remove_all(root);
  }
}

// Run as another user (uid 65534, whom the permission checks apply to): a destination of its own
// that it cannot write is refused before anything is copied, saying so.
TEST_F(Relocate, ADestinationTheUserCannotWriteIsRefusedBeforeAnyCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to uid 65534 needs root";
  const fs::path exe = put_exe(root / "dl" / "velmor"), data_root = exe.parent_path(), new_dir = game / "launcher";
  fill_data(data_root / "data");
  fs::create_directories(new_dir);
  ASSERT_EQ(::lchown(tmp.path().c_str(), 65534, 65534), 0);
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  fs::permissions(new_dir, fs::perms(0555));
  const auto before = tree(data_root);

  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    auto r = relocate_launcher(exe, game, data_root);
    const std::string said = r ? std::string("moved") : error_to_string(r.error());
    (void)posix::write_all(answer[1], said);
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, keyed(err::relocate_refused, new_dir.string(), "not writable"));
  EXPECT_EQ(tree(data_root), before);
  EXPECT_TRUE(fs::is_empty(new_dir));
}

// The launcher runs from its private data folder (its own place was refused): the move takes the
// accounts it lists from there, and the moved launcher's start tidies that folder away.
TEST_F(Relocate, AMoveFromThePrivateFolderTakesItsAccounts) {
  test::ScopedEnv data_home("XDG_DATA_HOME", (tmp.path() / "share").c_str());
  const fs::path exe = put_exe(root / "dl" / "velmor"), new_dir = game / "launcher";
  const fs::path private_root = tmp.path() / "share" / std::string(kDataRootName);
  accounts::Book book;
  book.install_id = "install-private";
  book.accounts = {{.id = "p1", .login = "alice"}};
  write_file(private_root / "data" / "accounts.json", accounts::render_book(book));
  write_file(private_root / "data" / "config.json", "{}");

  auto r = relocate_launcher(exe, game, private_root);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(finish(std::move(*r)));
  tidy_after_scripts(new_dir / "velmor", game, new_dir);
  auto moved = accounts::parse_book(read_file(accounts_path(new_dir)));
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_EQ(moved->accounts.size(), 1u);
  EXPECT_EQ(moved->accounts[0].login, "alice");
  EXPECT_FALSE(fs::exists(private_root / "data"));
}

#if VELMOR_TEST_SEAMS
// A refusal of the system at each file step of the move, as a user the permission checks apply to
// meets them: the move fails with err.relocate naming the call and the path, and nothing of it
// stays (the old place as it was, no new folder, lock or record).
TEST_F(Relocate, ARefusalAtEachFileStepFailsTheMoveNamingItAndLeavesNothing) {
  const fs::path exe = root / "dl" / "velmor", data_root = exe.parent_path(), new_dir = game / "launcher";
  struct Case {
    const char* call;
    std::string path_end;
    int error;
    fs::path named;  // the path the answer names
  } cases[] = {
      {"mkdir", "game/launcher", EACCES, new_dir},
      {"stat", "dl/data", EIO, data_root / "data"},
      {"open", "launcher/launcher.lock", EROFS, new_dir / "launcher.lock"},
      {"pwrite", "dl/relocation.lock", ENOSPC, data_root / "relocation.lock"},
      {"open", "launcher/relocation.lock", EACCES, new_dir / "relocation.lock"},
      {"mkdir", "launcher/data", ENOSPC, new_dir / "data"},
      {"open", "dl/data/accounts.json", EIO, data_root / "data" / "accounts.json"},
      {"open", "dl/velmor", EIO, exe},  // the executable, once the data and its record stand
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.path_end);
    put_exe(exe);
    fill_data(data_root / "data");
    write_file(data_root / "cache" / "filecache.json", "{}");
    const auto before = tree(data_root);
    Result<std::optional<ScriptWait>> r;
    {
      file_seam::Refusal refusal(c.call, c.path_end, c.error);
      r = relocate_launcher(exe, game, data_root);
      EXPECT_GE(refusal.refused(), 1);
    }
    ASSERT_FALSE(r);
    const std::string answer = error_to_string(r.error());
    EXPECT_TRUE(is(answer, err::relocate)) << answer;
    EXPECT_TRUE(answer.ends_with(std::string(c.call) + "(" + c.named.string() + "): " + posix::error_text(c.error)))
        << answer;
    EXPECT_EQ(tree(data_root), before);
    EXPECT_FALSE(fs::exists(new_dir));
    fs::remove_all(root);
  }
}

// The undo itself refused: it goes on past the refusal and says it, naming the call and the path.
TEST_F(Relocate, AnUndoThatIsRefusedSaysWhatStaysWithItsCallAndPath) {
  const fs::path exe = put_exe(root / "dl" / "velmor"), data_root = exe.parent_path(), new_dir = game / "launcher";
  fill_data(data_root / "data");
  file_seam::Refusal executable("open", "dl/velmor", EIO);
  file_seam::Refusal undo("unlink", "launcher/data/config.json", EACCES);
  testing::internal::CaptureStderr();
  auto r = relocate_launcher(exe, game, data_root);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_NE(said.find("relocation: undoing the move: unlink(" + (new_dir / "data" / "config.json").string() +
                      "): " + posix::error_text(EACCES)),
            std::string::npos)
      << said;
  EXPECT_TRUE(fs::exists(new_dir / "data" / "config.json"));  // what the refusal kept, and only that
  EXPECT_FALSE(fs::exists(new_dir / "data" / "accounts.json"));
  EXPECT_FALSE(fs::exists(new_dir / kRelocationLockName));
  EXPECT_FALSE(fs::exists(data_root / kRelocationLockName));
}
#endif

// The move answers only once its executable stands in the new place. Where there is no room for
// it (a real small file system), or for the move's locks, the move fails with the system's cause
// and leaves nothing: the folder it made goes with its locks, and the old place is as it was.
class RelocateOnAFullDisk : public Relocate {
 protected:
  std::optional<test::SmallDisk> disk;
  void SetUp() override {
    if (!test::own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own (needs root): " << std::strerror(errno);
    fs::create_directories(game);
    disk.emplace(game);
    ASSERT_TRUE(disk->mounted()) << std::strerror(errno);
  }
};

TEST_F(RelocateOnAFullDisk, NoRoomForTheExecutableOrTheDataFailsWithItsCauseAndLeavesNothing) {
  for (const bool room_for_data : {true, false}) {
    SCOPED_TRACE(room_for_data ? "no room for the executable" : "the disk fills during the copy");
    // A stand-in launcher four times the size of the file system, the data a few bytes.
    const fs::path exe = root / "dl" / "velmor", data_root = exe.parent_path();
    write_file(exe, test::marker_program_text(marker, "launcher") + "# " + std::string(1 << 20, 'x') + "\n");
    fill_data(data_root / "data");
    write_file(data_root / "cache" / "filecache.json", "{}");
    const auto before = tree(data_root);

    auto r = relocate_launcher(exe, game, data_root, [&](const fs::path&) {
      if (!room_for_data && !fs::exists(game / "filler")) {
        EXPECT_TRUE(test::fill(game));
      }
    });
    ASSERT_FALSE(r);
    const std::string answer = error_to_string(r.error());
    EXPECT_TRUE(is(answer, err::relocate)) << answer;
    EXPECT_NE(answer.find("(" + (game / "launcher").string()), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(": " + posix::error_text(ENOSPC))) << answer;
    EXPECT_EQ(tree(data_root), before);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(game)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, room_for_data ? std::vector<std::string>{} : std::vector<std::string>{"filler"});
    fs::remove_all(root / "dl");
    fs::remove(game / "filler");
  }
}

// No room for a lock's text: the lock file it made goes again, so no empty lock stays to be read
// by a later start.
TEST_F(RelocateOnAFullDisk, ALockThatCannotBeWrittenLeavesNoFile) {
  EXPECT_TRUE(test::fill(game));
  auto lock = platform::FileLock::take(game / kRelocationLockName, (game / "launcher" / "velmor").native());
  ASSERT_FALSE(lock);
  EXPECT_EQ(error_chain(lock.error()), "pwrite(" + (game / kRelocationLockName).string() + "): " + posix::error_text(ENOSPC));
  EXPECT_FALSE(fs::exists(game / kRelocationLockName));
}

// A link in the target that leads back into the data root, below a data folder or as a data
// folder itself (into the other one), is refused before anything moves.
TEST_F(Relocate, ATargetLinkedBackIntoTheDataIsRefusedBeforeAnythingMoves) {
  const fs::path exe = put_exe(root / "dl" / "velmor");
  const fs::path data_root = exe.parent_path(), new_dir = game / "launcher";
  struct Case {
    const char* link;
    const char* to;
  } cases[] = {{"data/notes", "data/notes"}, {"cache", "data"}, {"data", "cache"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all(root);
    put_exe(exe);
    fill_data(data_root / "data");
    write_file(data_root / "data" / "notes" / "a.txt", "a");
    write_file(data_root / "cache" / "accounts.json", "{}");
    fs::create_directories((new_dir / c.link).parent_path());
    fs::create_symlink(data_root / c.to, new_dir / c.link);
    const auto before = tree(data_root), target_before = tree(new_dir);

    auto r = relocate_launcher(exe, game, data_root);
    ASSERT_FALSE(r);
    // The page's answer carries the cause: the call and its path.
    const std::string answer = error_to_string(r.error());
    EXPECT_TRUE(answer.starts_with("err.relocate|move(" + (new_dir / c.link).string() + " into ")) << answer;
    EXPECT_TRUE(answer.ends_with("): Invalid argument")) << answer;
    EXPECT_EQ(tree(data_root), before);
    EXPECT_EQ(tree(new_dir), target_before);
  }
}

// What killed copies leave: temporary siblings in the new folder, at any depth of its data
// folders. The old launcher's next start removes them, and so does a relocation into that folder;
// names that only look alike stay.
TEST_F(Relocate, TemporaryFilesOfAKilledCopyGoAtTheNextStartAndTheNextRelocation) {
  const fs::path exe = put_exe(root / "dl" / "velmor");
  const fs::path data_root = exe.parent_path(), new_dir = game / "launcher";
  fill_data(data_root / "data");
  const char* temps[] = {"data/config.json.tmp.0123456789ab", "data/lastrun.txt.tmp.a1b2c3d4e5f6",
                         "cache/update/launcher-new.exe.tmp.ffffffffffff", "relocate.sh.tmp.000000000000"};
  const std::map<std::string, std::string> kept = {{"data", "/"},
                                                   {"data/notes.tmp.txt", "n mode 420"},
                                                   {"cache", "/"},
                                                   {"cache/update", "/"}};
  for (bool by_relocation : {false, true}) {
    SCOPED_TRACE(by_relocation ? "relocation" : "start");
    fs::remove_all(new_dir);
    for (const char* t : temps) write_file(new_dir / t, "cut short");
    write_file(new_dir / "data" / "notes.tmp.txt", "n");
    write_file(data_root / kRelocationLockName, (new_dir / "velmor").native());  // as a killed move left it
    if (by_relocation) {
      auto r = relocate_launcher(exe, game, data_root);
      ASSERT_TRUE(r) << r.error().message;
      for (const char* t : temps) EXPECT_FALSE(fs::exists(new_dir / t)) << t;
      EXPECT_EQ(read_file(new_dir / "data" / "notes.tmp.txt"), "n");
      ASSERT_TRUE(finish(std::move(*r)));
    } else {
      tidy_after_scripts(exe, game, data_root);
      EXPECT_EQ(tree(new_dir), kept);
    }
  }
}

// A move killed in the middle of its copy, then a relocation to another game folder: the first
// target loses the copy (what the player kept only there stays), the second gets the data.
TEST_F(Relocate, ASecondRelocationElsewhereRemovesTheCopyAKilledMoveLeft) {
  const fs::path exe = put_exe(root / "dl" / "velmor");
  const fs::path data_root = exe.parent_path(), first = game / "launcher", second = root / "game2" / "launcher";
  fill_data(data_root / "data");
  write_file(data_root / "cache" / "filecache.json", "{}");
  write_file(first / "data" / "mine.txt", "the player's own");

  ASSERT_TRUE(relocation_killed_after_accounts(exe, data_root)) << "the copy never reached accounts.json";
  ASSERT_TRUE(fs::exists(first / "data" / "accounts.json"));

  auto r = relocate_launcher(exe, root / "game2", data_root);
  ASSERT_TRUE(r) << r.error().message;
  auto first_left = tree(first);
  first_left.erase("launcher.lock");  // the data lock the killed move held there: never deleted
  EXPECT_EQ(first_left, (std::map<std::string, std::string>{{"data", "/"},
                                                           {"data/mine.txt", "the player's own mode 420"}}));
  auto copied = tree(second / "data");
  EXPECT_EQ(copied, tree(data_root / "data"));
  ASSERT_TRUE(finish(std::move(*r)));
  tidy_after_scripts(second / "velmor", root / "game2", second);
  EXPECT_EQ(tree(second / "data"), copied);
  EXPECT_FALSE(fs::exists(data_root / "data"));
  EXPECT_FALSE(fs::exists(data_root / kRelocationLockName));
  EXPECT_FALSE(fs::exists(second / kRelocationLockName));
}

TEST_F(Relocate, AMissingCacheIsSkippedAndADataRootInPlaceStaysPut) {
  const fs::path exe = put_exe(root / "dl" / "velmor");
  write_file(exe.parent_path() / "data" / "config.json", "{}");
  auto moved = relocate_launcher(exe, game, exe.parent_path());
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(read_file(game / "launcher" / "data" / "config.json"), "{}");
  EXPECT_FALSE(fs::exists(game / "launcher" / "cache"));
  ASSERT_TRUE(finish(std::move(*moved)));
  tidy_after_scripts(game / "launcher" / "velmor", game, game / "launcher");
  EXPECT_FALSE(fs::exists(exe.parent_path() / "data"));

  // Data kept in the new place already (a roaming data root that is that folder): nothing moves,
  // the script still runs.
  fs::remove(marker);
  const fs::path exe2 = put_exe(root / "dl2" / "velmor");
  write_file(exe2.parent_path() / "data" / "config.json", "stays");
  auto in_place = relocate_launcher(exe2, game, game / "launcher");
  ASSERT_TRUE(in_place) << in_place.error().message;
  EXPECT_EQ(read_file(exe2.parent_path() / "data" / "config.json"), "stays");
  EXPECT_EQ(read_file(game / "launcher" / "data" / "config.json"), "{}");
  auto started = finish(std::move(*in_place));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->started_as, (game / "launcher" / "velmor").string());
}

TEST_F(Relocate, ADataFolderThatCannotBeMovedCompletelyGoesBack) {
  const fs::path exe = put_exe(root / "dl" / "velmor");
  const fs::path data_root = exe.parent_path();
  fill_data(data_root / "data");
  write_file(data_root / "cache" / "filecache.json", "{}");
  // The cache cannot be moved completely: a folder sits where its file has to go. "data" has been
  // moved by then and must come back too.
  write_file(game / "launcher" / "cache" / "filecache.json" / "x", "x");
  const auto before = tree(data_root);

  auto r = relocate_launcher(exe, game, data_root);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), err::relocate)) << r.error().message;
  EXPECT_TRUE(error_to_string(r.error()).ends_with(": Is a directory")) << r.error().message;
  EXPECT_EQ(tree(data_root), before);
  EXPECT_FALSE(fs::exists(game / "launcher" / "data"));
  EXPECT_FALSE(fs::exists(game / "launcher" / kRelocateScriptName));
  EXPECT_FALSE(fs::exists(game / "launcher" / kRelocationRecordName));
  EXPECT_TRUE(fs::exists(exe));
}


TEST(RestartScripts, WhatAKilledMoveOrUpdateLeavesBesideTheExecutableTheNextStartDeletes) {
  test::TempDir tmp;
  const fs::path game = tmp.path() / kOddName / "game";
  const fs::path data_root = tmp.path() / kOddName / "dl";
  const fs::path old_exe = data_root / "velmor";
  const fs::path new_dir = game / "launcher";
  fs::create_directories(new_dir);
  write_file(old_exe, "old launcher");
  write_file(new_dir / kRelocationRecordName, data_root.native() + '\0' + old_exe.native() + '\0' + "data" + '\0');
  // A move killed while it copied the executable: its temporary sibling, beside the script.
  auto part = fileio::temp_sibling(new_dir / "velmor");
  ASSERT_TRUE(part);
  write_file(*part, "partial bytes");
  write_file(new_dir / kRelocateScriptName, "# left");
  // The old launcher starts again: the part file, the script and the record of the move that
  // never finished go; a file that only looks alike stays.
  write_file(new_dir / "velmor.part.x1", "not ours");
  tidy_after_scripts(old_exe, game, data_root);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(new_dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"velmor.part.x1"});

  // A launcher killed once it had staged its update beside the executable, before its script
  // started: the staged copy goes at the next start, the executable stays.
  const fs::path exe = new_dir / "velmor";
  write_file(exe, "old launcher");
  const fs::path update = new_dir / "cache" / "update" / "launcher-new.exe";
  write_file(update, "new launcher");
  auto download = fileio::open_read_no_follow(update);
  ASSERT_TRUE(download);
  auto staged = platform::stage_executable(download->get(), update, exe);
  ASSERT_TRUE(staged) << error_chain(staged.error());
  staged->fd.reset();
  tidy_after_scripts(exe, game, new_dir);
  EXPECT_FALSE(fs::exists(staged->path));
  EXPECT_EQ(read_file(exe), "old launcher");
}

// A move whose lock stays held past the bound ends the start with a clear line and writes nothing;
// without a lock, or with a free one, the start goes on.
TEST(WaitForMove, AMoveThatDoesNotEndInTimeEndsTheStartAndAnEndedOneLetsItGoOn) {
  test::TempDir tmp;
  const fs::path data_root = tmp.path() / "launcher", exe = tmp.path() / "velmor";
  test::write_file(exe, "launcher");
  fs::create_directories(data_root);
  EXPECT_TRUE(wait_for_move(data_root, exe, 0ms));

  const fs::path lock_file = data_root / kRelocationLockName;
  auto lock = platform::FileLock::take(lock_file, (tmp.path() / "game" / "launcher" / "velmor").native());
  ASSERT_TRUE(lock) << lock.error().message;
  auto held = wait_for_move(data_root, exe, 0ms);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message,
            "relocation: the launcher's move has not ended within 0 s (flock(" + lock_file.native() +
                "): Connection timed out); start the launcher again once it has");
  std::vector<fs::path> there;
  for (const auto& e : fs::directory_iterator(data_root)) there.push_back(e.path());
  EXPECT_EQ(there, std::vector<fs::path>{lock_file});

  *lock = platform::FileLock();
  EXPECT_TRUE(wait_for_move(data_root, exe, 0ms));
}

}  // namespace
}  // namespace velmor::app
