#include "patcher/rate_limit.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

namespace velmor::patcher {
namespace {

// How often a waiting download looks at the cancel flag.
constexpr std::chrono::milliseconds kCancelPoll{100};
// The longest wait answered, in seconds; keeps absurd byte counts at a tiny rate within a duration.
constexpr double kLongestWait = 1e6;

std::uint64_t bytes_per_second(std::uint64_t kib) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return kib >= (std::uint64_t{1} << 54) ? kMax : kib << 10;
}

}  // namespace

RateLimiter::RateLimiter(std::uint64_t speed_limit_kib, Clock::time_point now)
    : rate_(bytes_per_second(speed_limit_kib)), last_(now) {}

std::chrono::nanoseconds RateLimiter::settle(std::uint64_t received, std::uint64_t booked,
                                             std::uint64_t book, Clock::time_point now) {
  const double rate = static_cast<double>(rate_);
  double owed;
  {
    Lock lock(mutex_);
    const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    last_ = std::max(last_, now);
    // A booking is settled before the bucket is floored: a read that brought less than it booked
    // hands the difference to whoever charges next, a larger one owes the surplus.
    owed_ = owed_ - elapsed * rate + static_cast<double>(received) - static_cast<double>(booked);
    owed_ = std::max(0.0, owed_) + static_cast<double>(book);
    owed = owed_;
  }
  if (owed <= rate) return std::chrono::nanoseconds(0);
  const double wait = std::min((owed - rate) / rate, kLongestWait);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(wait * 1e9));
}

void RateLimiter::release(std::uint64_t booked) {
  Lock lock(mutex_);
  owed_ -= static_cast<double>(booked);
}

RateLimiter::Transfer::Transfer(std::shared_ptr<RateLimiter> limiter,
                                std::shared_ptr<const std::atomic<bool>> cancel)
    : limiter_(std::move(limiter)), cancel_(std::move(cancel)) {}

RateLimiter::Transfer::~Transfer() {
  if (limited() && booked_ != 0) limiter_->release(booked_);
}

std::chrono::nanoseconds RateLimiter::Transfer::charge(std::uint64_t n, Clock::time_point now) {
  if (!limited()) return std::chrono::nanoseconds(0);
  // The next block is taken to be as large as this one: while a download waits its data piles up,
  // and the client hands it over in blocks of its largest size.
  auto wait = limiter_->settle(n, booked_, n, now);
  booked_ = n;
  return wait;
}

bool RateLimiter::Transfer::throttle(std::uint64_t n) {
  if (!limited()) return true;
  const auto now = Clock::now();
  const auto until = now + charge(n, now);
  for (auto t = now; t < until; t = Clock::now()) {
    if (cancel_ && cancel_->load()) return false;
    std::this_thread::sleep_until(std::min(until, t + kCancelPoll));
  }
  return true;
}

}  // namespace velmor::patcher
