#include "platform/process_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/process.h"
#include "support/fake_client.h"
#include "support/processes.h"
#include "support/headless.h"

extern char** environ;

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using Env = std::map<std::string, std::string>;

Env own_environment() {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  return env;
}

std::string fd_target(int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "<closed>" : target.string();
}

class StartProcess : public ::testing::Test {
 protected:
  void SetUp() override { clients.export_env(); }
  void TearDown() override {
    for (const auto& h : started) (void)h.kill();
  }
  ProcessHandle start(const fs::path& exe, const std::vector<std::string>& args) {
    auto h = start_process(exe, args, exe.parent_path());
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    if (!h) return {};
    started.push_back(*h);
    return *h;
  }

  test::Layout layout;
  test::FakeClients clients{layout.path("records")};
  std::vector<ProcessHandle> started;
};

TEST_F(StartProcess, GivesTheClientItsArgumentsFolderEnvironmentAndStreamsAndNothingElse) {
  const fs::path exe = layout.path("game dir/element/VelmorSpawnTestA.exe");
  test::FakeClients::install(exe);
  // A descriptor of the launcher that is not close-on-exec must still not reach the client.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);

  const std::vector<std::string> args = {"startbypatcher", "user:bob", "role:Nick With Space", "",
                                         "\"quoted\" 'and' $HOME", "--x=\xc3\xa4"};
  ProcessHandle client = start(exe, args);
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_FALSE(client.empty());
  auto record = clients.record(static_cast<pid_t>(client.pid()));
  ASSERT_TRUE(record);

  std::vector<std::string> argv = {exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ((*record)["argv"].get<std::vector<std::string>>(), argv);
  EXPECT_EQ((*record)["cwd"], exe.parent_path().string());
  EXPECT_EQ((*record)["env"].get<Env>(), own_environment());
  EXPECT_EQ((*record)["stdio"], json::array({fd_target(0), fd_target(1), fd_target(2)}));
  EXPECT_EQ((*record)["inherited_fds"], json::array());
  EXPECT_EQ((*record)["pid"], client.pid());
  EXPECT_TRUE(client.running());

  // It ends when told, and the launcher reaps it: no zombie stays behind.
  ASSERT_TRUE(clients.send(static_cast<pid_t>(client.pid()), "exit 7"));
  EXPECT_TRUE(wait_until_ended(std::span(&client, 1), 30s));
  EXPECT_FALSE(client.running());
  EXPECT_TRUE(test::eventually([&] { return !test::process_exists(static_cast<pid_t>(client.pid())); }));
}

TEST_F(StartProcess, AWindowsProgramGoesThroughWineOnPathWithTheSameArgumentsAndFolder) {
  const fs::path exe = layout.path("game/VelmorWinSpawn.exe");
  test::write_file(exe, std::string("MZ\x90\0\3\0\0\0", 8));
  const fs::path bin = layout.path("bin");
  test::FakeClients::install_wine(bin);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  ProcessHandle client = start(exe, {"a b", "c"});
  ASSERT_FALSE(client.empty());
  auto wine = clients.wine_args(static_cast<pid_t>(client.pid()));
  ASSERT_TRUE(wine);
  EXPECT_EQ(*wine, (std::vector<std::string>{(bin / "wine").string(), exe.string(), "a b", "c"}));
  auto record = clients.record(static_cast<pid_t>(client.pid()));
  ASSERT_TRUE(record);
  // The fake wine runs the client under the Windows path, as wine shows a program.
  EXPECT_EQ((*record)["argv"], json::array({"C:\\games\\VelmorWinSpawn.exe", "a b", "c"}));
  EXPECT_EQ((*record)["cwd"], exe.parent_path().string());

  // Without wine the failure says what is missing.
  const fs::path empty_bin = layout.path("empty-bin");
  fs::create_directories(empty_bin);
  ::setenv("PATH", empty_bin.c_str(), 1);
  auto none = start_process(exe, {}, exe.parent_path());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoWineText);
}

TEST_F(StartProcess, FailuresCarryTheSystemsText) {
  const fs::path not_executable = layout.path("game/plain.exe");
  test::write_file(not_executable, "not a program");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = layout.path("game");
  struct Case {
    fs::path exe, cwd;
    std::string error;
  } cases[] = {
      {layout.path("game/missing.exe"), folder, "No such file or directory"},
      {not_executable, folder, "Permission denied"},
      {not_executable, layout.path("no such folder"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.string());
    auto r = start_process(c.exe, {}, c.cwd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(StartProcess, AskingToCloseEndsAClientThatListensAndKillingEndsOneThatDoesNot) {
  const fs::path exe = layout.path("game/VelmorSpawnTestB.exe");
  test::FakeClients::install(exe);
  ProcessHandle polite = start(exe, {});
  ProcessHandle stubborn = start(exe, {"--ignore-sigterm"});
  ASSERT_TRUE(clients.record(static_cast<pid_t>(polite.pid())));
  ASSERT_TRUE(clients.record(static_cast<pid_t>(stubborn.pid())));

  ASSERT_TRUE(polite.ask_to_close());
  ASSERT_TRUE(stubborn.ask_to_close());
  EXPECT_TRUE(wait_until_ended(std::span(&polite, 1), 30s));
  // The stubborn one ignores the request (its record is written after it chose to).
  EXPECT_FALSE(wait_until_ended(std::span(&stubborn, 1), 200ms));
  EXPECT_TRUE(stubborn.running());
  ASSERT_TRUE(stubborn.kill());
  EXPECT_TRUE(wait_until_ended(std::span(&stubborn, 1), 30s));
  // A handle on an ended process signals nothing.
  EXPECT_FALSE(stubborn.kill());
}

TEST_F(StartProcess, OpensOnlyTheProcessTheSnapshotSaw) {
  const fs::path exe = layout.path("game/VelmorSpawnTestC.exe");
  test::FakeClients::install(exe);
  ProcessHandle client = start(exe, {});
  ASSERT_TRUE(clients.record(static_cast<pid_t>(client.pid())));
  auto snapshot = process_snapshot();
  ASSERT_TRUE(snapshot);
  auto it = std::find_if(snapshot->begin(), snapshot->end(),
                         [&](const ProcessEntry& e) { return e.pid == client.pid(); });
  ASSERT_NE(it, snapshot->end());
  const ProcessEntry seen = *it;

  // Another process under the same id (told apart by its start time) is not opened.
  ProcessEntry other = seen;
  other.start_time += 1;
  EXPECT_FALSE(open_process(other));
  EXPECT_FALSE(still_running(other));

  EXPECT_TRUE(still_running(seen));
  auto opened = open_process(seen);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->pid(), client.pid());
  ASSERT_TRUE(opened->kill());
  EXPECT_TRUE(wait_until_ended(std::span(&*opened, 1), 30s));
  EXPECT_FALSE(client.running());
  EXPECT_FALSE(still_running(seen));
  EXPECT_FALSE(open_process(seen));
}

}  // namespace
}  // namespace velmor::platform
