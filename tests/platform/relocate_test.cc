#include "platform/relocate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <map>

#include "core/error_keys.h"
#include "support/fixtures.h"
#include "support/marker_program.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Everything under `root`: folders as "/", links as "-> target", files by content and mode.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "/";
    } else {
      out[rel] = read_file(it->path()) + " mode " + std::to_string(static_cast<int>(test::file_mode(it->path())));
    }
  }
  return out;
}

// A data folder as the launcher keeps it, with the kinds of entry a move meets.
void fill_data(const fs::path& dir) {
  write_file(dir / "config.json", "{\"ui\":{}}");
  write_file(dir / "accounts.json", "{\"accounts\":[1]}");
  fs::permissions(dir / "accounts.json", fs::perms(0600));
  write_file(dir / "sub" / "deeper" / "x.bin", std::string("\0\1\2", 3));
  fs::create_directories(dir / "empty");
  fs::create_symlink("config.json", dir / "link-to-file");
  fs::create_symlink("sub", dir / "link-to-folder");
}

TEST(MoveDir, MovesEverythingAndKeepsADifferentFileAtTheTarget) {
  test::TempDir tmp;
  const fs::path from = tmp.path() / "old" / "data", to = tmp.path() / "new" / "deep" / "data";
  fill_data(from);
  write_file(to / "config.json", "older");                      // kept beside
  write_file(to / "accounts.json", "{\"accounts\":[1]}");       // the same bytes: replaced
  write_file(to / "config.json.replaced", "kept earlier");      // a taken name stays as it is
  auto expected = tree(from);
  expected["config.json.replaced"] = "kept earlier mode 420";
  expected["config.json.replaced.2"] = "older mode 420";

  ASSERT_TRUE(move_dir(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(tree(to), expected);
}

TEST(MoveDir, AMoveThatCannotFinishLeavesTheSourceWholeAndTheTargetAsItWas) {
  test::TempDir tmp;
  const fs::path from = tmp.path() / "old" / "data", to = tmp.path() / "new" / "data";
  fill_data(from);
  write_file(from / "zz-last", "z");
  write_file(to / "config.json", "theirs");
  // A folder where a file of the source has to go: that file cannot be moved.
  write_file(to / "accounts.json" / "in-the-way", "w");
  const auto before = tree(from), target_before = tree(to);

  auto r = move_dir(from, to);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Is a directory");
  EXPECT_EQ(tree(from), before);
  EXPECT_EQ(tree(to), target_before);

  ASSERT_EQ(::mkfifo((from / "pipe").c_str(), 0600), 0);
  fs::remove_all(to);
  auto fifo = move_dir(from, to);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "Operation not supported");
  EXPECT_TRUE(fs::is_fifo(from / "pipe"));
  EXPECT_FALSE(fs::exists(tmp.path() / "new" / "data"));
}

// A target that leads back into the source, directly or through a link at any depth, is refused
// before anything moves: each file would be copied onto itself and then deleted.
TEST(MoveDir, RefusesATargetThatResolvesIntoTheSource) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& from, const fs::path& root)> make_target;
  } cases[] = {
      {"inside, by name", [](const fs::path& from, const fs::path&) { return from / "sub" / "data"; }},
      {"the target a link to the source",
       [](const fs::path& from, const fs::path& root) {
         fs::create_directories(root / "new");
         fs::create_symlink(from, root / "new" / "data");
         return root / "new" / "data";
       }},
      {"a folder of the target a link to the source's folder",
       [](const fs::path& from, const fs::path& root) {
         fs::create_directories(root / "new" / "data");
         fs::create_symlink(from / "sub", root / "new" / "data" / "sub");
         return root / "new" / "data";
       }},
      {"a link two levels down",
       [](const fs::path& from, const fs::path& root) {
         fs::create_directories(root / "new" / "data" / "sub");
         fs::create_symlink(from / "sub" / "deeper", root / "new" / "data" / "sub" / "deeper");
         return root / "new" / "data";
       }},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    const fs::path from = tmp.path() / "old" / "data";
    fill_data(from);
    const fs::path to = c.make_target(from, tmp.path());
    const auto before = tree(from);
    auto r = move_dir(from, to);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "Invalid argument") << c.name;
    EXPECT_EQ(tree(from), before) << c.name;
  }
}

TEST(MoveDir, NeverDeletesASourceFileWhoseTargetIsTheSameFile) {
  test::TempDir tmp;
  const fs::path from = tmp.path() / "old", to = tmp.path() / "new";
  write_file(from / "same", "s");
  write_file(from / "copied", "c");
  write_file(from / "only-here", "o");
  write_file(from / "folder" / "same", "f");
  write_file(to / "copied", "c");
  fs::create_hard_link(from / "same", to / "same");
  fs::create_symlink(from / "folder", to / "folder");  // the folder itself: everything in it is the same

  remove_moved_sources(from, to);
  EXPECT_EQ(tree(from), (std::map<std::string, std::string>{{"same", "s mode 420"},
                                                            {"only-here", "o mode 420"},
                                                            {"folder", "/"},
                                                            {"folder/same", "f mode 420"}}));
}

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
      (void)relocate_launcher(exe, game, data_root, kCopyAttempts, [](const fs::path& copied) {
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

  // The old launcher's next start, then its second relocation.
  tidy_after_scripts(exe, game, data_root);
  EXPECT_EQ(tree(data_root), before);
  auto r = relocate_launcher(exe, game, data_root);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(finish(std::move(*r)));
  tidy_after_scripts(new_dir / "velmor", game, new_dir);
  auto moved = tree(new_dir);
  for (const char* gone : {"velmor", "release"}) moved.erase(gone);
  auto expected = before;
  expected.erase("velmor");
  EXPECT_EQ(moved, expected);  // nothing set aside: the first copy held the same bytes
  EXPECT_FALSE(fs::exists(data_root / "data"));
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
    EXPECT_EQ(r.error().message, "Invalid argument");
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
  EXPECT_EQ(tree(first), (std::map<std::string, std::string>{{"data", "/"},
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
  EXPECT_EQ(r.error().message, "Is a directory");
  EXPECT_EQ(tree(data_root), before);
  EXPECT_FALSE(fs::exists(game / "launcher" / "data"));
  EXPECT_FALSE(fs::exists(game / "launcher" / kRelocateScriptName));
  EXPECT_FALSE(fs::exists(game / "launcher" / kRelocationRecordName));
  EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
}  // namespace velmor::platform
