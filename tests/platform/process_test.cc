#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <utility>
#include <filesystem>
#include <cstring>
#include <stdexcept>

#include "support/headless.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

pid_t spawn(const fs::path& exe, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A failed start throws: the pid -1 it would leave would have the test's kill() signal everything.
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    throw std::runtime_error("cannot start " + exe.string() + ": " + std::strerror(rc));
  return pid;
}


const ProcessEntry* find(const std::vector<ProcessEntry>& list, pid_t pid) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const ProcessEntry& e) { return e.pid == static_cast<std::uint32_t>(pid); });
  return it == list.end() ? nullptr : &*it;
}

TEST(ProcessSnapshot, NamesProcessesByTheirExecutableNotTheCutCommandName) {
  test::Layout layout;
  // Longer than the 15 characters the kernel keeps of a command name. Names here are unique to
  // these tests, so that tests running beside them never take these processes for game clients.
  const fs::path exe = layout.path("client dir/VelmorScanTestClient64.exe");
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sleep", exe);
  pid_t pid = spawn(exe, {"argv0-is-not-the-name", "30"});

  auto snap = process_snapshot();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(snap) << snap.error().message;
  const ProcessEntry* e = find(*snap, pid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->image, "VelmorScanTestClient64.exe");
  EXPECT_NE(find(*snap, ::getpid()), nullptr);
}

TEST(ProcessSnapshot, ProcessesEndingDuringTheScanDoNotFailIt) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      while (!stop) {
        pid_t pid = spawn("/bin/true", {"true"});
        ::waitpid(pid, nullptr, 0);
      }
    });
  }
  std::string failure;
  for (int i = 0; i < 300 && failure.empty(); ++i) {
    auto snap = process_snapshot();
    if (!snap) failure = snap.error().message;
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(failure, "");
}

TEST(ProcessSnapshot, LeavesOutZombiesAndNamesReplacedExecutables) {
  test::Layout layout;
  const fs::path exe = layout.path("velmor-scan-test.exe");
  fs::copy_file("/bin/sleep", exe);
  pid_t running = spawn(exe, {"x", "30"});
  fs::remove(exe);  // the link then reads ".../elementclient.exe (deleted)"
  pid_t zombie = spawn("/bin/true", {"true"});
  // Wait until the child has ended without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);

  auto snap = process_snapshot();
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ::waitpid(zombie, nullptr, 0);
  ASSERT_TRUE(snap);
  EXPECT_EQ(find(*snap, zombie), nullptr);
  ASSERT_NE(find(*snap, running), nullptr);
  EXPECT_EQ(find(*snap, running)->image, "velmor-scan-test.exe");
}

// The filtered snapshot is the full one with only the accepted names kept: same order, same
// fields, zombies left out. The first argument is longer than one read of the command line and
// followed by more, so it must be taken whole and alone.
TEST(ProcessSnapshot, AFilterKeepsExactlyTheFullSnapshotsEntriesOfItsNames) {
  test::Layout layout;
  const fs::path exe = layout.path("VelmorScanFilterTest.exe");
  fs::copy_file("/bin/sleep", exe);
  const std::string long_argv0 = std::string(6000, 'd') + "/VelmorScanFilterArg.exe";
  pid_t by_image = spawn(exe, {"plain-argv0", "30"});
  // sleep adds up its arguments: the long one counts 0 s.
  pid_t by_argv0 = spawn("/bin/sleep", {long_argv0, "30", std::string(9000, '0')});
  pid_t zombie = spawn(exe, {"VelmorScanFilterArg.exe", "0"});
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);

  std::vector<std::pair<std::string, std::string>> asked;
  auto keep = [&](std::string_view image, std::string_view argv0_name) {
    asked.emplace_back(image, argv0_name);
    return image == "VelmorScanFilterTest.exe" || argv0_name == "VelmorScanFilterArg.exe";
  };
  auto kept = process_snapshot(keep);
  auto full = process_snapshot();
  for (pid_t pid : {by_image, by_argv0}) ::kill(pid, SIGKILL);
  for (pid_t pid : {by_image, by_argv0, zombie}) ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_TRUE(full) << full.error().message;

  ASSERT_EQ(kept->size(), 2u);
  const std::pair<pid_t, std::string_view> expected[] = {{by_image, "plain-argv0"},
                                                          {by_argv0, "VelmorScanFilterArg.exe"}};
  for (const auto& [pid, argv0_name] : expected) {
    const ProcessEntry* k = find(*kept, pid);
    const ProcessEntry* f = find(*full, pid);
    ASSERT_NE(k, nullptr) << argv0_name;
    ASSERT_NE(f, nullptr) << argv0_name;
    EXPECT_EQ(k->argv0_name, argv0_name);
    EXPECT_EQ(std::tie(k->image, k->argv0_name, k->start_time),
              std::tie(f->image, f->argv0_name, f->start_time));
  }
  EXPECT_EQ(find(*kept, by_image) < find(*kept, by_argv0),
            find(*full, by_image) < find(*full, by_argv0));
  EXPECT_EQ(find(*kept, zombie), nullptr);
  // The filter is offered every process of ours, this one by its own names.
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::pair<std::string, std::string>(
                          find(*full, ::getpid())->image, find(*full, ::getpid())->argv0_name)),
            asked.end());
}

TEST(PathFileName, TakesTheLastComponentInEitherSeparatorStyle) {
  struct Case {
    std::string_view path, name;
  } cases[] = {
      {"element/elementclient.exe", "elementclient.exe"},
      {"element\\elementclient64.exe", "elementclient64.exe"},
      {"C:\\Games\\x/y.exe", "y.exe"},
      {"element/", "element"},
      {"a/b/.", "b"},
      {"plain.exe", "plain.exe"},
      {"", ""},
      {"..", ""},
      {"element/..", ""},
      {"/", ""},
      {"C:", ""},
      {"C:\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace velmor::platform
