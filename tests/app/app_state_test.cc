/*
 * Checks that one exclusive operation at a time can hold the application state. begin_exclusive
 * sets busy and clears an old cancel request, or answers err.busy and leaves both flags alone;
 * dropping the returned guard clears busy again. The state also hands out its paths as shared
 * snapshots.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmor::app {
namespace {

AppState make_state() { return AppState(std::make_shared<const AppPaths>(), Config{}, accounts::Book{}); }

TEST(BeginExclusive, OneGuardAtATimeAndEveryExitClearsBusy) {
  AppState state = make_state();
  state.cancel->store(true);
  {
    auto guard = begin_exclusive(state);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(state.busy.load());
    EXPECT_FALSE(state.cancel->load());  // a stale cancel request is forgotten

    state.cancel->store(true);  // a cancel aimed at the running operation...
    auto second = begin_exclusive(state);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "err.busy");
    EXPECT_TRUE(state.cancel->load());  // ...still reaches it
    EXPECT_TRUE(state.busy.load());

    auto moved = std::move(*guard);  // moving the guard keeps the operation running
    EXPECT_TRUE(state.busy.load());
  }
  EXPECT_FALSE(state.busy.load());

  // An operation that fails early drops its guard on the way out.
  auto failing = [&]() -> Result<int> {
    auto g = begin_exclusive(state);
    if (!g) return fail(g.error());
    return fail("err.noManifestUrl");
  };
  EXPECT_FALSE(failing());
  EXPECT_FALSE(state.busy.load());
  EXPECT_TRUE(begin_exclusive(state));
}

TEST(BeginExclusive, RacingCallersGetExactlyOneGuard) {
  AppState state = make_state();
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> granted{0}, busy{0};
    std::atomic<bool> go{false};
    // The guards outlive the threads: if a winner dropped its guard inside the thread, busy would
    // clear and a slower caller could also be granted one.
    std::vector<std::optional<ExclusiveGuard>> guards(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto g = begin_exclusive(state);
        if (g) {
          ++granted;
          // Each thread writes to the slot of its own index, so the vector needs no lock.
          guards[i].emplace(std::move(*g));
        } else {
          ++busy;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(busy.load(), 7);
    // Frees the state for the next round.
    guards.clear();
    EXPECT_FALSE(state.busy.load());
  }
}

TEST(AppState, PathsHandedOutStayAsTheyWere) {
  AppState state = make_state();
  auto before = state.paths();
  AppPaths next;
  next.game_dir = "/games/new";
  // Swaps in a new record instead of changing the old one, which before still keeps alive.
  state.paths_record.replace(std::make_shared<const AppPaths>(next));
  EXPECT_EQ(before->game_dir, "");
  EXPECT_EQ(state.paths()->game_dir, "/games/new");
}

}  // namespace
}  // namespace velmor::app
