// A Windows game client run through real wine asks for its token over the pipe inside wine, which
// the launcher's relay serves. The client is the tests' Windows stand-in
// (tests/fixtures/wine_game_client.c, built with mingw-w64). One test case, so that its private wine
// prefix boots once; that first boot is inside the bounds of the waits.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/wine_stage.h"
#include "platform/process_control.h"
#include "support/fake_client.h"
#include "support/processes.h"
#include "support/tokens.h"
#include "support/wine.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using test::kGame;

// The file's content once it exists (the stand-in moves it into place whole), or nothing.
std::optional<std::string> wait_file(const fs::path& file, std::chrono::milliseconds timeout) {
  if (!test::eventually([&] { return fs::exists(file); }, timeout)) return std::nullopt;
  return test::read_file(file);
}

// The folders that processes of the wine prefix `prefix` other than the launcher hold open as
// descriptors, with their pid and name: what wine's servers would keep after the launcher ends.
std::vector<std::string> folders_held_in(const fs::path& prefix, pid_t launcher) {
  std::vector<std::string> held;
  for (pid_t pid : test::processes([&](const test::ProcessEntry& p) {
         return p.pid != launcher && p.has_env("WINEPREFIX", prefix.string());
       })) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code gone;
      const fs::path target = fs::read_symlink(fd.path(), gone);
      if (!gone && target.is_absolute() && fs::is_directory(target, gone)) {
        std::string name = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        name = name.substr(0, name.find('\0'));
        held.push_back(std::to_string(pid) + " (" + name + ") " + fd.path().filename().string() + ": " + target.string());
      }
    }
  }
  return held;
}

TEST(WineClients, AWindowsClientGetsItsTokenOverThePipeAndAProcessBesideItDoesNot) {
  test::WineStage stage(VELMOR_WINE_CLIENT_EXE, "VE2EWineClient.exe");
  auto& service = stage.service;
  auto& app = stage.app;
  const fs::path &exe = stage.exe, &out = stage.out, &prefix = stage.prefix;
  const std::string alice =
      stage.start(json::array({stage.profile("win", "--reply=" + stage.win("launched.txt") + " --ask=alice --stay")}));
  service.scenario({{"game-token", {{{"json", {{"token", "LaunchTokenA01234567"}}}}, {{"json", {{"token", kGame}}}}}}});

  // The launch waits for the relay, and so for the prefix's first boot.
  const json launched = app->ok("launch_game", {{"request", {{"profile", "win"}, {"accounts", {alice}}}}}, 300s);
  ASSERT_EQ(launched["started"].size(), 1u) << launched.dump();
  const auto pid = launched["started"][0]["pid"].get<std::uint32_t>();
  EXPECT_EQ(wait_file(out / "launched.txt", 120s), "OK " + kGame + "\n");
  const std::vector<pid_t> relays = test::token_relays(prefix);
  EXPECT_EQ(relays.size(), 1u);
  // The runtime folder does not reach wine: none of its processes, its servers and services among
  // them, holds it. (Each holds its current folder, the client's, as wine does for every process.)
  for (const std::string& folder : folders_held_in(prefix, app->pid())) {
    EXPECT_EQ(folder.find(": " + stage.layout.runtime_dir().string()), std::string::npos) << folder;
  }

  // The same program in the same prefix, started beside it and not by the launcher, asking for the
  // login that is playing.
  auto beside = platform::start_process(
      exe, {"--reply=" + stage.win("beside.txt"), "--ask=alice"}, exe.parent_path());
  ASSERT_TRUE(beside) << beside.error().message;
  EXPECT_EQ(wait_file(out / "beside.txt", 120s), "ERR unknown\n")
      << "the process beside " << (beside->running() ? "still runs" : "has ended")
      << (fs::exists(out / "beside.txt.tmp") ? "; its reply was written but not moved into place" : "")
      << "; wine processes of that name: " << test::running_under_wine(prefix, "VE2EWineClient.exe").size()
      << "\nthe launcher's errors:\n" << app->stderr_text();
  const platform::ProcessHandle ended[] = {*beside};
  ASSERT_TRUE(platform::wait_until_ended(ended, 120s));

  EXPECT_EQ(app->ok("clients_list"),
            json::array({{{"pid", pid}, {"account", alice}, {"login", "alice"}, {"nick", "Ali"}}}));
  EXPECT_EQ(app->ok("stop_clients", {{"pids", {pid}}}, 120s), 1);
  EXPECT_TRUE(test::process_gone(static_cast<pid_t>(pid)));
  EXPECT_EQ(app->ok("clients_list"), json::array());
  EXPECT_EQ(service.requests().size(), 3u);  // sign-in, the launch's token, the pipe's token

  // The relay ends with the launcher.
  EXPECT_EQ(app->finish(), 0);
  EXPECT_TRUE(test::eventually([&] { return test::token_relays(prefix).empty(); }, 60s));
}

}  // namespace
}  // namespace velmor
