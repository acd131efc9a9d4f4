// The gate in front of the data root's writers: the move waits for the commands that are to write,
// the end of the process for the writes under way, and afterwards every writer is turned away.
#include "app/data_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/store.h"
#include "app/account_commands.h"
#include "app/app_state.h"
#include "app/boot_commands.h"
#include "app/config_commands.h"
#include "app/patcher_commands.h"
#include "app/self_update_commands.h"
#include "core/error_keys.h"
#include "core/runtime.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/recording_shell.h"
#include "support/trees.h"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What happened, in the order it happened, across threads.
class Steps {
 public:
  void add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

bool refused(const auto& result) { return !result && is(result.error(), err::closing); }

TEST(DataGate, TheMoveWaitsForTheCommandsHoldingAPassThenSealsTheGate) {
  DataGate gate;
  Steps steps;
  std::promise<void> entered, waiting, checked;
  std::thread command([&] {
    auto pass = gate.enter();
    EXPECT_TRUE(pass);
    steps.add("entered");
    entered.set_value();
    waiting.get_future().wait();
    // While the move waits: a writer with a pass writes, a new command and a writer without one
    // are turned away.
    EXPECT_TRUE(refused(gate.enter()));
    EXPECT_TRUE(refused(gate.writing()));
    {
      auto writing = gate.writing(&*pass);
      EXPECT_TRUE(writing);
      steps.add("written");
    }
    checked.set_value();
  });
  entered.get_future().wait();

  auto closed = gate.close_for_move(60s, [&](std::size_t passes) {
    EXPECT_EQ(passes, 1u);
    waiting.set_value();
  });
  steps.add("closed");
  ASSERT_TRUE(closed) << closed.error().message;
  checked.get_future().wait();
  command.join();
  EXPECT_EQ(steps.all(), (std::vector<std::string>{"entered", "written", "closed"}));

  // Sealed: nobody writes any more, and a second move is refused.
  EXPECT_TRUE(refused(gate.enter()));
  EXPECT_TRUE(refused(gate.writing()));
  EXPECT_TRUE(refused(gate.close_for_move(0ms)));
  // A move that failed after all: the launcher runs on and writes again.
  gate.reopen();
  EXPECT_TRUE(gate.enter());
  EXPECT_TRUE(gate.writing());
}

TEST(DataGate, AMoveWhoseCommandsDoNotEndInTimeIsBusyAndTheGateOpensAgain) {
  DataGate gate;
  auto pass = gate.enter();
  ASSERT_TRUE(pass);
  auto closed = gate.close_for_move(0ms);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is(closed.error(), err::busy)) << closed.error().message;
  EXPECT_TRUE(gate.enter());
  EXPECT_TRUE(gate.writing());
}

// The move in two steps, as a move that waits off its own thread takes them: with nothing out the
// gate seals at once; with a command out the wait ends with it, or with the end of the process.
TEST(DataGate, AMoveWaitingElsewhereEndsWithItsCommandsOrWithTheProcess) {
  {
    DataGate gate;
    auto closing = gate.begin_close();
    ASSERT_TRUE(closing);
    EXPECT_TRUE(closing->sealed);
    EXPECT_TRUE(refused(gate.writing()));
  }
  for (const bool process_ends : {false, true}) {
    SCOPED_TRACE(process_ends ? "the process ends" : "the command ends");
    DataGate gate;
    std::optional<DataGate::Pass> pass(*gate.enter());
    auto closing = gate.begin_close();
    ASSERT_TRUE(closing);
    EXPECT_FALSE(closing->sealed);
    EXPECT_EQ(closing->passes, 1u);
    auto waited = std::async(std::launch::async, [&] { return gate.wait_closed(60s); });
    if (process_ends) gate.seal();
    else pass.reset();
    auto closed = waited.get();
    if (process_ends) {
      ASSERT_FALSE(closed);
      EXPECT_TRUE(is(closed.error(), err::closing)) << closed.error().message;
    } else {
      EXPECT_TRUE(closed) << closed.error().message;
    }
    EXPECT_TRUE(refused(gate.writing()));  // sealed either way
  }
}

