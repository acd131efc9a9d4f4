// The download speed limit: one leaky bucket shared by every download of one update run or
// self-update. Every byte a download receives is owed; the debt drains at the configured rate, up to
// one second's worth of it passes freely, and beyond that the download waits until the excess has
// drained. The lock is held only while the bucket is updated, never while a download waits.
//
// A download charges a block only after it has it, so the block it takes right after a wait is in
// hand before the limiter hears of it: with several downloads each one's next block would come on
// top of the shared budget. So each download charges through a Transfer, which books its next block,
// as large as the one just charged, together with the bytes received, waits for the booking too,
// and settles it against what that block brings. A Transfer that ends gives its booking back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/mutex.h"

namespace velmor::patcher {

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

  // One download's account with the limiter, used by that download's thread only. Without a
  // limiter, or without a limit, it neither locks nor reads the clock.
  class Transfer {
   public:
    explicit Transfer(std::shared_ptr<RateLimiter> limiter,
                      std::shared_ptr<const std::atomic<bool>> cancel = nullptr);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Charges `n` bytes received at `now` and answers how long to wait before the next read.
    std::chrono::nanoseconds charge(std::uint64_t n, Clock::time_point now);

    // Charges `n` bytes received now and sleeps the calling thread for the wait; a raised cancel
    // flag ends the wait early. Answers false when the flag ended it, true when it ran its time.
    bool throttle(std::uint64_t n);

   private:
    bool limited() const { return limiter_ && limiter_->rate_ != 0; }

    std::shared_ptr<RateLimiter> limiter_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
    std::uint64_t booked_ = 0;  // the next read, already owed
  };

 private:
  // Takes the lock: drains the debt up to `now`, replaces `booked` bytes owed by the `received`
  // ones, owes `book` more and answers the wait.
  std::chrono::nanoseconds settle(std::uint64_t received, std::uint64_t booked, std::uint64_t book,
                                  Clock::time_point now);
  // Gives back bytes booked for a read that will not come.
  void release(std::uint64_t booked);

  const std::uint64_t rate_;
  Mutex mutex_;
  Clock::time_point last_ VELMOR_GUARDED_BY(mutex_);
  // Bytes owed that the rate has not drained. A release may take it below 0 until the next charge;
  // a charge never leaves it below the bytes it books, so idle time is not saved up.
  double owed_ VELMOR_GUARDED_BY(mutex_) = 0.0;
};

}  // namespace velmor::patcher
