#include "platform/relocate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/errors.h"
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

TEST(MoveDir, MovesEverythingAndRemovesTheSource) {
  test::TempDir tmp;
  const fs::path from = tmp.path() / "old" / "data", to = tmp.path() / "new" / "deep" / "data";
  fill_data(from);
  write_file(to / "config.json", "older");  // replaced
  const auto before = tree(from);

  ASSERT_TRUE(move_dir(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(tree(to), before);
}

TEST(MoveDir, WhatWasMovedGoesBackWhenTheMoveCannotFinish) {
  test::TempDir tmp;
  const fs::path from = tmp.path() / "old" / "data", to = tmp.path() / "new" / "data";
  fill_data(from);
  write_file(from / "zz-last", "z");
  // A folder where a file of the source has to go: that file cannot be moved.
  write_file(to / "accounts.json" / "in-the-way", "w");
  const auto before = tree(from);

  MoveLog log;
  auto r = move_dir(from, to, &log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Is a directory");
  move_back(log);
  EXPECT_EQ(tree(from), before);
  EXPECT_EQ(tree(to), (std::map<std::string, std::string>{{"accounts.json", "/"},
                                                           {"accounts.json/in-the-way", "w mode 420"}}));
}

TEST(MoveDir, RefusesTargetsInsideTheSourceAndEntriesItCannotCopy) {
  test::TempDir tmp;
  const fs::path from = tmp.path() / "data";
  fill_data(from);
  const auto before = tree(from);
  auto inside = move_dir(from, from / "sub" / "data");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message, "Invalid argument");
  EXPECT_EQ(tree(from), before);

  ASSERT_EQ(::mkfifo((from / "pipe").c_str(), 0600), 0);
  MoveLog log;
  auto fifo = move_dir(from, tmp.path() / "new", &log);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "Operation not supported");
  move_back(log);
  EXPECT_TRUE(fs::is_fifo(from / "pipe"));
  EXPECT_FALSE(fs::exists(tmp.path() / "new"));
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

TEST_F(Relocate, MovesDataAndCacheThenTheScriptMovesTheLauncher) {
  const fs::path exe = put_exe(root / "Загрузки" / "velmor launcher");
  const fs::path data_root = exe.parent_path();
  fill_data(data_root / "data");
  write_file(data_root / "cache" / "filecache.json", "{}");
  write_file(data_root / "release" / "manifest.json", "m");
  const auto data = tree(data_root / "data");
  const fs::path new_dir = game / "launcher";

  auto r = relocate_launcher(exe, game, data_root);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tree(new_dir / "data"), data);
  EXPECT_EQ(read_file(new_dir / "cache" / "filecache.json"), "{}");
  EXPECT_FALSE(fs::exists(data_root / "data"));
  EXPECT_FALSE(fs::exists(data_root / "cache"));
  EXPECT_EQ(read_file(data_root / "release" / "manifest.json"), "m");
  EXPECT_TRUE(fs::exists(new_dir / kRelocateScriptName));

  auto started = finish(std::move(*r));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->started_as, (new_dir / "velmor launcher").string());
  EXPECT_EQ(started->cwd, fs::canonical(new_dir).string());
  EXPECT_FALSE(fs::exists(exe));
}

TEST_F(Relocate, AMissingCacheIsSkippedAndADataRootInPlaceStaysPut) {
  const fs::path exe = put_exe(root / "dl" / "velmor");
  write_file(exe.parent_path() / "data" / "config.json", "{}");
  auto moved = relocate_launcher(exe, game, exe.parent_path());
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(read_file(game / "launcher" / "data" / "config.json"), "{}");
  EXPECT_FALSE(fs::exists(game / "launcher" / "cache"));
  ASSERT_TRUE(finish(std::move(*moved)));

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
  EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
}  // namespace velmor::platform
