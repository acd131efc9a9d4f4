// Real runs of the Linux restart scripts in temporary folders, with stand-in programs that leave a
// marker file when they are started.
#include "platform/linux/restart_script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fixtures.h"
#include "support/marker_program.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A folder name with blanks, both quotes, "%", "$", a backslash and non-ASCII letters.
const std::string kOddName = "100% \"q\" it's $HOME \\ Жук";

// A process that holds `fd` open (as its descriptor 20) until it is killed.
pid_t hold_open(int fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 20);
  char sleep_path[] = "/bin/sleep", seconds[] = "600";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(RelocateScript, WaitsForTheLauncherToEndThenMovesAndStartsIt) {
  test::TempDir tmp;
  const fs::path marker = tmp.path() / "marker";
  const fs::path old_exe = tmp.path() / kOddName / "Downloads" / "velmor launcher";
  const fs::path new_exe = tmp.path() / kOddName / "game" / "launcher" / "velmor launcher";
  test::write_marker_program(old_exe, marker, "launcher");
  fs::create_directories(new_exe.parent_path());

  auto wait = start_relocate_script({old_exe, new_exe, old_exe.parent_path(), {}, 40});
  ASSERT_TRUE(wait) << wait.error().message;
  // The "launcher" is now a process of its own that holds the script back until it ends.
  const pid_t launcher = hold_open(wait->fd());
  *wait = ScriptWait();
  EXPECT_FALSE(fs::exists(new_exe));  // nothing moves while the launcher runs
  EXPECT_TRUE(fs::exists(old_exe));
  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);

  auto started = test::wait_marker(marker);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->started_as, new_exe.string());
  EXPECT_EQ(started->cwd, fs::canonical(new_exe.parent_path()).string());
  EXPECT_FALSE(fs::exists(old_exe));
  EXPECT_EQ(read_file(new_exe), test::marker_program_text(marker, "launcher"));
  EXPECT_FALSE(fs::exists(new_exe.parent_path() / kRelocateScriptName));
  for (const auto& entry : fs::directory_iterator(new_exe.parent_path()))
    EXPECT_EQ(entry.path(), new_exe) << "left behind";
}

TEST(RelocateScript, WhenNoCopySucceedsTheOldLauncherStartsAgainWithItsData) {
  test::TempDir tmp;
  const fs::path marker = tmp.path() / "marker";
  const fs::path root = tmp.path() / kOddName;
  const fs::path old_exe = root / "Downloads" / "launcher";
  const fs::path new_dir = root / "game" / "launcher";
  test::write_marker_program(old_exe, marker, "launcher");
  // A folder in the executable's place: no copy can take it.
  write_file(new_dir / "launcher" / "keep", "x");
  // The data folders as relocation left them in the new folder.
  write_file(new_dir / "data" / "accounts.json", "{\"accounts\":[]}");
  write_file(new_dir / "data" / "sub" / "a", "a");
  write_file(new_dir / "cache" / "filecache.json", "{}");

  auto wait = start_relocate_script({old_exe, new_dir / "launcher", old_exe.parent_path(), {"data", "cache"}, 2});
  ASSERT_TRUE(wait) << wait.error().message;
  *wait = ScriptWait();

  auto started = test::wait_marker(marker);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->started_as, old_exe.string());
  EXPECT_EQ(started->cwd, fs::canonical(old_exe.parent_path()).string());
  EXPECT_EQ(read_file(old_exe), test::marker_program_text(marker, "launcher"));
  EXPECT_EQ(read_file(old_exe.parent_path() / "data" / "accounts.json"), "{\"accounts\":[]}");
  EXPECT_EQ(read_file(old_exe.parent_path() / "data" / "sub" / "a"), "a");
  EXPECT_EQ(read_file(old_exe.parent_path() / "cache" / "filecache.json"), "{}");
  EXPECT_EQ(read_file(new_dir / "launcher" / "keep"), "x");
  EXPECT_FALSE(fs::exists(new_dir / kRelocateScriptName));
}

TEST(ApplyUpdateScript, ReplacesTheExecutableWholeOnceTheLauncherEndedAndStartsIt) {
  test::TempDir tmp;
  const fs::path marker = tmp.path() / "marker";
  const fs::path exe = tmp.path() / kOddName / "launcher" / "velmor";
  const fs::path update = tmp.path() / kOddName / "launcher" / "cache" / "update" / "launcher-new.exe";
  test::write_marker_program(exe, marker, "old");
  fs::permissions(exe, fs::perms(0750));
  write_file(update, test::marker_program_text(marker, "new"));  // as downloaded: not executable

  auto wait = start_apply_update_script({update, exe, 40});
  ASSERT_TRUE(wait) << wait.error().message;
  const pid_t launcher = hold_open(wait->fd());
  *wait = ScriptWait();
  EXPECT_EQ(read_file(exe), test::marker_program_text(marker, "old"));
  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);

  auto started = test::wait_marker(marker);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->tag, "new");
  EXPECT_EQ(started->started_as, exe.string());
  EXPECT_EQ(started->cwd, fs::canonical(exe.parent_path()).string());
  EXPECT_EQ(test::file_mode(exe), fs::perms(0750));
  EXPECT_FALSE(fs::exists(update));
  EXPECT_FALSE(fs::exists(update.parent_path() / kApplyUpdateScriptName));
  for (const auto& entry : fs::directory_iterator(exe.parent_path()))
    EXPECT_TRUE(entry.path() == exe || entry.path().filename() == "cache") << entry.path();
}

TEST(ApplyUpdateScript, WhenNoCopySucceedsTheOldLauncherStartsAgain) {
  test::TempDir tmp;
  const fs::path marker = tmp.path() / "marker";
  const fs::path exe = tmp.path() / "launcher" / "velmor";
  const fs::path update = tmp.path() / "launcher" / "cache" / "update" / "launcher-new.exe";
  test::write_marker_program(exe, marker, "old");
  fs::create_directories(update.parent_path());
  // No update file to copy: every attempt fails.

  auto wait = start_apply_update_script({update, exe, 2});
  ASSERT_TRUE(wait) << wait.error().message;
  *wait = ScriptWait();
  auto started = test::wait_marker(marker);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->tag, "old");
  EXPECT_EQ(read_file(exe), test::marker_program_text(marker, "old"));
}

TEST(DetachedScript, AFailedStartIsTheSystemsMessage) {
  test::TempDir tmp;
  auto r = sh::start_detached_sh(tmp.path() / "x.sh", {}, tmp.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
}

}  // namespace
}  // namespace velmor::platform
