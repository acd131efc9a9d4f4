// One launcher per user: the second start is answered and told to end.
#include <glib.h>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "e2e/window/window_support.h"
#include "e2e/window/x_session.h"
#include "shell/gtk/single_instance.h"
#include "support/fixtures.h"

namespace velmor::gtk {
namespace {

// Stem of the file names the tests look for in the directory given to acquire(): the literals
// ending in .sock and .lock below must change with it.
constexpr std::string_view kId = "net.velmor.launcher";

TEST(SingleInstance, SecondStartIsForwardedToTheFirst) {
  test::TempDir dir;
  auto first = SingleInstance::acquire(kId, dir.path().string());
  ASSERT_EQ(first.role(), SingleInstance::Role::first);
  struct stat st {};
  // st_mode also carries the file type, so only the permission bits are compared: the socket is
  // for its owner alone.
  ASSERT_EQ(::stat((dir.path() / "net.velmor.launcher.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int calls = 0;
  first.watch([&] { ++calls; });
  for (int round = 1; round <= 2; ++round) {
    // acquire() waits for the first instance's answer, so it runs on another thread while this one
    // pumps the main context; called here, it would wait with nobody pumping.
    auto second = std::async(std::launch::async, [&] {
      return SingleInstance::acquire(kId, dir.path().string()).role();
    });
    ASSERT_TRUE(test::x::wait_until(
        [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10,
        [] { test::window::pump(); }));
    EXPECT_EQ(second.get(), SingleInstance::Role::forwarded);
    // One call for each forwarded start: 1 after round 1, 2 after round 2, so the watch outlives
    // its first answer.
    EXPECT_EQ(calls, round);
  }
}

TEST(SingleInstance, TheFirstAgainOnceTheHolderIsGone) {
  test::TempDir dir;
  {
    auto first = SingleInstance::acquire(kId, dir.path().string());
    ASSERT_EQ(first.role(), SingleInstance::Role::first);
  }
  // Its socket file is still there; the lock is free again.
  auto next = SingleInstance::acquire(kId, dir.path().string());
  EXPECT_EQ(next.role(), SingleInstance::Role::first);
}

TEST(SingleInstance, LockTakenButNobodyAnswersStartsUnguarded) {
  test::TempDir dir;
  // flock conflicts between separate opens even within one process, so this descriptor stands in
  // for another holder, one without a socket.
  const int fd = ::open((dir.path() / "net.velmor.launcher.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(SingleInstance::acquire(kId, dir.path().string()).role(), SingleInstance::Role::unguarded);
  ::close(fd);
}

}  // namespace
}  // namespace velmor::gtk
