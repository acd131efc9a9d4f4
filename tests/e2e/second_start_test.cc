// A second start while a launcher runs, with two real velmor-headless processes: it is handed to the
// running one or refused, and never runs as a second launcher, whatever holds the first one's
// single-instance socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/posix.h"
#include "platform/local_socket.h"
#include "support/files.h"
#include "support/headless.h"
#include "support/programs.h"
#include "support/stuck_socket.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> window_ops(const test::Headless& app) {
  std::vector<std::string> ops;
  for (const auto& a : app.shell_actions()) ops.push_back(a["shell"]);
  return ops;
}

bool is_focus(const nlohmann::json& line) { return line.value("shell", "") == "focus"; }

// Every file under `root` with its size and modification time (a file written anew, in place or
// by a rename, has a new one).
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[e.path().string()] = {e.file_size(), e.last_write_time()};
  }
  return files;
}

class SecondStart : public ::testing::Test {
 protected:
  // A second launcher that asks to serve a command at once: one that ran as a launcher would answer.
  std::unique_ptr<test::Headless> start_second() {
    auto second = std::make_unique<test::Headless>(layout_, test::StartOptions{.wait_ready = false});
    second->send("accounts_list");
    return second;
  }

  fs::path socket() const { return layout_.runtime_dir() / "velmor-launcher.sock"; }

  test::Layout layout_;
};

