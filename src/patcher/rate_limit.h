// The download speed limit: one leaky bucket shared by every download of one update run or
// self-update. Each received block is charged; up to one second's worth of debt passes freely, beyond
// that the caller waits until the excess has drained, at most 2 seconds per charge. The lock is held
// only while the bucket is updated, never while a caller waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velmor {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `speed_limit_kib` in KiB per second; 0 means no limit.
  explicit RateLimiter(std::uint64_t speed_limit_kib, Clock::time_point now = Clock::now());
  static std::shared_ptr<RateLimiter> create(std::uint64_t speed_limit_kib) {
    return std::make_shared<RateLimiter>(speed_limit_kib);
  }

  // Bytes per second (saturating KiB × 1024); 0 when unlimited.
  std::uint64_t rate() const { return rate_; }

  // Charges `n` bytes received at `now` and answers how long the caller should wait (0 to 2 s).
  std::chrono::nanoseconds charge(std::uint64_t n, Clock::time_point now);

  // Charges `n` bytes now and sleeps the calling thread for the wait. Without a limit it neither
  // locks nor reads the clock.
  void throttle(std::uint64_t n);

 private:
  const std::uint64_t rate_;
  std::mutex mutex_;
  Clock::time_point last_;
  double owed_ = 0.0;
};

}  // namespace velmor