TEST(DataGate, TheEndOfTheProcessWaitsForTheWriteUnderWayAndRefusesTheRest) {
  DataGate gate;
  Steps steps;
  auto pass = gate.enter();  // a command whose request is still out
  ASSERT_TRUE(pass);
  std::promise<void> sealing;
  auto writing = gate.writing();
  ASSERT_TRUE(writing);
  std::thread writer([&, w = std::move(*writing)]() mutable {
    sealing.get_future().wait();
    steps.add("written");
    { auto done = std::move(w); }
  });
  gate.seal([&] {
    // From here on no write starts, also not the command's that entered before.
    EXPECT_TRUE(refused(gate.writing(&*pass)));
    EXPECT_TRUE(refused(gate.enter()));
    sealing.set_value();
  });
  steps.add("sealed");
  writer.join();
  EXPECT_EQ(steps.all(), (std::vector<std::string>{"written", "sealed"}));
  EXPECT_TRUE(refused(gate.writing(&*pass)));
}

// Once the data root is being left, every command that writes it answers err.closing and writes
// nothing, before it asks anything of the network.
TEST(DataGate, EveryWritingCommandIsRefusedOnceTheGateIsSealed) {
  test::TempDir tmp;
  auto paths = std::make_shared<AppPaths>();
  paths->exe_dir = paths->data_dir = tmp.path() / "launcher";
  paths->game_dir = tmp.path() / "game";
  fs::create_directories(paths->game_dir);
  test::fill_data(paths->data_dir / "data");
  test::write_file(paths->data_dir / "cache" / "filecache.json", "{}");
  accounts::Book book;
  book.install_id = "0123456789abcdef0123456789abcdef";
  book.accounts = {{.id = "a1", .login = "alice"}};
  Config config;
  config.server.authUrl = "http://127.0.0.1:1/api";
  config.server.allowHttpAuth = true;
  AppState state(paths, config, book);
  Locked(state.pending_sign_ins)->emplace("T", accounts::PendingSignIn{});
  test::RecordingShell shell;
  Runtime runtime(1, 1);
  App app{state, shell, runtime};
  const auto before = test::tree(tmp.path());

  state.data.seal();
  struct Case {
    const char* name;
    Answer (*run)(App&, const Args&);
    json args;
  } cases[] = {
      {"save_config", save_config, {{"config", json::object()}}},
      {"reset_config", reset_config, json::object()},
      {"clear_cache", clear_cache, json::object()},
      {"set_game_dir", set_game_dir, {{"dir", paths->game_dir.string()}}},
      {"accounts_select", accounts_select, {{"ids", json::array({"a1"})}}},
      {"accounts_reorder", accounts_reorder, {{"order", json::array({"a1"})}}},
      {"account_save (edit)", account_save, {{"account", {{"id", "a1"}, {"login", "alice"}, {"nick", "N"}}}}},
      {"account_save (sign-in)", account_save, {{"account", {{"login", "bob"}, {"password", "pw"}}}}},
      {"account_verify", account_verify, {{"ticket", "T"}, {"code", "123456"}}},
      {"account_sign_out", account_sign_out, {{"id", "a1"}}},
      {"account_delete", account_delete, {{"id", "a1"}}},
      {"check_updates", check_updates, {{"mode", "quick"}}},
      {"start_update", start_update, json::object()},
      {"update_launcher", update_launcher, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.run(app, Args(c.name, c.args));
    ASSERT_FALSE(answer);
    EXPECT_EQ(error_to_string(answer.error()), err::closing);
  }
  EXPECT_EQ(test::tree(tmp.path()), before);
  EXPECT_EQ(Locked(state.accounts)->accounts.size(), 1u);
  EXPECT_TRUE(shell.ops().empty());
}

}  // namespace
}  // namespace velmor::app