TEST_F(SecondStart, IsHandedOverWhileConnectionsThatSayNothingWholeAreHeld) {
  test::Headless first(layout_);
  std::vector<posix::Fd> held;
  for (int i = 0; i < 100; ++i) held.push_back(platform::connect_local(socket()).fd);
  for (const std::string& part : {std::string("{\"cwd\":\"/"), std::string("second start\n")}) {
    for (int i = 0; i < 10; ++i) {
      held.push_back(platform::connect_local(socket()).fd);
      ASSERT_TRUE(held.back());
      ASSERT_EQ(::send(held.back().get(), part.data(), part.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(part.size()));
    }
  }

  auto second = start_second();
  EXPECT_EQ(second->wait_exit(), 0) << second->stderr_text();
  EXPECT_TRUE(second->raw_lines().empty()) << "the second start served as a launcher";
  ASSERT_TRUE(first.wait_line(is_focus)) << first.stderr_text();

  // The held connections end unanswered: none of them was a start.
  for (auto& fd : held) {
    ::shutdown(fd.get(), SHUT_WR);
    char c;
    EXPECT_LE(::read(fd.get(), &c, 1), 0);
  }
  auto third = start_second();
  EXPECT_EQ(third->wait_exit(), 0) << third->stderr_text();
  ASSERT_TRUE(first.wait_line([n = 0](const nlohmann::json& j) mutable { return is_focus(j) && ++n == 2; }));
  ASSERT_TRUE(first.call("__window", {{"op", "state"}}).ok);
  EXPECT_EQ(window_ops(first), (std::vector<std::string>{"unminimize", "show", "focus", "unminimize",
                                                         "show", "focus"}));
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(SecondStart, ThatTheLauncherDoesNotTakeEndsWithoutWriting) {
  test::Headless first(layout_);  // its start-up has written what it writes
  const auto before = snapshot(test::data_root(layout_));

  // The first launcher cannot take anything while it is stopped (and holds its locks: stopped, not
  // ended, which would leave the second free to be the launcher).
  std::string why;
  ASSERT_TRUE(first.stop(&why)) << why;
  auto second = start_second();
  const int code = second->wait_exit();
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(has(second->stderr_text(), "не удалось запустить лаунчер: single instance: a launcher is "
                                         "running"))
      << second->stderr_text();
  EXPECT_TRUE(has(second->stderr_text(), "not starting a second launcher")) << second->stderr_text();
  EXPECT_TRUE(second->raw_lines().empty()) << "the second start served as a launcher";
  EXPECT_EQ(snapshot(test::data_root(layout_)), before);

  // The refused start's report, read late, is not a start: the next one brings the window once.
  auto third = start_second();
  EXPECT_EQ(third->wait_exit(), 0) << third->stderr_text();
  ASSERT_TRUE(first.wait_line(is_focus));
  ASSERT_TRUE(first.call("__window", {{"op", "state"}}).ok);
  EXPECT_EQ(window_ops(first), (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(first.finish(), 0);
}

// The lock held means a launcher lives, even when what listens at the socket never accepts.
TEST_F(SecondStart, ALockHolderThatNeverAnswersRefusesTheStart) {
  test::StuckSocket stuck(socket());
  ASSERT_TRUE(stuck.full());
  posix::Fd lock(::open((layout_.runtime_dir() / "velmor-launcher.lock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  auto second = start_second();
  EXPECT_EQ(second->wait_exit(), 1);
  EXPECT_TRUE(has(second->stderr_text(), "did not take this start's report at " + socket().string()))
      << second->stderr_text();
  EXPECT_TRUE(second->raw_lines().empty());
  EXPECT_TRUE(fs::is_socket(socket()));

  // Once the lock is free the next start is the launcher.
  lock.reset();
  test::Headless next(layout_);
  EXPECT_TRUE(next.call("bootstrap").ok) << next.stderr_text();
  EXPECT_EQ(next.finish(), 0);
}

// The data folder's lock finds the launcher whatever the environment says about the runtime folder:
// a start whose XDG_RUNTIME_DIR differs, or is unset with another cache folder, is handed to it or
// refused, and never serves as a second launcher of the same data.
TEST_F(SecondStart, InAnotherRuntimeFolderIsHandedToTheLauncherOfTheSameDataFolder) {
  const fs::path other_run = layout_.path("other-run");
  fs::create_directories(other_run);
  fs::permissions(other_run, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<test::StartOptions> variants = {
      {.env = {{"XDG_RUNTIME_DIR", other_run.string()}}, .wait_ready = false},
      {.env = {{"XDG_CACHE_HOME", layout_.path("other-cache").string()}},
       .unset = {"XDG_RUNTIME_DIR"},
       .wait_ready = false},
  };
  test::Headless first(layout_);
  int focused = 0;
  for (const auto& options : variants) {
    test::Headless second(layout_, options);
    second.send("accounts_list");
    EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
    EXPECT_TRUE(second.raw_lines().empty()) << "the second start served as a launcher";
    ASSERT_TRUE(first.wait_line([&focused, n = 0](const nlohmann::json& j) mutable {
      return is_focus(j) && ++n == focused + 1;
    })) << first.stderr_text();
    ++focused;
  }

  // A launcher that takes nothing (stopped): the start says so and ends, writing nothing.
  const auto before = snapshot(test::data_root(layout_));
  std::string why;
  ASSERT_TRUE(first.stop(&why)) << why;
  test::Headless refused(layout_, variants[0]);
  refused.send("accounts_list");
  const int code = refused.wait_exit();
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(has(refused.stderr_text(), "a launcher is running from this data folder")) << refused.stderr_text();
  EXPECT_TRUE(has(refused.stderr_text(), "not starting a second launcher")) << refused.stderr_text();
  EXPECT_TRUE(refused.raw_lines().empty());
  EXPECT_EQ(snapshot(test::data_root(layout_)), before);
  EXPECT_EQ(first.finish(), 0);
}

// A data folder that another local user (uid 65534) owns and lets everyone write, holding their
// configuration and a fifo as its lock: the launcher does not use it, runs from its private data
// folder, and says so once; the other user's files are neither read nor changed.
TEST(DataFolder, OneThatAnotherUserOwnsOrCanWriteIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root (setpriv)";
  const auto setpriv = test::find_program("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
  test::Layout layout("dl");
  const fs::path theirs = layout.exe_dir() / "launcher";
  // The second user reaches the folder and makes their files there themselves.
  for (fs::path p = layout.exe_dir(); p != layout.root().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::permissions(theirs, fs::perms(0777));
  const std::string plant = "mkdir data && printf '{\"ui\":{\"lang\":\"en\"}}' > data/config.json && mkfifo launcher.lock";
  ASSERT_EQ(test::as_other_user(theirs, plant, layout.root() / "setpriv.log"), 0)
      << test::read_file(layout.root() / "setpriv.log");
  const auto before = snapshot(theirs);

  test::Headless app(layout);
  auto boot = app.call("bootstrap");
  ASSERT_TRUE(boot.ok) << boot.error;
  const fs::path own = layout.data_home() / "Velmor Launcher";
  EXPECT_EQ(boot.value["paths"]["dataDir"], own.string());
  EXPECT_NE(boot.value["config"]["ui"]["lang"], "en");
  EXPECT_EQ(app.finish(), 0);
  const std::string said = app.stderr_text();
  const std::string line = "data folder: " + theirs.string() + " is owned by user 65534; using the private data folder " + own.string();
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << said;
  EXPECT_EQ(snapshot(theirs), before);
  EXPECT_TRUE(fs::exists(own / "data" / "config.json"));
}

// A lock file that is not a regular file of this user, in its own data folder: the data folder's
// lock ends the start at once with a clear line; the move's lock is set aside with one, and the
// start goes on.
TEST(DataFolder, ALockThatIsAFifoIsRefusedAtOnce) {
  struct Case {
    const char* lock;
    int exit_code;
    const char* said;
  } cases[] = {
      {"launcher.lock", 1, " is not a regular file, not a lock of this user's launcher; not starting a launcher"},
      {"relocation.lock", 0, "relocation.lock could have been written by another user (not a regular file); set aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    test::Layout layout;
    const fs::path lock = test::data_root(layout) / c.lock;
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    test::Headless app(layout, {.wait_ready = false});
    const std::int64_t asked = app.send("accounts_list");
    if (c.exit_code == 0) {
      EXPECT_TRUE(app.wait_answer(asked).answered);
      EXPECT_EQ(app.finish(), 0);
    } else {
      EXPECT_EQ(app.wait_exit(), c.exit_code);
    }
    EXPECT_TRUE(has(app.stderr_text(), c.said)) << app.stderr_text();
  }
}

}  // namespace
}  // namespace velmor
