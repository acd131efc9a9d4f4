// A point where a started program waits (the test seam of test builds): the program opens the
// fifo and waits for its end; the test's open tells it that the program is there, its close lets
// the program go on.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/posix.h"
#include "support/eventually.h"

namespace velmor::test {

class HeldPoint {
 public:
  HeldPoint(const std::filesystem::path& dir, std::string point)
      : fifo_(dir / ("hold-" + point)), point_(std::move(point)) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  // The variables that make a started program wait at the point.
  std::map<std::string, std::string> env() const {
    return {{"VELMOR_TEST_HOLD_AT", point_}, {"VELMOR_TEST_HOLD_FIFO", fifo_.string()}};
  }
  // Whether a program waits at the point (within a generous bound); it stays there until release.
  bool reached() {
    return eventually([&] {
      writer_ = posix::Fd(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return static_cast<bool>(writer_);
    }, std::chrono::seconds(60));
  }
  void release() { writer_.reset(); }

 private:
  std::filesystem::path fifo_;
  std::string point_;
  posix::Fd writer_;
};

}  // namespace velmor::test
