// Running clients: the list joined with the launched-client table, the token lookup in that table,
// the stop, and the close-after-launch watcher.
#include "game/clients.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "game/launched_client.h"
#include "game/running_clients.h"
#include "platform/process_control.h"
#include "support/fake_client.h"
#include "support/headless.h"

namespace velmor::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Pids = std::vector<std::uint32_t>;

// A handle on a process that has ended.
platform::ProcessHandle ended_process(const fs::path& exe) {
  auto p = platform::start_process(exe, {}, exe.parent_path());
  EXPECT_TRUE(p);
  EXPECT_TRUE(p->kill());
  EXPECT_TRUE(platform::wait_until_ended(std::span(&*p, 1), 30s));
  return *p;
}

class RunningClients : public ::testing::Test {
 protected:
  void SetUp() override {
    clients.export_env();
    test::FakeClients::install(exe);
  }
  void TearDown() override {
    for (const auto& h : started) (void)h.kill();
  }
  // A fake client named `name` (copied next to the others), once it runs.
  platform::ProcessHandle start(const std::string& name, std::vector<std::string> args = {}) {
    const fs::path copy = layout.path("game") / name;
    if (!fs::exists(copy)) test::FakeClients::install(copy);
    auto h = platform::start_process(copy, args, copy.parent_path());
    EXPECT_TRUE(h);
    started.push_back(*h);
    EXPECT_TRUE(clients.record(static_cast<pid_t>(h->pid())));
    return *h;
  }
  // The scan over the given client names only, so that clients of tests running beside this one
  // are never among the targets.
  std::vector<platform::ProcessEntry> scan(const std::vector<std::string>& names) {
    std::vector<Profile> profiles;
    for (const auto& n : names) {
      Profile p;
      p.exe = n;
      profiles.push_back(p);
    }
    auto found = find_running_client_entries(profiles);
    EXPECT_TRUE(found);
    std::erase_if(*found, [&](const platform::ProcessEntry& e) {
      return std::find(names.begin(), names.end(), e.image) == names.end();
    });
    return *found;
  }

  test::Layout layout;
  test::FakeClients clients{layout.path("records")};
  fs::path exe = layout.path("game/VelmorClientsTest.exe");
  std::vector<platform::ProcessHandle> started;
};

TEST_F(RunningClients, TheListJoinsTheTableAndDropsEntriesOfEndedProcesses) {
  platform::ProcessHandle running = start("VelmorClientsTest.exe");
  const platform::ProcessHandle ended = ended_process(exe);
  LaunchedClients table;
  table[running.pid()] = LaunchedClient{"id-a", "alice", "Ali", running};
  // Not scanned (yet): under wine a client shows its name once wine's loader handed over to it.
  platform::ProcessHandle unseen = start("VelmorClientsTest.exe");
  table[unseen.pid()] = LaunchedClient{"id-b", "bob", "", unseen};
  table[77] = LaunchedClient{"id-c", "carol", "", ended};  // its process ended; 77 is someone else

  auto list = join_clients(Pids{running.pid(), 77, 55}, table);
  using Row = std::tuple<std::uint32_t, std::string, std::string, std::string>;
  std::vector<Row> rows;
  for (const Client& c : list) rows.emplace_back(c.pid, c.account, c.login, c.nick);
  EXPECT_EQ(rows, (std::vector<Row>{{running.pid(), "id-a", "alice", "Ali"}, {77, "", "", ""}, {55, "", "", ""}}));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.count(running.pid()));
  EXPECT_TRUE(table.count(unseen.pid()));

  // A failed scan is not "no client": nothing is listed and nothing is dropped.
  EXPECT_TRUE(join_clients(fail("cannot list /proc"), table).empty());
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(join_clients(Pids{}, table).empty());
  EXPECT_EQ(table.size(), 2u);
}

