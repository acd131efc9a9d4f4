// The data folder's check, made on the folder it then holds: a folder of the player's that others
// could write is tightened back and cleared of their entries, another user's is refused, and what
// is written through the held folder lands there even after the path was swapped for a link.
#include "platform/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fileio.h"
#include "support/files.h"
#include "support/fixtures.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void give_away(const fs::path& p, bool owner, bool group) {
  ASSERT_EQ(::lchown(p.c_str(), owner ? kOther : ::geteuid(), group ? kOther : ::getegid()), 0) << p;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DataFolder, ModesAndOwnersOfTheFolderItself) {
  struct Case {
    const char* name;
    FolderRule rule;
    mode_t mode;
    bool other_owner, other_group, needs_root;
    const char* refused;  // the end of the error text, "" when it is held
    mode_t after;
  } cases[] = {
      {"own", FolderRule::base, 0755, false, false, false, "", 0755},
      {"own, for the player alone", FolderRule::base, 0700, false, false, false, "", 0700},
      // The user's own group keeps what it had.
      {"writable by others", FolderRule::base, 0777, false, false, false, "", 0775},
      {"sticky, writable by others", FolderRule::base, 01777, false, false, false, "", 01775},
      {"writable by others, not by the group", FolderRule::base, 0757, false, false, false, "", 0755},
      {"writable by the user's own group", FolderRule::base, 0775, false, false, false, "", 0775},
      {"writable by another group", FolderRule::base, 0775, false, true, true, "", 0755},
      {"another user's", FolderRule::base, 0755, true, false, true, " is owned by user 65534", 0755},
      {"another user's, writable by all", FolderRule::base, 0777, true, false, true, " is owned by user 65534", 0777},
      {"private", FolderRule::private_only, 0700, false, false, false, "", 0700},
      {"private, readable by the group", FolderRule::private_only, 0750, false, false, false, "", 0700},
      {"private, writable by all", FolderRule::private_only, 0777, false, false, false, "", 0700},
      {"private of another user", FolderRule::private_only, 0700, true, false, true, " is owned by user 65534", 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root gives a folder away
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "data root";
    fs::create_directory(dir);
    give_away(dir, c.other_owner, c.other_group);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto held = hold_data_folder(dir, c.rule);
    EXPECT_EQ(mode_of(dir), c.after);
    if (*c.refused != '\0') {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message, dir.string() + c.refused);
      continue;
    }
    ASSERT_TRUE(held) << error_chain(held.error());
    EXPECT_EQ(held->tightened, ((c.mode & ~c.after) & 022) != 0);
    EXPECT_EQ(held->folder.path, dir);
  }
}

// In a folder that others could write, what they put there goes aside; the player's own stays.
// Its "data" and "cache" folders get the same check, and one that another user made goes aside.
TEST(DataFolder, WhatAnotherUserPutInALoosenedFolderIsSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes files of another user";
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "launcher";
  test::write_file(dir / "data" / "accounts.json", "{}");
  test::write_file(dir / "data" / "planted.json", "theirs");
  test::write_file(dir / "launcher.lock", "");
  test::write_file(dir / "cache" / "filecache.json", "theirs");
  test::write_file(dir / "old.txt", "mine");
  fs::create_symlink("/etc", dir / "link");
  give_away(dir / "data" / "planted.json", true, true);
  give_away(dir / "launcher.lock", true, true);
  give_away(dir / "cache", true, true);
  give_away(dir / "link", true, true);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0777), 0);

  auto held = hold_data_folder(dir, FolderRule::base);
  ASSERT_TRUE(held) << error_chain(held.error());
  EXPECT_TRUE(held->tightened);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"cache.untrusted", "data", "launcher.lock.untrusted",
                                                     "link.untrusted", "old.txt"}));
  EXPECT_EQ(names_in(dir / "data"), (std::vector<std::string>{"accounts.json", "planted.json.untrusted"}));
  EXPECT_EQ(mode_of(dir / "data"), 0775u);
  EXPECT_EQ(held->set_aside.size(), 4u);

  // Once nobody else can write it, there is nothing to search for.
  auto again = hold_data_folder(dir, FolderRule::base);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->tightened);
  EXPECT_TRUE(again->set_aside.empty());
}

TEST(DataFolder, ALinkInItsPlaceIsFollowedOnlyWhenItIsThePlayers) {
  test::TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  fs::create_directory_symlink(real, tmp.path() / "mine");
  auto own = hold_data_folder(tmp.path() / "mine", FolderRule::base);
  ASSERT_TRUE(own) << error_chain(own.error());
  if (::geteuid() != 0) return;
  fs::create_directory_symlink(real, tmp.path() / "theirs");
  give_away(tmp.path() / "theirs", true, true);
  auto theirs = hold_data_folder(tmp.path() / "theirs", FolderRule::base);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().message, (tmp.path() / "theirs").string() + " is a link of user 65534");
}

TEST(DataFolder, AMissingPrivateFolderIsMadeForThePlayerAlone) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "share" / "Velmor Launcher";
  auto held = hold_data_folder(dir, FolderRule::private_only);
  ASSERT_TRUE(held) << error_chain(held.error());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(held->tightened);
}

// The folder renamed away after its check and a link put in its place: reads and writes through
// the held folder still reach the folder that was checked, never the link's target.
TEST(DataFolder, WritesThroughTheHeldFolderIgnoreASwapOfItsPath) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "launcher";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_file(dir / "data" / "config.json", "checked");
  auto held = hold_data_folder(dir, FolderRule::base);
  ASSERT_TRUE(held) << error_chain(held.error());
  fs::rename(dir, tmp.path() / "moved away");
  fs::create_directory_symlink(elsewhere, dir);

  ASSERT_TRUE(fileio::write_file_atomic(held->through() / "data" / "accounts.json", "{}", fileio::kModePrivate));
  ASSERT_TRUE(fileio::write_file_atomic(held->through() / "cache" / "filecache.json", "{}"));
  EXPECT_EQ(fileio::read_file(held->through() / "data" / "config.json").value_or(""), "checked");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(test::read_file(tmp.path() / "moved away" / "data" / "accounts.json"), "{}");
}

}  // namespace
}  // namespace velmor::platform
