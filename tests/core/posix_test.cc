#include "core/posix.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>

namespace velmor::posix {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  Fd read_end, write_end;
};

TEST(Posix, WaitReadableNamesTheDescriptorsThatAReadWouldNotBlockOn) {
  Pipe quiet, busy;
  const std::array<int, 3> fds = {quiet.read_end.get(), -1, busy.read_end.get()};
  EXPECT_EQ(wait_readable(fds, 0ms), 0u);  // nothing yet: the time passes

  ASSERT_TRUE(write_all(busy.write_end.get(), "ab"));
  EXPECT_EQ(wait_readable(fds, 0ms), 0b100u);
  EXPECT_EQ(wait_readable(fds), 0b100u);  // without a time-out too
  char got[8];
  auto n = read_some(busy.read_end.get(), got);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, std::optional<std::size_t>(2));

  // Its end is readable as well, and reads as 0.
  busy.write_end.reset();
  EXPECT_EQ(wait_readable(fds, 0ms), 0b100u);
  EXPECT_EQ(*read_some(busy.read_end.get(), got), std::optional<std::size_t>(0));

  std::array<int, 33> too_many;
  too_many.fill(quiet.read_end.get());
  EXPECT_FALSE(wait_readable(too_many, 0ms));
}

TEST(Posix, ANonBlockingReadWithoutBytesAnswersNothingAndACopySharesThePipe) {
  Pipe pipe;
  ASSERT_TRUE(set_nonblocking(pipe.read_end.get()));
  char got[8];
  auto none = read_some(pipe.read_end.get(), got);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto copy = duplicate(pipe.write_end.get());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->get(), pipe.write_end.get());
  EXPECT_EQ(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(write_all(copy->get(), "x"));
  EXPECT_EQ(*read_some(pipe.read_end.get(), got), std::optional<std::size_t>(1));

  EXPECT_FALSE(read_some(-1, got));
  EXPECT_FALSE(duplicate(-1));
  EXPECT_FALSE(set_nonblocking(-1));
}

}  // namespace
}  // namespace velmor::posix
