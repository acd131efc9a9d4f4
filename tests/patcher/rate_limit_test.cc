#include "patcher/rate_limit.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <queue>
#include <thread>
#include <tuple>
#include <vector>

namespace velmor::patcher {
namespace {

using Clock = RateLimiter::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::time_point{} + seconds(100);

TEST(RateLimiter, WaitsFollowTheSharedDebt) {
  constexpr std::uint64_t kEnd = ~0ull;  // as bytes: the transfer ends
  struct Step {
    int transfer;
    milliseconds at;  // since t0
    std::uint64_t bytes;
    nanoseconds wait;
  };
  struct Case {
    const char* name;
    std::uint64_t kib;
    std::vector<Step> steps;
  } cases[] = {
      {"half a second's worth, with the next read booked, passes", 100,
       {{0, milliseconds(0), 51200, nanoseconds(0)}}},
      {"a second's worth waits a second, since the next read is booked too", 100,
       {{0, milliseconds(0), 102400, seconds(1)}}},
      {"a large read waits for the whole debt, however long", 100,
       {{0, milliseconds(0), 409600, seconds(7)}}},
      {"parallel transfers wait behind each other's bookings", 100,
       {{0, milliseconds(0), 51200, nanoseconds(0)}, {1, milliseconds(0), 51200, seconds(1)},
        {0, milliseconds(0), 51200, milliseconds(1500)}}},
      {"the debt drains while time passes: one read a second", 100,
       {{0, milliseconds(0), 102400, seconds(1)}, {0, milliseconds(1000), 102400, seconds(1)},
        {0, milliseconds(2000), 102400, seconds(1)}}},
      {"a read smaller than its booking gives back the rest", 100,
       {{0, milliseconds(0), 102400, seconds(1)}, {0, milliseconds(1000), 51200, nanoseconds(0)},
        {1, milliseconds(1000), 51200, seconds(1)}}},
      {"a larger one owes the surplus", 100,
       {{0, milliseconds(0), 51200, nanoseconds(0)}, {0, milliseconds(0), 102400, milliseconds(1500)}}},
      {"an ended transfer gives its booking back", 100,
       {{0, milliseconds(0), 102400, seconds(1)}, {0, milliseconds(0), kEnd, {}},
        {1, milliseconds(0), 102400, seconds(2)}}},
      {"idle time is not saved up", 100,
       {{0, milliseconds(0), 102400, seconds(1)}, {0, milliseconds(60000), 102400, nanoseconds(0)},
        {0, milliseconds(60000), 102400, seconds(1)}}},
      {"no limit never waits", 0,
       {{0, milliseconds(0), 1ull << 40, nanoseconds(0)}, {1, milliseconds(0), 1ull << 40, nanoseconds(0)}}},
      {"a huge limit saturates", 1ull << 60, {{0, milliseconds(0), 1ull << 62, nanoseconds(0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = std::make_shared<RateLimiter>(c.kib, t0);
    std::optional<RateLimiter::Transfer> transfers[2];
    for (auto& t : transfers) t.emplace(limiter);
    for (const auto& s : c.steps) {
      if (s.bytes == kEnd) {
        transfers[s.transfer].reset();
        continue;
      }
      auto wait = transfers[s.transfer]->charge(s.bytes, t0 + s.at);
      EXPECT_NEAR(double(wait.count()), double(s.wait.count()), 1e3);
    }
  }
  EXPECT_EQ(RateLimiter(1ull << 54).rate(), ~0ull);
  EXPECT_EQ(RateLimiter(20480).rate(), 20480ull * 1024);
}

// Downloads that take a block of `chunk` bytes whenever the limiter lets them, on a simulated clock, each wait
// ending 1 ms late; each download ends after `reads_per_file` reads (0: never) and the same caller
// starts the next one at once. Answers the bytes read over the first 30 s as a share of the limit.
double share_of_limit(std::uint64_t kib, std::size_t callers, std::uint64_t chunk, int reads_per_file) {
  const auto window = seconds(30);
  const auto late = milliseconds(1);
  auto limiter = std::make_shared<RateLimiter>(kib, t0);
  std::vector<std::optional<RateLimiter::Transfer>> transfers(callers);
  std::vector<int> reads(callers, 0);
  using Event = std::tuple<Clock::time_point, std::uint64_t, std::size_t>;  // when, order, caller
  std::priority_queue<Event, std::vector<Event>, std::greater<>> due;
  std::uint64_t order = 0;
  for (std::size_t i = 0; i < callers; ++i) {
    transfers[i].emplace(limiter);
    due.emplace(t0, order++, i);
  }
  std::uint64_t received = 0;
  while (std::get<0>(due.top()) <= t0 + window) {
    auto [at, ignored, i] = due.top();
    due.pop();
    if (reads_per_file != 0 && reads[i] == reads_per_file) {  // the file is done: the next one
      transfers[i].emplace(limiter);
      reads[i] = 0;
    }
    received += chunk;
    ++reads[i];
    auto wait = transfers[i]->charge(chunk, at);
    due.emplace(at + wait + (wait.count() > 0 ? nanoseconds(late) : nanoseconds(0)), order++, i);
  }
  return double(received) / (double(limiter->rate()) * double(window.count()));
}

TEST(RateLimiter, KeepsParallelDownloadsWithinFivePercentOverThirtySeconds) {
  for (std::uint64_t kib : {64, 1024, 20480}) {
    for (std::size_t callers : {1, 6}) {
      for (std::uint64_t chunk : {16 << 10, 128 << 10}) {
        for (int reads_per_file : {0, 1}) {
          SCOPED_TRACE(testing::Message() << kib << " KiB/s, " << callers << " downloads of "
                                          << (chunk >> 10) << " KiB reads, "
                                          << (reads_per_file == 0 ? "one long file each" : "one read per file"));
          EXPECT_NEAR(share_of_limit(kib, callers, chunk, reads_per_file), 1.0, 0.05);
        }
      }
    }
  }
}

TEST(RateLimiter, WithoutALimitOrALimiterNothingWaits) {
  RateLimiter::Transfer none(nullptr);
  EXPECT_EQ(none.charge(1ull << 40, t0).count(), 0);
  EXPECT_TRUE(none.throttle(1ull << 40));
  RateLimiter::Transfer unlimited(RateLimiter::create(0));
  EXPECT_EQ(unlimited.charge(1ull << 40, t0).count(), 0);
  EXPECT_TRUE(unlimited.throttle(1ull << 40));
}

// `transfer->throttle(n)` on a thread of its own, answered through the future. The thread is let go:
// a wait that never ends then fails the test at its bound instead of holding it at its end.
std::future<bool> throttle_apart(std::shared_ptr<RateLimiter::Transfer> transfer, std::uint64_t n) {
  std::packaged_task<bool()> task([transfer, n] { return transfer->throttle(n); });
  auto answer = task.get_future();
  std::thread(std::move(task)).detach();
  return answer;
}

TEST(RateLimiter, ACancelEndsTheWait) {
  // At 1 KiB/s a read of 1 GiB owes days: the raised flag ends the wait once it began, and one
  // raised before a wait ends it at once. The bound only keeps a broken wait from holding the
  // test until its time-out; a working one ends as soon as the flag is seen.
  constexpr auto kBound = std::chrono::minutes(5);
  auto limiter = RateLimiter::create(1);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto transfer = std::make_shared<RateLimiter::Transfer>(limiter, cancel);
  auto waited = throttle_apart(transfer, 1ull << 30);
  // The wait has begun once the read is owed: another download would now wait for hours.
  RateLimiter::Transfer probe(limiter);
  while (probe.charge(0, Clock::now()) < std::chrono::hours(1)) {
    ASSERT_NE(waited.wait_for(seconds(0)), std::future_status::ready) << "the read was never owed";
    std::this_thread::yield();
  }
  cancel->store(true);
  ASSERT_EQ(waited.wait_for(kBound), std::future_status::ready) << "the cancel did not end the wait";
  EXPECT_FALSE(waited.get());
  auto again = throttle_apart(transfer, 1ull << 30);
  ASSERT_EQ(again.wait_for(kBound), std::future_status::ready) << "a raised flag did not end the wait";
  EXPECT_FALSE(again.get());
}

}  // namespace
}  // namespace velmor::patcher
