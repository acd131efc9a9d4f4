// Real runs of the Linux restart scripts in temporary folders, with stand-in programs that leave a
// marker file when they are started.
#include "platform/linux/sh_scripts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_lock.h"
#include "platform/relocate.h"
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

  // The move's lock: from here on only the script holds it.
  const fs::path lock_file = tmp.path() / "move.lock";
  auto lock = FileLock::take(lock_file, new_exe.native());
  ASSERT_TRUE(lock) << lock.error().message;
  auto wait = start_relocate_script({old_exe, new_exe, {}, 40, {lock->fd()}});
  ASSERT_TRUE(wait) << wait.error().message;
  *lock = FileLock();
  // The "launcher" is now a process of its own that holds the script back until it ends.
  const pid_t launcher = hold_open(wait->fd());
  *wait = ScriptWait();
  EXPECT_FALSE(fs::exists(new_exe));  // nothing moves while the launcher runs
  EXPECT_TRUE(fs::exists(old_exe));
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

TEST(RelocateScript, WhenNoCopySucceedsTheOldLauncherStartsAgainWithItsDataUntouched) {
  test::TempDir tmp;
  const fs::path marker = tmp.path() / "marker";
  const fs::path root = tmp.path() / kOddName;
  const fs::path old_exe = root / "Downloads" / "launcher";
  const fs::path new_dir = root / "game" / "launcher";
  test::write_marker_program(old_exe, marker, "launcher");
  // A folder in the executable's place: no copy can take it.
  write_file(new_dir / "launcher" / "keep", "x");
  // The data as relocation left it: still in the old place, copied and recorded in the new one.
  write_file(old_exe.parent_path() / "data" / "accounts.json", "{\"accounts\":[]}");
  write_file(new_dir / "data" / "accounts.json", "{\"accounts\":[]}");
  write_file(new_dir / "relocation.pending", "record");

  auto wait = start_relocate_script({old_exe, new_dir / "launcher", new_dir / "relocation.pending", 2});
  ASSERT_TRUE(wait) << wait.error().message;
  *wait = ScriptWait();

  auto started = test::wait_marker(marker);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->started_as, old_exe.string());
  EXPECT_EQ(started->cwd, fs::canonical(old_exe.parent_path()).string());
  EXPECT_EQ(read_file(old_exe), test::marker_program_text(marker, "launcher"));
  EXPECT_EQ(read_file(old_exe.parent_path() / "data" / "accounts.json"), "{\"accounts\":[]}");
  EXPECT_EQ(read_file(new_dir / "launcher" / "keep"), "x");
  EXPECT_FALSE(fs::exists(new_dir / "relocation.pending"));  // the copy is no longer the data
  EXPECT_FALSE(fs::exists(new_dir / kRelocateScriptName));
}

// A script killed while it copies the executable: the stand-in old executable is a pipe, so the
// copy holds at a known point (some bytes in the temporary sibling) until the test kills the
// script's process group. The kill leaves the sibling, and only that, for the next start.
struct KilledCopy {
  fs::path part;
  bool killed = false;
};

KilledCopy kill_while_copying(const fs::path& source_pipe, const fs::path& target_dir, const std::string& part_prefix,
                              ScriptWait wait) {
  KilledCopy out;
  wait = ScriptWait();
  posix::Fd writer(::open(source_pipe.c_str(), O_WRONLY | O_CLOEXEC));  // waits for the script's cp
  if (!writer) return out;
  EXPECT_TRUE(posix::write_all(writer.get(), "partial bytes"));
  // A generous bound on a state: the sibling appears with the bytes written.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out.part.empty() && std::chrono::steady_clock::now() < limit) {
    for (const auto& e : fs::directory_iterator(target_dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(part_prefix) && read_file(e.path()) == "partial bytes") out.part = e.path();
    }
    if (out.part.empty()) std::this_thread::yield();
  }
  if (out.part.empty()) return out;
  const pid_t script = std::stoi(out.part.filename().string().substr(part_prefix.size()));
  const pid_t group = ::getpgid(script);
  EXPECT_NE(group, ::getpgrp());
  out.killed = group > 0 && group != ::getpgrp() && ::kill(-group, SIGKILL) == 0;
  // Dead (gone, or a zombie that nobody here reaps) before the test looks at what it left.
  auto dead = [&] {
    const std::string stat = test::read_file("/proc/" + std::to_string(script) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
  };
  while (!dead() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  return out;
}

TEST(RestartScripts, AScriptKilledWhileCopyingLeavesOnlyThePartFileAndTheNextStartDeletesIt) {
  test::TempDir tmp;
  const fs::path game = tmp.path() / kOddName / "game";
  const fs::path data_root = tmp.path() / kOddName / "dl";
  const fs::path old_exe = data_root / "velmor";
  const fs::path new_dir = game / "launcher";
  fs::create_directories(new_dir);
  fs::create_directories(data_root);
  ASSERT_EQ(::mkfifo(old_exe.c_str(), 0700), 0);
  write_file(new_dir / kRelocationRecordName, data_root.native() + '\0' + old_exe.native() + '\0' + "data" + '\0');

  auto relocate = start_relocate_script({old_exe, new_dir / "velmor", new_dir / kRelocationRecordName, 1});
  ASSERT_TRUE(relocate) << relocate.error().message;
  auto killed = kill_while_copying(old_exe, new_dir, "velmor.part.", std::move(*relocate));
  ASSERT_TRUE(killed.killed);
  EXPECT_TRUE(fs::exists(killed.part));
  EXPECT_FALSE(fs::exists(new_dir / "velmor"));
  // The old launcher starts again: the part file, the script and the record of the move that
  // never finished go; a file that only looks alike stays.
  write_file(new_dir / "velmor.part.x1", "not ours");
  tidy_after_scripts(old_exe, game, data_root);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(new_dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"velmor.part.x1"});

  // The apply-update script, killed the same way.
  const fs::path exe = new_dir / "velmor";
  write_file(exe, "old launcher");
  const fs::path update = new_dir / "cache" / "update" / "launcher-new.exe";
  fs::create_directories(update.parent_path());
  ASSERT_EQ(::mkfifo(update.c_str(), 0600), 0);
  auto apply = start_apply_update_script({update, exe, 1});
  ASSERT_TRUE(apply) << apply.error().message;
  auto killed_apply = kill_while_copying(update, new_dir, "velmor.part.", std::move(*apply));
  ASSERT_TRUE(killed_apply.killed);
  EXPECT_TRUE(fs::exists(killed_apply.part));
  EXPECT_EQ(read_file(exe), "old launcher");
  tidy_after_scripts(exe, game, new_dir);
  EXPECT_FALSE(fs::exists(killed_apply.part));
  EXPECT_EQ(read_file(exe), "old launcher");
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
