#include "patcher/rate_limit.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace velmor {
namespace {

std::uint64_t bytes_per_second(std::uint64_t kib) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return kib >= (std::uint64_t{1} << 54) ? kMax : kib << 10;
}

}  // namespace

RateLimiter::RateLimiter(std::uint64_t speed_limit_kib, Clock::time_point now)
    : rate_(bytes_per_second(speed_limit_kib)), last_(now) {}

std::chrono::nanoseconds RateLimiter::charge(std::uint64_t n, Clock::time_point now) {
  if (rate_ == 0) return std::chrono::nanoseconds(0);
  const double rate = static_cast<double>(rate_);
  double owed;
  {
    std::lock_guard lock(mutex_);
    double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    last_ = std::max(last_, now);
    owed_ = std::max(0.0, owed_ - elapsed * rate) + static_cast<double>(n);
    owed = owed_;
  }
  if (owed <= rate) return std::chrono::nanoseconds(0);
  double wait = std::min((owed - rate) / rate, 2.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(wait * 1e9));
}

void RateLimiter::throttle(std::uint64_t n) {
  if (rate_ == 0) return;
  auto wait = charge(n, Clock::now());
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

}  // namespace velmor
