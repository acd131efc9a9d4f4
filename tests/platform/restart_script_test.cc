// Real runs of the Linux restart scripts in temporary folders, with stand-in programs that leave a
// marker file when they are started.
#include "platform/linux/sh_scripts.h"

#include <chrono>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <stdexcept>

#include "platform/file_lock.h"
#include "platform/tree_move.h"
#include "support/eventually.h"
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
  // A failed start throws: the pid -1 it would leave would have the test's kill() signal everything.
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sleep", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start /bin/sleep: ") + std::strerror(rc));
  return pid;
}

TEST(RelocateScript, WaitsForTheLauncherToEndThenRemovesTheOldOneAndStartsTheNew) {
  test::TempDir tmp;
  const fs::path marker = tmp.path() / "marker";
  const fs::path old_exe = tmp.path() / kOddName / "Downloads" / "velmor launcher";
  const fs::path new_exe = tmp.path() / kOddName / "game" / "launcher" / "velmor launcher";
  test::write_marker_program(old_exe, marker, "launcher");
  // The launcher put its copy in place before it started the script.
  fs::create_directories(new_exe.parent_path());
  ASSERT_TRUE(place_copy(old_exe, new_exe));

  // The move's lock: from here on only the script holds it.
  const fs::path lock_file = tmp.path() / "move.lock";
  auto lock = FileLock::take(lock_file, new_exe.native());
  ASSERT_TRUE(lock) << lock.error().message;
  auto wait = start_relocate_script({old_exe, new_exe, {}, {lock->fd()}});
  ASSERT_TRUE(wait) << wait.error().message;
  *lock = FileLock();
  // The "launcher" is now a process of its own that holds the script back until it ends.
  const pid_t launcher = hold_open(wait->fd());
  *wait = ScriptWait();
  EXPECT_TRUE(fs::exists(old_exe));  // nothing goes while the launcher runs
  // Every other launcher sees the move in progress.
  auto in_progress = wait_for_unlock(lock_file, std::chrono::steady_clock::now());
  ASSERT_FALSE(in_progress);
  EXPECT_EQ(in_progress.error().message, posix::error_text(ETIMEDOUT));
  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);

  auto started = test::wait_marker(marker);
  ASSERT_TRUE(started);
  // The move ended before its launcher started, and that launcher holds nothing of it.
  auto ended = wait_for_unlock(lock_file, std::chrono::steady_clock::now());
  ASSERT_TRUE(ended && *ended) << (ended ? "no lock file" : ended.error().message);
  EXPECT_EQ((*ended)->text, new_exe.native());
  EXPECT_TRUE((*ended)->waited == false);
  fs::remove(lock_file);
  EXPECT_EQ(started->started_as, new_exe.string());
  EXPECT_EQ(started->cwd, fs::canonical(new_exe.parent_path()).string());
  EXPECT_FALSE(fs::exists(old_exe));
  EXPECT_EQ(read_file(new_exe), test::marker_program_text(marker, "launcher"));
  EXPECT_FALSE(fs::exists(new_exe.parent_path() / kRelocateScriptName));
  for (const auto& entry : fs::directory_iterator(new_exe.parent_path()))
    EXPECT_EQ(entry.path(), new_exe) << "left behind";
}

// A copy that is gone or holds other bytes once the launcher has ended: the old launcher starts
// again, told which copy was not found as it was left.
TEST(RelocateScript, WhenTheCopyIsNotAsTheLauncherLeftItTheOldLauncherStartsAgainAndIsTold) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "gone");
    test::TempDir tmp;
    const fs::path marker = tmp.path() / "marker";
    const fs::path root = tmp.path() / kOddName;
    const fs::path old_exe = root / "Downloads" / "launcher";
    const fs::path new_dir = root / "game" / "launcher", new_exe = new_dir / "launcher";
    // A stand-in that notes where it started and the variable the script set for it.
    write_file(old_exe, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$VELMOR_MOVE_UNDONE\" > '" + marker.string() +
                            ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n");
    fs::permissions(old_exe, fs::perms::owner_all);
    if (changed) write_file(new_exe, "other bytes");
    // The data as relocation left it: still in the old place, copied and recorded in the new one.
    write_file(old_exe.parent_path() / "data" / "accounts.json", "{\"accounts\":[]}");
    write_file(new_dir / "data" / "accounts.json", "{\"accounts\":[]}");
    write_file(new_dir / "relocation.pending", "record");

    auto wait = start_relocate_script({old_exe, new_exe, new_dir / "relocation.pending"});
    ASSERT_TRUE(wait) << wait.error().message;
    *wait = ScriptWait();

    ASSERT_TRUE(test::eventually([&] { return fs::exists(marker); }));
    EXPECT_EQ(read_file(marker), old_exe.string() + "\n" + new_exe.string() + "\n");
    EXPECT_TRUE(fs::exists(old_exe));
    EXPECT_EQ(read_file(old_exe.parent_path() / "data" / "accounts.json"), "{\"accounts\":[]}");
    if (changed) {
      EXPECT_EQ(read_file(new_exe), "other bytes");
    }
    EXPECT_FALSE(fs::exists(new_dir / "relocation.pending"));  // the copy is no longer the data
    EXPECT_FALSE(fs::exists(new_dir / kRelocateScriptName));
  }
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

// The copies a killed script leaves are "<name>.part.<its pid>"; nothing else beside them goes.
TEST(RestartScripts, OnlyTheCopiesOfAKilledScriptAreRemoved) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / kOddName;
  const struct {
    const char* name;
    bool removed;
  } cases[] = {{"velmor launcher.part.12345", true}, {"velmor launcher.part.1", true},
               {"velmor launcher.part.", false},    {"velmor launcher.part.12a", false},
               {"velmor launcher.part.x1", false},  {"velmor launcher", false},
               {"other.part.12345", false},         {"xvelmor launcher.part.12345", false}};
  for (const auto& c : cases) write_file(dir / c.name, "x");
  fs::create_directories(dir / "velmor launcher.part.777");  // a folder never goes
  fs::create_symlink("velmor launcher", dir / "velmor launcher.part.888");

  remove_part_files(dir, "velmor launcher");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "velmor launcher.part.777"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "velmor launcher.part.888")));
}

TEST(DetachedScript, AFailedStartIsTheSystemsMessage) {
  test::TempDir tmp;
  auto r = sh::start_detached_sh(tmp.path() / "x.sh", {}, tmp.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
}

}  // namespace
}  // namespace velmor::platform
