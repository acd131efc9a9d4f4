// The running-client scan and programs run through a Windows compatibility layer.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "game/running_clients.h"
#include "support/headless.h"
#include "support/profiles.h"

extern char** environ;

namespace velmor::game {
namespace {

namespace fs = std::filesystem;

using test::client_profile;

TEST(FindRunningClients, SeesAClientByTheLastComponentOfItsFirstArgument) {
  test::Layout layout;
  // The layer's loader is the executable of every such process; its name is no client's name.
  const fs::path loader = layout.path("layer/velmor-scan-loader");
  fs::create_directories(loader.parent_path());
  fs::copy_file("/bin/sleep", loader);
  std::vector<pid_t> started;
  // Names unique to this test, so that tests running beside it never see a game client.
  for (const char* argv0 : {"C:\\games\\element\\VelmorWineScanA.exe", "/opt/games/VELMORWINESCANB.EXE",
                            "C:\\games\\VelmorWineScanOther.exe"}) {
    std::string first = argv0, seconds = "30";
    char* argv[] = {first.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, loader.c_str(), nullptr, nullptr, argv, environ), 0);
    started.push_back(pid);
  }
  auto found = find_running_clients({client_profile("element/VelmorWineScanA.exe"),
                                     client_profile("b\\velmorwinescanb.exe")});
  for (pid_t pid : started) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(found) << found.error().message;
  auto count = [&](pid_t pid) {
    return std::count(found->begin(), found->end(), static_cast<std::uint32_t>(pid));
  };
  EXPECT_EQ(count(started[0]), 1);
  EXPECT_EQ(count(started[1]), 1);
  EXPECT_EQ(count(started[2]), 0);
}

}  // namespace
}  // namespace velmor::game
