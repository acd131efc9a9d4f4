/*
 * Checks how client profiles turn into a list of executable names, and how a scan of running
 * processes matches against such names. The first test only compares lists. The second starts real
 * processes from renamed copies of /bin/sleep, scans while they run, and looks for their pids in
 * the result.
 */
#include "game/running_clients.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <stdexcept>

#include "support/headless.h"
#include "support/profiles.h"

namespace velmor::game {
namespace {

namespace fs = std::filesystem;

pid_t spawn_sleeper(const fs::path& exe) {
  // argv[0] is a plain "client", which no profile here names, so a match has to come from the
  // executable's file name.
  std::string name = "client", seconds = "30";
  char* argv[] = {name.data(), seconds.data(), nullptr};
  // A failed start throws: the pid -1 it would leave would have the test's kill() signal everything.
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so the message is built from
  // rc.
  if (const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    throw std::runtime_error("cannot start " + exe.string() + ": " + std::strerror(rc));
  return pid;
}

using test::client_profile;

TEST(ClientImageNames, LowerCasedFileNamesOfEveryProfileSortedOnce) {
  // In the last case "element/" gives "element", while "" and "x/.." add nothing beyond the
  // default elementclient.exe; the disabled profile still counts, and É is lowered too.
  struct Case {
    std::vector<Profile> profiles;
    std::vector<std::string> names;
  } cases[] = {
      {{}, {"elementclient.exe"}},
      {default_profiles(), {"elementclient.exe", "elementclient64.exe"}},
      {{client_profile("a/ElementClient.EXE"), client_profile("b\\elementclient.exe"), client_profile("elementclient.exe")},
       {"elementclient.exe"}},
      {{client_profile(""), client_profile("element/"), client_profile("x/.."), client_profile("Ä/ÉLAN.exe", false)},
       {"element", "elementclient.exe", "élan.exe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(client_image_names(c.profiles), c.names);
}

TEST(FindRunningClients, FindsClientsByImageNameFromAnyFolderInAnyCase) {
  test::Layout layout;
  std::vector<pid_t> started;
  // Unique names, so that tests running beside this one never see a game client.
  for (const char* where : {"somewhere/VELMOR-SCAN-A.exe", "other/velmor-scan-b.exe",
                            "third/velmor-scan-c.exe"}) {
    const fs::path exe = layout.path(where);
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe);
    started.push_back(spawn_sleeper(exe));
  }
  // A disabled profile still names a client.
  auto found = find_running_clients({client_profile("game/velmor-scan-a.exe"),
                                     client_profile("game\\VELMOR-SCAN-B.EXE", false)});
  // Ends and reaps the children before the ASSERT below, which would return from the test early on
  // a failed scan.
  for (pid_t pid : started) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(found) << found.error().message;
  // Counts rather than searches, so a pid listed twice fails as well.
  auto has = [&](pid_t pid) {
    return std::count(found->begin(), found->end(), static_cast<std::uint32_t>(pid));
  };
  EXPECT_EQ(has(started[0]), 1);
  EXPECT_EQ(has(started[1]), 1);
  EXPECT_EQ(has(started[2]), 0);
  // In the system's order: the first started (lower pid) comes first.
  auto first = std::find(found->begin(), found->end(), static_cast<std::uint32_t>(started[0]));
  auto second = std::find(found->begin(), found->end(), static_cast<std::uint32_t>(started[1]));
  // Compares positions with pids, so it also holds if pid numbering wrapped between the two
  // starts.
  EXPECT_EQ(first < second, started[0] < started[1]);
}

}  // namespace
}  // namespace velmor::game
