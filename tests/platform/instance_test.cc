// The first launcher's side of the single-instance rule: how it takes the reports of later starts.
// The later start's side, with real processes, is in tests/e2e/second_start_test.cc.
#include "platform/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/local_socket.h"
#include "support/headless.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A first launcher's report server on a socket of the test's own, run by two threads.
class SecondStarts : public ::testing::Test {
 protected:
  void serve(ReportSettings settings = {.deadline = 30s}) {
    auto listening = listen_local(path_, SOMAXCONN);
    ASSERT_TRUE(listening) << listening.error().message;
    auto served = serve_second_starts(io_, std::move(*listening), [this] {
      std::lock_guard lock(mutex_);
      ++starts_;
      changed_.notify_all();
    }, settings);
    ASSERT_TRUE(served) << served.error().message;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  posix::Fd connect() {
    Reached reached = connect_local(path_);
    EXPECT_EQ(reached.reach, Reach::connected);
    timeval limit{30, 0};
    ::setsockopt(reached.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return std::move(reached.fd);
  }

  // Everything the server sends on `fd` until it closes it.
  static std::string answer(int fd) {
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

  // Sends `bytes`, ends this side's writing, and answers what came back.
  std::string exchange(const std::string& bytes) {
    posix::Fd fd = connect();
    if (!bytes.empty()) {
      EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
    }
    ::shutdown(fd.get(), SHUT_WR);
    return answer(fd.get());
  }

  bool wait_starts(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return starts_ >= n; });
  }
  int starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  test::Layout layout_;
  fs::path path_ = layout_.runtime_dir() / "velmor-launcher.sock";
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int starts_ = 0;
};

TEST_F(SecondStarts, OnlyAWholeReportLineCounts) {
  serve();
  struct Case {
    const char* name;
    std::string sent;
    bool counts;
  } cases[] = {
      {"nothing", "", false},
      {"half a line", R"({"cwd":"/ho)", false},
      {"a report without its line feed", R"({"cwd":"/home"})", false},
      {"a line that is no JSON", "second start\n", false},
      {"a line that is no object", "[\"/home\"]\n", false},
      {"a line over the limit", std::string(kReportLimit, ' ') + "{}\n", false},
      {"a report", R"({"cwd":"/home"})" "\n", true},
      {"a report with CR LF and bytes after it", "{\"cwd\":\"/\"}\r\nmore", true},
      {"an empty object", "{}\n", true},
  };
  int counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is complete once the server has closed the connection, so a count it made is
    // on its way; one for a line that does not count would have been made by then too.
    EXPECT_EQ(exchange(c.sent), c.counts ? std::string(kReportTaken) : "");
    if (c.counts) {
      ASSERT_TRUE(wait_starts(++counted));
    }
    EXPECT_EQ(starts(), counted);
  }
}

TEST_F(SecondStarts, HeldConnectionsNeitherHoldUpAReportNorCount) {
  serve();
  std::vector<posix::Fd> silent, half;
  for (int i = 0; i < 100; ++i) silent.push_back(connect());
  for (int i = 0; i < 20; ++i) {
    half.push_back(connect());
    ASSERT_EQ(::send(half.back().get(), "{\"cwd\":", 7, MSG_NOSIGNAL), 7);
  }
  // A report behind them all is taken while they are held.
  EXPECT_EQ(exchange("{\"cwd\":\"/\"}\n"), kReportTaken);
  ASSERT_TRUE(wait_starts(1));

  // Ended without a whole line, each is closed unanswered, and none counts.
  for (auto* held : {&silent, &half}) {
    for (auto& fd : *held) {
      ::shutdown(fd.get(), SHUT_WR);
      EXPECT_EQ(answer(fd.get()), "");
    }
  }
  EXPECT_EQ(exchange("{\"cwd\":\"/\"}\n"), kReportTaken);
  ASSERT_TRUE(wait_starts(2));
  EXPECT_EQ(starts(), 2);
}

TEST_F(SecondStarts, AConnectionIsClosedAtItsDeadline) {
  serve({.deadline = 50ms});
  posix::Fd silent = connect();
  posix::Fd half = connect();
  ASSERT_EQ(::send(half.get(), "{", 1, MSG_NOSIGNAL), 1);
  // The server ends both by itself; this side never ends its writing.
  EXPECT_EQ(answer(silent.get()), "");
  EXPECT_EQ(answer(half.get()), "");
  EXPECT_EQ(starts(), 0);
  // It goes on taking reports.
  EXPECT_EQ(exchange("{}\n"), kReportTaken);
  EXPECT_TRUE(wait_starts(1));
}

}  // namespace
}  // namespace velmor::platform
