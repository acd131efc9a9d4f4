#include "patcher/rate_limit.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(RateLimiter, WaitsFollowTheSharedDebt) {
  const auto t0 = RateLimiter::Clock::time_point{} + seconds(100);
  struct Step {
    milliseconds at;  // since t0
    std::uint64_t bytes;
    nanoseconds wait;
  };
  struct Case {
    const char* name;
    std::uint64_t kib;
    std::vector<Step> steps;
  } cases[] = {
      {"one second's worth passes, the next waits a second", 100,
       {{milliseconds(0), 102400, nanoseconds(0)}, {milliseconds(0), 102400, seconds(1)}}},
      {"a large first charge waits at most 2 s", 100, {{milliseconds(0), 409600, seconds(2)}}},
      {"the debt drains while time passes", 100,
       {{milliseconds(0), 204800, seconds(1)}, {milliseconds(2000), 102400, nanoseconds(0)},
        {milliseconds(2000), 51200, milliseconds(500)}}},
      {"time slept is taken off at the next charge", 100,
       {{milliseconds(0), 307200, seconds(2)}, {milliseconds(2000), 0, nanoseconds(0)}}},
      {"no limit never waits", 0, {{milliseconds(0), 1ull << 40, nanoseconds(0)}}},
      {"a huge limit saturates", 1ull << 60, {{milliseconds(0), 1ull << 62, nanoseconds(0)}}},
  };
  for (const auto& c : cases) {
    RateLimiter limiter(c.kib, t0);
    for (const auto& s : c.steps) {
      auto wait = limiter.charge(s.bytes, t0 + s.at);
      EXPECT_NEAR(double(wait.count()), double(s.wait.count()), 1e3) << c.name;
    }
  }
  EXPECT_EQ(RateLimiter(1ull << 54).rate(), ~0ull);
  EXPECT_EQ(RateLimiter(20480).rate(), 20480ull * 1024);
}

}  // namespace
}  // namespace velmor
