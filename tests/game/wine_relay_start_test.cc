// The wine relay's start, held open by a stand-in for wine that prints the relay's first line only
// when the test says: one start serves everyone who asks meanwhile, and nothing else waits for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "game/token/wine_relay.h"
#include "platform/local_socket.h"
#include "platform/xdg.h"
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
        runtime, WineRelaySettings{.folder = *platform::xdg::hold_folder(layout.path("relay")), .start_timeout = 120s},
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
        runtime, WineRelaySettings{.folder = *platform::xdg::hold_folder(layout.path("relay")), .start_timeout = c.timeout},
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


// The runtime folder, in a parent that others may write, renamed away after its check and a link
// of another user's put in its place, to a folder of theirs holding a program of theirs under the
// relay's name: the socket and the relay are made in the folder that was checked and the relay is
// started from there; the other folder gets nothing and their program never runs.
TEST_F(HeldRelay, ARuntimeFolderSwappedAfterItsCheckIsNeverUsedByItsPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  const fs::path shared = layout.path("shared"), run = shared / "run", away = shared / "run.away";
  const fs::path theirs = layout.path("theirs");
  fs::create_directories(run);
  fs::permissions(shared, fs::perms::all, fs::perm_options::replace);  // 0777, not sticky
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const std::string old_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  auto folder = platform::xdg::open_runtime_dir();
  ::setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
  ASSERT_TRUE(folder) << folder.error().message;

  // The swap, after the check and before anything is made.
  const std::string their_program = "#!/bin/sh\ntouch '" + layout.path("their-program-ran").string() + "'\n";
  test::write_file(theirs / "velmor-token-relay.exe", their_program);
  fs::permissions(theirs / "velmor-token-relay.exe", fs::perms::all);
  for (const fs::path& p : {theirs, theirs / "velmor-token-relay.exe"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  fs::rename(run, away);
  fs::create_directory_symlink(theirs, run);
  ASSERT_EQ(::lchown(run.c_str(), 65534, 65534), 0);

  auto listening = platform::listen_local(platform::SocketPlace{*folder, "velmor-launcher-1"}, 8);
  ASSERT_TRUE(listening) << listening.error().message;
  EXPECT_TRUE(fs::is_socket(away / "velmor-launcher-1"));

  // The stand-in for wine notes what it was given and the bytes it finds there.
  test::write_file(layout.path("bin/wine"), "#!/bin/sh\nprintf '%s' \"$1\" > '" + layout.path("arg").string() +
                                                "'\ncat \"$1\" > '" + layout.path("seen").string() +
                                                "'\necho READY velmor-launcher-1\nexec cat > /dev/null\n");
  relay = std::make_unique<WineTokenRelay>(runtime, WineRelaySettings{.folder = *folder, .start_timeout = 120s},
                                           nullptr, [] { return std::vector<platform::ProcessHandle>(); });
  ASSERT_TRUE(relay->ensure_running(layout.path("relay")));
  const std::string program(reinterpret_cast<const char*>(kTokenRelayProgram), kTokenRelayProgramSize);
  EXPECT_EQ(test::read_file(layout.path("arg")), "/proc/self/fd/3/velmor-token-relay.exe");
  EXPECT_TRUE(test::read_file(layout.path("seen")) == program);
  EXPECT_TRUE(test::read_file(away / "velmor-token-relay.exe") == program);

  std::vector<std::string> in_theirs;
  for (const auto& e : fs::directory_iterator(theirs)) in_theirs.push_back(e.path().filename());
  EXPECT_EQ(in_theirs, std::vector<std::string>{"velmor-token-relay.exe"});
  EXPECT_EQ(test::read_file(theirs / "velmor-token-relay.exe"), their_program);
  EXPECT_FALSE(fs::exists(layout.path("their-program-ran")));
}

}  // namespace
}  // namespace velmor::game
