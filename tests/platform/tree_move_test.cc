#include "platform/tree_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "support/fixtures.h"
#include "support/files.h"
#include "support/trees.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;
using test::fill_data;
using test::tree;
using test::write_file;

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

// What a copy that never completed left: only the entries that hold what the original holds go,
// and the folders they empty; the only copy of anything stays.
TEST(MoveDir, RemovesOnlyTheIdenticalCopiesOfAnUnfinishedCopy) {
  test::TempDir tmp;
  const fs::path original = tmp.path() / "old", copy = tmp.path() / "new";
  fill_data(original);
  fill_data(copy);
  write_file(copy / "config.json", "changed since");
  write_file(copy / "mine.txt", "only here");
  fs::remove(copy / "link-to-file");
  fs::create_symlink("elsewhere", copy / "link-to-file");
  fs::remove(copy / "accounts.json");
  fs::create_hard_link(original / "accounts.json", copy / "accounts.json");

  remove_identical_copies(copy, original);
  EXPECT_EQ(tree(copy), (std::map<std::string, std::string>{{"config.json", "changed since mode 420"},
                                                            {"mine.txt", "only here mode 420"},
                                                            {"link-to-file", "-> elsewhere"},
                                                            {"accounts.json", "{\"accounts\":[1]} mode 384"}}));
  fill_data(tmp.path() / "again");
  EXPECT_EQ(tree(original), tree(tmp.path() / "again"));
}

// Temporary siblings go, at the top or at every depth; names that only look alike, and what lies
// behind a link, stay.
TEST(MoveDir, RemovesTemporarySiblingsAtTheTopOrAtEveryDepth) {
  for (bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "deep" : "top");
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "dir", outside = tmp.path() / "outside";
    write_file(dir / "a.json.tmp.0123456789ab", "cut short");
    write_file(dir / "sub" / "b.bin.tmp.ffffffffffff", "cut short");
    write_file(dir / "notes.tmp.txt", "n");
    write_file(dir / "c.tmp.0123456789AB", "upper case");
    write_file(outside / "d.tmp.000000000000", "behind a link");
    fs::create_symlink(outside, dir / "link");

    remove_temp_files(dir, deep);
    EXPECT_TRUE(fs::exists(outside / "d.tmp.000000000000"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    fs::remove(dir / "link");
    std::map<std::string, std::string> left = {
        {"sub", "/"}, {"notes.tmp.txt", "n mode 420"}, {"c.tmp.0123456789AB", "upper case mode 420"}};
    if (!deep) left["sub/b.bin.tmp.ffffffffffff"] = "cut short mode 420";
    EXPECT_EQ(tree(dir), left);
  }
}

// A folder of the old place swapped for a link to another folder while a large file in it is
// compared: every removal stays in the folder that was opened, so the other folder keeps its
// files, and what the swapped folder held is removed there.
TEST(MoveDir, AFolderSwappedForALinkDuringACompareLeadsNoRemovalElsewhere) {
  test::TempDir tmp;
  const fs::path source = tmp.path() / "old", target = tmp.path() / "new", other = tmp.path() / "private";
  const std::string big(8 << 20, 'x');
  for (const fs::path& dir : {source / "sub", target / "sub", other}) {
    write_file(dir / "big.bin", big);
    write_file(dir / "small.txt", "s");
  }
  const auto others = tree(other);
  for (const bool identical_copies : {false, true}) {
    SCOPED_TRACE(identical_copies ? "remove_identical_copies" : "remove_moved_sources");
    int compares = 0;
    const CopyHook swap = [&](const fs::path& compared) {
      ++compares;
      if (compared.filename() != "big.bin" || fs::exists(source / "sub.away")) return;
      fs::rename(source / "sub", source / "sub.away");
      fs::create_directory_symlink(other, source / "sub");
    };
    if (identical_copies) {
      remove_identical_copies(source, target, swap);
    } else {
      remove_moved_sources(source, target, swap);
    }
    EXPECT_EQ(compares, 2);
    EXPECT_EQ(tree(other), others);
    EXPECT_FALSE(fs::exists(source / "sub.away" / "big.bin"));
    EXPECT_TRUE(fs::is_symlink(source / "sub"));
    // The next round starts from the same place.
    fs::remove(source / "sub");
    fs::remove_all(source / "sub.away");
    write_file(source / "sub" / "big.bin", big);
    write_file(source / "sub" / "small.txt", "s");
  }
}

}  // namespace
}  // namespace velmor::platform
