/*
 * Polls a condition, asking it before looking at the clock, so it runs at least once even with a
 * zero timeout.
 */
#include "support/eventually.h"

#include <thread>

namespace velmor::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velmor::test
