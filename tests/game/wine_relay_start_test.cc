// The wine relay's start, held open by a stand-in for wine that prints the relay's first line only
// when the test says: one start serves everyone who asks meanwhile, and nothing else waits for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "game/token/wine_relay.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/headless.h"

namespace velmor::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A "wine" first on PATH: each start adds a line to `starts`, then waits for the line the test
// writes to the FIFO `release` and prints it as the relay's first line; it then reads its input
// until the launcher closes it, as the relay does.
class HeldRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = layout.path("bin");
    fs::create_directories(bin);
    fs::create_directories(layout.path("relay"));
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    test::write_file(bin / "wine", "#!/bin/sh\necho \"$$\" >> '" + starts.string() + "'\nIFS= read -r line < '" +
                                       release.string() + "'\nprintf '%s\\n' \"$line\"\nexec cat > /dev/null\n");
    fs::permissions(bin / "wine", fs::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    relay = make_relay();
  }
  void TearDown() override {
    relay.reset();
    ::setenv("PATH", old_path.c_str(), 1);
  }

  std::unique_ptr<WineTokenRelay> make_relay() {
    return std::make_unique<WineTokenRelay>(
        runtime, WineRelaySettings{.exe_file = layout.path("relay/velmor-token-relay.exe"), .start_timeout = 120s},
        nullptr, [] { return std::vector<platform::ProcessHandle>(); });
  }

  std::size_t started() const {
    const std::string lines = test::read_file(starts);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }
  void release_with(const std::string& first_line) {
    std::ofstream(release) << first_line << "\n";
  }

  test::Layout layout;
  const fs::path starts = layout.path("starts"), release = layout.path("release");
  std::string old_path;
  Runtime runtime{2, 4, 2};
  std::unique_ptr<WineTokenRelay> relay;
};

bool is_ready(const std::shared_future<Result<>>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST_F(HeldRelay, OneStartServesEveryoneWhoAsksWhileItIsUnderWay) {
  const struct {
    const char* first_line;
    std::string outcome;  // "" when it serves
  } cases[] = {
      {"READY velmor-launcher-1", ""},
      {"NOPE", "the wine relay could not serve the pipe: NOPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    fs::remove(starts);
    relay = make_relay();
    auto first = relay->start(layout.path("game"));
    ASSERT_TRUE(test::eventually([&] { return started() == 1; }));
    // Held open: a second caller joins that start, and the lock is free for other work.
    auto second = relay->start(layout.path("other"));
    EXPECT_FALSE(is_ready(second));
    relay->client_started(platform::ProcessHandle());
    EXPECT_FALSE(is_ready(first));

    release_with(c.first_line);
    const Result<>& got = first.get();
    EXPECT_EQ(got ? "" : got.error().message, c.outcome);
    const Result<>& joined = second.get();
    EXPECT_EQ(joined ? "" : joined.error().message, c.outcome);
    EXPECT_EQ(started(), 1u);
    if (c.outcome.empty()) {
      // It serves: asking again answers at once.
      EXPECT_TRUE(is_ready(relay->start(layout.path("game"))));
      EXPECT_TRUE(relay->ensure_running(layout.path("game")));
    } else {
      // It failed: the next caller tries again.
      auto again = relay->start(layout.path("game"));
      ASSERT_TRUE(test::eventually([&] { return started() == 2; }));
      release_with(c.first_line);
      EXPECT_FALSE(again.get());
    }
    EXPECT_EQ(started(), c.outcome.empty() ? 1u : 2u);
  }
}

// A relay that cannot start says why behind the one message the launch hears.
TEST_F(HeldRelay, AFailedStartSaysWhy) {
  const struct {
    const char* wine;  // the stand-in's script from here on; empty: the one that holds its first line
    std::chrono::milliseconds timeout;
    const char* chain;
  } cases[] = {
      {"", 0s, "the wine relay did not start: it did not serve within 0 s"},
      {"#!/bin/sh\nexit 3\n", 120s, "the wine relay did not start: it ended before it served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    if (*c.wine != '\0') test::write_file(layout.path("bin/wine"), c.wine);
    relay = std::make_unique<WineTokenRelay>(
        runtime, WineRelaySettings{.exe_file = layout.path("relay/velmor-token-relay.exe"), .start_timeout = c.timeout},
        nullptr, [] { return std::vector<platform::ProcessHandle>(); });
    const Result<> got = relay->ensure_running(layout.path("game"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the wine relay did not start");
    EXPECT_EQ(error_chain(got.error()), c.chain);
  }
}

TEST_F(HeldRelay, TheEndEndsAStartUnderWayWithoutWaitingForIt) {
  auto start = relay->start(layout.path("game"));
  ASSERT_TRUE(test::eventually([&] { return started() == 1; }));
  relay.reset();  // returns while the stand-in still holds its first line
  const Result<>& got = start.get();
  ASSERT_FALSE(got);
  // The stand-in runs, so the start is under way; whether the end met it before or after it took
  // note of its process, the start ends at once, as not started or as ended.
  EXPECT_THAT(got.error().message,
              ::testing::AnyOf(::testing::Eq("the wine relay did not start"), ::testing::Eq("the wine relay has ended")));
}

}  // namespace
}  // namespace velmor::game