TEST_F(RunningClients, TheTokenLookupWantsThatProcessWithItsAccountAndLogin) {
  platform::ProcessHandle running = start("VelmorClientsTest.exe");
  LaunchedClients table;
  table[running.pid()] = LaunchedClient{"id-a", "alice.\xc3\xa4", "Ali", running};
  table[1] = LaunchedClient{"", "nobody", "", running};
  table[2] = LaunchedClient{"id-c", "carol", "", ended_process(exe)};
  // In no table: above the largest pid the system gives (a small one, such as 3, may be the running
  // client's own in a PID namespace that holds only this test).
  const std::uint32_t absent = 4194305;
  struct Case {
    std::uint32_t pid;
    std::string login;
    std::optional<std::string> account;
  } cases[] = {
      {running.pid(), "alice.\xc3\xa4", "id-a"},
      {running.pid(), "ALICE.\xc3\xa4", "id-a"},
      {running.pid(), "alice.\xc3\x84", std::nullopt},  // only A to Z fold
      {running.pid(), "alice", std::nullopt},
      {running.pid(), "bob", std::nullopt},
      {1, "nobody", std::nullopt},
      {2, "carol", std::nullopt},
      {absent, "alice", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    EXPECT_EQ(launched_account(table, c.pid, c.login), c.account);
  }
  // The check at the token socket's door: that very running process with an account, any login.
  EXPECT_TRUE(launched_process(table, running.pid()));
  for (std::uint32_t pid : {1u, 2u, absent}) EXPECT_FALSE(launched_process(table, pid)) << pid;
}

TEST_F(RunningClients, StopEndsTheRequestedClientsAndCountsThoseGone) {
  platform::ProcessHandle polite = start("VelmorStopPolite.exe");
  platform::ProcessHandle stubborn = start("VelmorStopStubborn.exe", {"--ignore-sigterm"});
  platform::ProcessHandle bystander = start("VelmorStopBystander.exe");
  const std::vector<std::string> names = {"VelmorStopPolite.exe", "VelmorStopStubborn.exe",
                                          "VelmorStopBystander.exe"};
  StopSettings quick;
  quick.grace = 300ms;
  // Only requested ids that are running clients; the test itself and an unknown id are untouched.
  const auto count = stop_clients(scan(names),
                                  {polite.pid(), stubborn.pid(), static_cast<std::uint32_t>(::getpid()), 1},
                                  quick);
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(polite.running());
  EXPECT_FALSE(stubborn.running());  // it ignored the request and was killed
  EXPECT_TRUE(bystander.running());
  // A foreign process alone: nothing touched, nothing counted.
  EXPECT_EQ(stop_clients(scan(names), {static_cast<std::uint32_t>(::getpid())}, quick), 0u);
  EXPECT_TRUE(bystander.running());
  // An empty request stops every scanned client.
  platform::ProcessHandle another = start("VelmorStopPolite.exe");
  EXPECT_EQ(stop_clients(scan(names), {}, quick), 2u);
  EXPECT_FALSE(bystander.running());
  EXPECT_FALSE(another.running());
  EXPECT_EQ(stop_clients(scan(names), {}, quick), 0u);
}

TEST_F(RunningClients, StopNeverSignalsAProcessThatTookAScannedId) {
  platform::ProcessHandle client = start("VelmorStopReused.exe");
  auto entries = scan({"VelmorStopReused.exe"});
  ASSERT_EQ(entries.size(), 1u);
  // The scan saw an earlier process under this id: the one running now is not it.
  entries[0].start_time -= 1;
  EXPECT_EQ(stop_clients(entries, {}, {}), 1u);  // the scanned one is gone
  EXPECT_TRUE(client.running());
}

TEST(WatchStep, EndsTheProgramOnlyWhenHiddenAndNoClientRuns) {
  struct Case {
    std::optional<bool> visible;
    Result<Pids> scan;
    WatchStep step;
  } cases[] = {
      {std::nullopt, Pids{}, WatchStep::end},
      {true, Pids{}, WatchStep::end},
      {true, Pids{7}, WatchStep::end},
      {false, Pids{7}, WatchStep::wait},
      {false, fail("cannot list /proc"), WatchStep::wait},
      {false, Pids{}, WatchStep::exit_program},
  };
  for (const auto& c : cases) EXPECT_EQ(watch_step(c.visible, c.scan), c.step);
}

TEST(WatchClients, ChecksAfterEachPauseUntilItEndsOrEndsTheProgram) {
  Runtime runtime{2, 2};
  struct Case {
    std::deque<std::optional<bool>> windows;
    std::deque<Result<Pids>> scans;
    int exit_code;  // -1: the program is not ended
    std::size_t scans_left;
  } cases[] = {
      {{false, false, false}, {Pids{9}, fail("cannot list /proc"), Pids{}}, 0, 0},
      {{false, true}, {Pids{9}, Pids{}}, -1, 1},
      {{std::nullopt}, {Pids{}}, -1, 1},
  };
  for (auto& c : cases) {
    std::mutex m;
    int exit_code = -1;
    WatchHooks hooks;
    hooks.interval = 1ms;
    hooks.window_visible = [&] {
      std::lock_guard lock(m);
      auto v = c.windows.front();
      c.windows.pop_front();
      return v;
    };
    hooks.scan = [&] {
      std::lock_guard lock(m);
      auto s = c.scans.front();
      c.scans.pop_front();
      return s;
    };
    hooks.exit = [&](int code) {
      std::lock_guard lock(m);
      exit_code = code;
    };
    asio::co_spawn(runtime.io(), watch_clients(runtime, hooks), asio::use_future).get();
    EXPECT_EQ(exit_code, c.exit_code);
    EXPECT_EQ(c.scans.size(), c.scans_left);
    EXPECT_TRUE(c.windows.empty());
  }
}

}  // namespace
}  // namespace velmor::game
