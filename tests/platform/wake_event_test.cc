/*
 * Drives one wake event from a second thread and reads its state through wait_readable, so each
 * step builds on what the step before left pending.
 */
#include "platform/wake_event.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;

TEST(WakeEvent, SignalsFromAnyThreadWakeTheWaiterUntilItClears) {
  auto wake = WakeEvent::create();
  ASSERT_TRUE(wake);
  const std::array<int, 1> fds = {wake->fd()};
  EXPECT_EQ(posix::wait_readable(fds, 0ms), 0u);

  std::thread([&] {
    wake->signal();
    wake->signal();
  }).join();
  // join() has returned, so both signals are already made; the result counts ready descriptors,
  // hence 1.
  EXPECT_EQ(posix::wait_readable(fds), 1u);
  wake->clear();  // both signals at once
  EXPECT_EQ(posix::wait_readable(fds, 0ms), 0u);
  wake->clear();  // nothing to take: it does not block

  const WakeEvent empty;
  EXPECT_EQ(empty.fd(), -1);
  empty.signal();
  empty.clear();
}

}  // namespace
}  // namespace velmor::platform
