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

#include "core/fileio.h"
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

// The names beside `exe` other than its own.
std::vector<std::string> beside(const fs::path& exe) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(exe.parent_path()))
    if (entry.path() != exe) out.push_back(entry.path().filename().string());
  return out;
}

TEST(ApplyUpdateScript, PutsTheStagedExecutableInPlaceOnceTheLauncherEndedAndStartsIt) {
  test::TempDir tmp;
  const fs::path marker = tmp.path() / "marker";
  const fs::path exe = tmp.path() / kOddName / "launcher" / "velmor";
  const fs::path update = tmp.path() / "data" / "cache" / "update" / "launcher-new.exe";
  test::write_marker_program(exe, marker, "old");
  fs::permissions(exe, fs::perms(0750));
  write_file(update, test::marker_program_text(marker, "new"));  // as downloaded: not executable
  auto download = fileio::open_read_no_follow(update);
  ASSERT_TRUE(download) << download.error().message;
  auto staged = stage_executable(download->get(), update, exe);
  ASSERT_TRUE(staged) << error_chain(staged.error());
  EXPECT_EQ(staged->path.parent_path(), exe.parent_path());
  EXPECT_EQ(test::file_mode(staged->path), fs::perms(0750));
  EXPECT_EQ(read_file(staged->path), test::marker_program_text(marker, "new"));
  staged->fd.reset();

  auto wait = start_apply_update_script({staged->path, exe, 40});
  ASSERT_TRUE(wait) << wait.error().message;
  const pid_t launcher = hold_open(wait->fd());
  *wait = ScriptWait();
  EXPECT_EQ(read_file(exe), test::marker_program_text(marker, "old"));
  // Once the launcher has ended, the script reads nothing of the data folder.
  fs::remove_all(tmp.path() / "data");
  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);

  auto started = test::wait_marker(marker);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->tag, "new");
  EXPECT_EQ(started->started_as, exe.string());
  EXPECT_EQ(started->cwd, fs::canonical(exe.parent_path()).string());
  EXPECT_EQ(test::file_mode(exe), fs::perms(0750));
  EXPECT_EQ(beside(exe), std::vector<std::string>{});  // neither the staged copy nor the script
}

// A copy beside the executable is its name "<exe>.part.<digits>", which the next start's tidying
// removes, and is made from the open file, never through a link.
TEST(ApplyUpdateScript, TheStagedCopyIsAFreshPartFileOfTheOpenDownload) {
  test::TempDir tmp;
  const fs::path exe = tmp.path() / "launcher" / "velmor";
  write_file(exe, "old");
  const fs::path download = tmp.path() / "launcher-new.exe";
  write_file(download, "new bytes");
  auto held = fileio::open_read_no_follow(download);
  ASSERT_TRUE(held);
  // The name now leads elsewhere: the copy is of the file that was opened.
  fs::rename(download, tmp.path() / "checked");
  write_file(download, "planted");
  // The executable's permission bits, executable by its owner, never a set-ID bit.
  const struct {
    unsigned exe_mode, staged_mode;
  } modes[] = {{0644, 0744}, {04750, 0750}, {02755, 0755}};
  for (const auto& m : modes) {
    fs::permissions(exe, fs::perms(m.exe_mode));
    auto staged = stage_executable(held->get(), download, exe);
    ASSERT_TRUE(staged) << error_chain(staged.error());
    EXPECT_EQ(read_file(staged->path), "new bytes");
    EXPECT_EQ(test::file_mode(staged->path), fs::perms(m.staged_mode)) << std::oct << m.exe_mode;
    remove_part_files(exe.parent_path(), exe.filename());
    EXPECT_EQ(beside(exe), std::vector<std::string>{});
  }

  // Not a regular file: nothing is made.
  auto folder = fileio::open_read_no_follow(tmp.path());
  ASSERT_TRUE(folder);
  auto refused = stage_executable(folder->get(), tmp.path(), exe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_chain(refused.error()), "open(" + tmp.path().string() + "): " + posix::error_text(EINVAL));
  EXPECT_EQ(beside(exe), std::vector<std::string>{});
  EXPECT_EQ(read_file(exe), "old");
}

// A staged copy that is gone or cannot be put in place (here a folder): the old launcher starts again.
TEST(ApplyUpdateScript, WhenNoRenameSucceedsTheOldLauncherStartsAgain) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "gone");
    test::TempDir tmp;
    const fs::path marker = tmp.path() / "marker";
    const fs::path exe = tmp.path() / "launcher" / "velmor";
    const fs::path staged = tmp.path() / "launcher" / "velmor.part.123";
    test::write_marker_program(exe, marker, "old");
    if (folder) fs::create_directories(staged / "x");

    auto wait = start_apply_update_script({staged, exe, 2});
    ASSERT_TRUE(wait) << wait.error().message;
    *wait = ScriptWait();
    auto started = test::wait_marker(marker);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->tag, "old");
    EXPECT_EQ(read_file(exe), test::marker_program_text(marker, "old"));
    EXPECT_FALSE(fs::exists(exe.parent_path() / kApplyUpdateScriptName));
  }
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
