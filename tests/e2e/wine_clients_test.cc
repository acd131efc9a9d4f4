// A Windows game client run through real wine asks for its token over the pipe inside wine, which
// the launcher's bridge serves. The client is the tests' Windows stand-in
// (tests/fixtures/wine_game_client.c, built with mingw-w64). One test case, so that its private wine
// prefix boots once; that first boot is inside the bounds of the waits.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "accounts/fake_service.h"
#include "platform/process_control.h"
#include "support/fake_client.h"
#include "support/headless.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

int auth_port() {
  auto ports = json::parse(test::read_file(std::string(VELMOR_BINARY_DIR) + "/fixture-config/ports.json"));
  return ports.at("auth").get<int>();
}

const std::string kDevice = "DeviceTokenA-0123456789abcdefghijklmnopqrst";
const std::string kGame = "GameTokenAAAA0123456";

// The file's content once it exists (the stand-in moves it into place whole), or nothing.
std::optional<std::string> wait_file(const fs::path& file, std::chrono::milliseconds timeout) {
  if (!test::eventually([&] { return fs::exists(file); }, timeout)) return std::nullopt;
  return test::read_file(file);
}

std::string windows_path(const fs::path& path) { return "Z:" + path.string(); }

// Linux pids of the running token pipe bridges of the wine prefix `prefix`.
std::vector<pid_t> bridges_of(const fs::path& prefix) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline, environ;
    try {
      cmdline = test::read_file(e.path() / "cmdline");
      environ = test::read_file(e.path() / "environ");
    } catch (...) {
      continue;
    }
    if (cmdline.find("velmor-token-relay.exe") == std::string::npos) continue;
    if (environ.find("WINEPREFIX=" + prefix.string() + '\0') == std::string::npos) continue;
    if (!test::process_gone(std::stoi(name))) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(WineClients, AWindowsClientGetsItsTokenOverThePipeAndAProcessBesideItDoesNot) {
  testing::FakeAccountService service(auth_port(), -1);
  test::Layout layout;
  const fs::path exe = layout.path("game/element/VE2EWineClient.exe");
  fs::create_directories(exe.parent_path());
  fs::copy_file(VELMOR_WINE_CLIENT_EXE, exe);
  const fs::path out = layout.path("out");
  fs::create_directories(out);

  // A private prefix; no installer dialogs; the real wine. The test's own processes get the same.
  const fs::path prefix = layout.path("wine");
  const std::map<std::string, std::string> wine_env = {{"WINEPREFIX", prefix.string()},
                                                       {"WINEDEBUG", "-all"},
                                                       {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                                                       {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  for (const auto& [k, v] : wine_env) ::setenv(k.c_str(), v.c_str(), 1);

  const json game = {{"dir", layout.path("game").string()},
                     {"profiles", json::array({{{"id", "win"}, {"exe", "element/VE2EWineClient.exe"},
                                                {"args", "--reply=" + windows_path(out / "launched.txt") +
                                                             " --ask=alice --stay"},
                                                {"enabled", true}}})},
                     {"loginArgs", "user:{login}"}};
  test::write_file(layout.exe_dir() / "data/config.json", json({{"game", game}, {"ui", {{"afterLaunch", "none"}}}}).dump());
  auto app = std::make_unique<test::Headless>(layout, test::StartOptions{.env = wine_env});

  service.scenario({{"signin", {{"json", {{"deviceToken", kDevice}}}}}});
  auto saved = app->ok("account_save", {{"account", {{"login", "alice"}, {"password", "pw"}, {"nick", "Ali"}}}});
  const std::string alice = saved["accounts"][0]["id"].get<std::string>();
  service.scenario({{"game-token", {{{"json", {{"token", "LaunchTokenA01234567"}}}}, {{"json", {{"token", kGame}}}}}}});

  // The launch waits for the bridge, and so for the prefix's first boot.
  const json launched = app->ok("launch_game", {{"request", {{"profile", "win"}, {"accounts", {alice}}}}}, 300s);
  ASSERT_EQ(launched["started"].size(), 1u) << launched.dump();
  const auto pid = launched["started"][0]["pid"].get<std::uint32_t>();
  EXPECT_EQ(wait_file(out / "launched.txt", 120s), "OK " + kGame + "\n");
  const std::vector<pid_t> bridges = bridges_of(prefix);
  EXPECT_EQ(bridges.size(), 1u);

  // The same program in the same prefix, started beside it and not by the launcher, asking for the
  // login that is playing.
  auto beside = platform::start_process(
      exe, {"--reply=" + windows_path(out / "beside.txt"), "--ask=alice"}, exe.parent_path());
  ASSERT_TRUE(beside) << beside.error().message;
  EXPECT_EQ(wait_file(out / "beside.txt", 120s), "ERR unknown\n");
  const platform::ProcessHandle ended[] = {*beside};
  ASSERT_TRUE(platform::wait_until_ended(ended, 120s));

  EXPECT_EQ(app->ok("clients_list"),
            json::array({{{"pid", pid}, {"account", alice}, {"login", "alice"}, {"nick", "Ali"}}}));
  EXPECT_EQ(app->ok("stop_clients", {{"pids", {pid}}}, 120s), 1);
  EXPECT_TRUE(test::process_gone(static_cast<pid_t>(pid)));
  EXPECT_EQ(app->ok("clients_list"), json::array());
  EXPECT_EQ(service.requests().size(), 3u);  // sign-in, the launch's token, the pipe's token

  // The bridge ends with the launcher.
  EXPECT_EQ(app->finish(), 0);
  EXPECT_TRUE(test::eventually([&] { return bridges_of(prefix).empty(); }, 60s));
}

}  // namespace
}  // namespace velmor
