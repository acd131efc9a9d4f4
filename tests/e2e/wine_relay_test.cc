// The wine relay's rules under real wine, with the Windows pipe peer (tests/fixtures/wine_pipe_peer.c,
// built with mingw-w64) as launched clients and as processes beside them: peers that are not
// launched clients are answered before their line is read, so none holds an instance; one launched
// client holds only its share of connections; a connection whose process has ended is unknown; a
// relay that ends while a client runs is started again. One test case, so that its private wine
// prefix boots once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/wine_stage.h"
#include "platform/process_control.h"
#include "support/fake_client.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/tokens.h"
#include "support/wine.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using test::kGame;
const std::string kOk = "OK " + kGame + "\n";


TEST(WineRelay, PeersBesideAreAnsweredAtOnceAClientHoldsItsShareAndAnEndedRelayComesBack) {
  test::WineStage stage(VELMOR_WINE_PIPE_PEER_EXE, "VE2EWinPeer.exe");
  auto& service = stage.service;
  auto& app = stage.app;
  const fs::path &exe = stage.exe, &out = stage.out, &prefix = stage.prefix;
  auto win = [&stage](const std::string& name) { return stage.win(name); };
  auto wait_file = [&out](const std::string& name) -> std::optional<std::string> {
    if (!test::eventually([&] { return fs::exists(out / name); }, 120s)) return std::nullopt;
    return test::read_file(out / name);
  };
  auto profile = [&stage](const std::string& id, const std::string& args) { return stage.profile(id, args); };
  const std::string alice = stage.start(
      json::array({profile("again", "--out=" + win("again.txt") + " --again=" + win("go") + " --ask=alice"),
                   profile("cap", "--out=" + win("cap.txt") + " --cap=3 --ask=alice"),
                   profile("handoff", "--out=" + win("handoff.txt") + " --handoff --ask=alice")}));
  service.scenario({{"game-token", {{{"json", {{"token", kGame}}}}}}});
  json pids = json::array();
  auto launch = [&](const std::string& id) {
    const json launched = app->ok("launch_game", {{"request", {{"profile", id}, {"accounts", {alice}}}}}, 300s);
    ASSERT_EQ(launched["started"].size(), 1u) << launched.dump();
    pids.push_back(launched["started"][0]["pid"]);
  };

  // A launched client that stays (the launch waits for the relay, and so for the prefix's boot).
  launch("again");
  EXPECT_EQ(wait_file("again.txt"), kOk);

  // Processes beside it, silent and trickling, each holding 20 connections: every connection is
  // answered before anything of it is read.
  std::vector<platform::ProcessHandle> beside;
  const struct {
    const char* out;
    bool trickle;
  } peers[] = {{"silent.txt", false}, {"trickle.txt", true}};
  for (const auto& peer : peers) {
    std::vector<std::string> args = {"--hold=20", "--out=" + win(peer.out)};
    if (peer.trickle) args.push_back("--trickle");
    auto started = platform::start_process(exe, args, exe.parent_path());
    ASSERT_TRUE(started) << started.error().message;
    beside.push_back(*started);
  }
  std::string unknowns = "ERR unknown\n";
  for (int i = 1; i < 20; ++i) unknowns += "|ERR unknown\n";
  EXPECT_EQ(wait_file("silent.txt"), unknowns);
  EXPECT_EQ(wait_file("trickle.txt"), unknowns);

  // With those connections still open, a launched client that holds three silent connections gets
  // a fourth closed without a reply, and its three served.
  launch("cap");
  EXPECT_EQ(wait_file("cap.txt"), "<no reply>|" + kOk + "|" + kOk + "|" + kOk);

  // A launched client hands its connection to a child and ends: the connection's process has ended.
  launch("handoff");
  EXPECT_EQ(wait_file("handoff.txt"), "ERR unknown\n");

  // The relay, killed while a client runs, comes back and says so; the client is served again.
  const std::vector<pid_t> relays = test::token_relays(prefix);
  ASSERT_EQ(relays.size(), 1u);
  ASSERT_EQ(::kill(relays[0], SIGKILL), 0);
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto now = test::token_relays(prefix);
        return now.size() == 1 && now[0] != relays[0];
      },
      120s));
  EXPECT_TRUE(test::eventually(
      [&] { return app->stderr_text().find("the relay serves again") != std::string::npos; }, 120s))
      << app->stderr_text();
  test::write_file(out / "go", "");
  EXPECT_EQ(wait_file("again.txt.2"), kOk);

  for (const auto& p : beside) (void)p.kill();
  (void)app->call("stop_clients", {{"pids", pids}}, 120s);
  EXPECT_EQ(app->finish(), 0);
  EXPECT_TRUE(test::eventually([&] { return test::token_relays(prefix).empty(); }, 60s));
}

}  // namespace
}  // namespace velmor
