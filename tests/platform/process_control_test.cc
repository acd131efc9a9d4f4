#include "platform/process_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/process.h"
#include "support/fake_client.h"
#include "support/processes.h"
#include "support/headless.h"

extern char** environ;

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using Env = std::map<std::string, std::string>;

Env own_environment() {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  return env;
}

std::string fd_target(int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "<closed>" : target.string();
}

class StartProcess : public ::testing::Test {
 protected:
  void SetUp() override { clients.export_env(); }
  void TearDown() override {
    for (const auto& h : started) (void)h.kill();
  }
  ProcessHandle start(const fs::path& exe, const std::vector<std::string>& args) {
    auto h = start_process(exe, args, exe.parent_path());
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    if (!h) return {};
    started.push_back(*h);
    return *h;
  }

  test::Layout layout;
  test::FakeClients clients{layout.path("records")};
  std::vector<ProcessHandle> started;
};

TEST_F(StartProcess, GivesTheClientItsArgumentsFolderEnvironmentAndStreamsAndNothingElse) {
  const fs::path exe = layout.path("game dir/element/VelmorSpawnTestA.exe");
  test::FakeClients::install(exe);
  // A descriptor of the launcher that is not close-on-exec must still not reach the client.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);

  const std::vector<std::string> args = {"startbypatcher", "user:bob", "role:Nick With Space", "",
                                         "\"quoted\" 'and' $HOME", "--x=\xc3\xa4"};
  ProcessHandle client = start(exe, args);
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_FALSE(client.empty());
  auto record = clients.record(static_cast<pid_t>(client.pid()));
  ASSERT_TRUE(record);

  std::vector<std::string> argv = {exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ((*record)["argv"].get<std::vector<std::string>>(), argv);
  EXPECT_EQ((*record)["cwd"], exe.parent_path().string());
  EXPECT_EQ((*record)["env"].get<Env>(), own_environment());
  // Nothing of the launcher's input (the headless shell's commands) and nothing into its output.
  EXPECT_EQ((*record)["stdio"], json::array({"/dev/null", fd_target(2), fd_target(2)}));
  EXPECT_EQ((*record)["inherited_fds"], json::array());
  EXPECT_EQ((*record)["pid"], client.pid());
  EXPECT_TRUE(client.running());

  // It ends when told, and the launcher reaps it: no zombie stays behind.
  ASSERT_TRUE(clients.send(static_cast<pid_t>(client.pid()), "exit 7"));
  EXPECT_TRUE(wait_until_ended(std::span(&client, 1), 30s));
  EXPECT_FALSE(client.running());
  EXPECT_TRUE(test::eventually([&] { return !test::process_exists(static_cast<pid_t>(client.pid())); }));
}

TEST_F(StartProcess, AWindowsProgramGoesThroughWineOnPathWithTheSameArgumentsAndFolder) {
  const fs::path exe = layout.path("game/VelmorWinSpawn.exe");
  test::write_file(exe, std::string("MZ\x90\0\3\0\0\0", 8));
  const fs::path bin = layout.path("bin");
  test::FakeClients::install_wine(bin);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  ProcessHandle client = start(exe, {"a b", "c"});
  ASSERT_FALSE(client.empty());
  auto wine = clients.wine_args(static_cast<pid_t>(client.pid()));
  ASSERT_TRUE(wine);
  EXPECT_EQ(*wine, (std::vector<std::string>{(bin / "wine").string(), exe.string(), "a b", "c"}));
  auto record = clients.record(static_cast<pid_t>(client.pid()));
  ASSERT_TRUE(record);
  // The fake wine runs the client under the Windows path, as wine shows a program.
  EXPECT_EQ((*record)["argv"], json::array({"C:\\games\\VelmorWinSpawn.exe", "a b", "c"}));
  EXPECT_EQ((*record)["cwd"], exe.parent_path().string());

  // Without wine the failure says what is missing.
  const fs::path empty_bin = layout.path("empty-bin");
  fs::create_directories(empty_bin);
  ::setenv("PATH", empty_bin.c_str(), 1);
  auto none = start_process(exe, {}, exe.parent_path());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoWineText);
}

TEST_F(StartProcess, FailuresCarryTheSystemsText) {
  const fs::path not_executable = layout.path("game/plain.exe");
  test::write_file(not_executable, "not a program");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = layout.path("game");
  struct Case {
    fs::path exe, cwd;
    std::string error;
  } cases[] = {
      {layout.path("game/missing.exe"), folder, "No such file or directory"},
      {not_executable, folder, "Permission denied"},
      {not_executable, layout.path("no such folder"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.string());
    auto r = start_process(c.exe, {}, c.cwd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(StartProcess, AskingToCloseEndsAClientThatListensAndKillingEndsOneThatDoesNot) {
  const fs::path exe = layout.path("game/VelmorSpawnTestB.exe");
  test::FakeClients::install(exe);
  ProcessHandle polite = start(exe, {});
  ProcessHandle stubborn = start(exe, {"--ignore-sigterm"});
  ASSERT_TRUE(clients.record(static_cast<pid_t>(polite.pid())));
  ASSERT_TRUE(clients.record(static_cast<pid_t>(stubborn.pid())));

  ASSERT_TRUE(polite.ask_to_close());
  ASSERT_TRUE(stubborn.ask_to_close());
  EXPECT_TRUE(wait_until_ended(std::span(&polite, 1), 30s));
  // The stubborn one ignores the request (its record is written after it chose to).
  EXPECT_FALSE(wait_until_ended(std::span(&stubborn, 1), 200ms));
  EXPECT_TRUE(stubborn.running());
  ASSERT_TRUE(stubborn.kill());
  EXPECT_TRUE(wait_until_ended(std::span(&stubborn, 1), 30s));
  // A handle on an ended process signals nothing.
  EXPECT_FALSE(stubborn.kill());
}

TEST_F(StartProcess, OpensOnlyTheProcessTheSnapshotSaw) {
  const fs::path exe = layout.path("game/VelmorSpawnTestC.exe");
  test::FakeClients::install(exe);
  ProcessHandle client = start(exe, {});
  ASSERT_TRUE(clients.record(static_cast<pid_t>(client.pid())));
  auto snapshot = process_snapshot();
  ASSERT_TRUE(snapshot);
  auto it = std::find_if(snapshot->begin(), snapshot->end(),
                         [&](const ProcessEntry& e) { return e.pid == client.pid(); });
  ASSERT_NE(it, snapshot->end());
  const ProcessEntry seen = *it;

  // Another process under the same id (told apart by its start time) is not opened.
  ProcessEntry other = seen;
  other.start_time += 1;
  EXPECT_FALSE(open_process(other));
  EXPECT_FALSE(still_running(other));

  EXPECT_TRUE(still_running(seen));
  auto opened = open_process(seen);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->pid(), client.pid());
  ASSERT_TRUE(opened->kill());
  EXPECT_TRUE(wait_until_ended(std::span(&*opened, 1), 30s));
  EXPECT_FALSE(client.running());
  EXPECT_FALSE(still_running(seen));
  EXPECT_FALSE(open_process(seen));
}


std::string sh_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` with /bin/sh as uid 65534, the other local user of these tests; whether it succeeded.
bool as_other_user(const std::string& command) {
  const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c " + sh_word(command);
  return std::system(line.c_str()) == 0;
}

// The file that `pid` runs, as (device, inode).
std::pair<dev_t, ino_t> program_of(std::uint32_t pid) {
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

std::pair<dev_t, ino_t> inode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// Another local user plants their program on the way to the player's client: before the client is
// opened that is refused, naming the step; after it is opened the player's own client starts.
TEST_F(StartProcess, AnotherUsersFolderFileOrLinkOnTheWayIsNeverStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(layout.root(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::replace);
  struct Case {
    const char* name;
    const char* open_to_all;  // the folder that anyone can write, below the case's folder
    // Their swap, in the case's folder, with their copy of a client at theirs/VelmorHeld.exe.
    const char* swap;
    const char* step;  // the step that the refusal names, below the case's folder
    const char* why;
  } cases[] = {
      {"the game folder swapped in a parent anyone can write", "shared",
       "mv shared/game shared/was && mkdir -p shared/game/element && cp theirs/VelmorHeld.exe shared/game/element/",
       "shared/game", "owned by user 65534"},
      {"element swapped inside a game folder anyone can write", "shared/game",
       "mv shared/game/element shared/game/was && mkdir shared/game/element && "
       "cp theirs/VelmorHeld.exe shared/game/element/",
       "shared/game/element", "owned by user 65534"},
      {"their link element in a game folder anyone can write", "shared/game",
       "mv shared/game/element shared/game/was && mkdir theirs/element && cp theirs/VelmorHeld.exe theirs/element/ && "
       "ln -s ../../theirs/element shared/game/element",
       "shared/game/element", "a link of user 65534"},
      {"their file in place of the client", "shared/game/element",
       "mv shared/game/element/VelmorHeld.exe shared/game/element/was.exe && "
       "cp theirs/VelmorHeld.exe shared/game/element/",
       "shared/game/element/VelmorHeld.exe", "owned by user 65534"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool after_open : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (after_open ? ", after the open" : ", before the open"));
      const fs::path here = layout.path("case" + std::to_string(++n));
      const fs::path game = here / "shared/game";
      const fs::path client = game / "element/VelmorHeld.exe";
      test::FakeClients::install(client);
      const auto players = inode_of(client);
      fs::create_directories(here / "theirs");
      for (const fs::path& open : {here / "theirs", here / c.open_to_all})
        fs::permissions(open, fs::perms::all, fs::perm_options::replace);
      ASSERT_TRUE(as_other_user("cd " + sh_word(here.string()) + " && cp " + sh_word(client.string()) + " theirs/"));

      auto swap = [&] { ASSERT_TRUE(as_other_user("cd " + sh_word(here.string()) + " && " + c.swap)); };
      if (!after_open) swap();
      auto held = open_own_program(game, "element/VelmorHeld.exe");
      if (!after_open) {
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().message, "err.exeForeign|" + (here / c.step).string() + "|65534");
        EXPECT_EQ(error_chain(held.error()), held.error().message + ": " + c.why);
        continue;
      }
      ASSERT_TRUE(held) << held.error().message;
      ASSERT_TRUE(*held);
      swap();
      auto started = start_program(**held, {});
      ASSERT_TRUE(started) << started.error().message;
      this->started.push_back(*started);
      ASSERT_TRUE(clients.record(static_cast<pid_t>(started->pid())));
      EXPECT_EQ(program_of(started->pid()), players);
    }
  }
}

// What the way to the client may hold: the player's own links, root's folders, a file that is not
// there, a folder in the file's place.
TEST_F(StartProcess, TheWayToAClientFollowsOwnLinksAndTellsWhatIsNotThere) {
  const fs::path game = layout.path("games/velmor");
  test::FakeClients::install(layout.path("real/element/VelmorOwn.exe"));
  fs::create_directories(layout.path("games"));
  fs::create_directory_symlink("../real", game);
  fs::create_directories(game / "element/folder.exe");
  test::write_file(layout.path("real/plain"), "x");
  struct Case {
    fs::path below;
    std::string found;  // the folder it is found in, or "" for nothing there
  } cases[] = {
      {"element/VelmorOwn.exe", layout.path("real/element").string()},
      {"element/../element/./VelmorOwn.exe", layout.path("real/element").string()},
      {"element/missing.exe", ""},
      {"element/folder.exe", ""},
      {"plain/VelmorOwn.exe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below.string());
    auto held = open_own_program(game, c.below);
    ASSERT_TRUE(held) << held.error().message;
    if (c.found.empty()) {
      EXPECT_FALSE(*held);
      continue;
    }
    ASSERT_TRUE(*held);
    EXPECT_EQ((*held)->path, game / c.below);
    EXPECT_EQ(fd_target((*held)->folder.get()), c.found);
    EXPECT_FALSE((*held)->windows);
  }
  // A refusal of the system is no "not there": it names the call and the path.
  if (::geteuid() != 0) {
    fs::permissions(layout.path("real/element"), fs::perms::none, fs::perm_options::replace);
    auto refused = open_own_program(game, "element/VelmorOwn.exe");
    fs::permissions(layout.path("real/element"), fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().where, "openat(" + layout.path("real/element").string() + ")");
  }
}

// A held client starts in its own folder with its arguments, /dev/null as input, the launcher's
// standard error as output and no other descriptor; a Windows one goes through wine by its name.
TEST_F(StartProcess, AHeldClientStartsFromItsDescriptorWithNothingOfTheLaunchersButErrors) {
  const fs::path exe = layout.path("game dir/element/VelmorHeldA.exe");
  test::FakeClients::install(exe);
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  auto held = open_own_program(layout.path("game dir"), "element/VelmorHeldA.exe");
  ASSERT_TRUE(held && *held);
  auto client = start_program(**held, {"a b", "c"});
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(client) << client.error().message;
  started.push_back(*client);
  auto record = clients.record(static_cast<pid_t>(client->pid()));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["argv"], json::array({exe.string(), "a b", "c"}));
  EXPECT_EQ((*record)["cwd"], exe.parent_path().string());
  EXPECT_EQ((*record)["stdio"], json::array({"/dev/null", fd_target(2), fd_target(2)}));
  EXPECT_EQ((*record)["inherited_fds"], json::array());

  const fs::path win = layout.path("game/VelmorWinHeld.exe");
  test::write_file(win, std::string("MZ\x90\0\3\0\0\0", 8));
  const fs::path bin = layout.path("bin");
  test::FakeClients::install_wine(bin);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto windows = open_own_program(layout.path("game"), "VelmorWinHeld.exe");
  ASSERT_TRUE(windows && *windows);
  EXPECT_TRUE((*windows)->windows);
  EXPECT_TRUE(check_startable(**windows));
  EXPECT_FALSE((*windows)->swappable);
  // Where another user could replace the folder, wine opens the program through the held folder.
  const fs::path open = layout.path("open/game");
  fs::create_directories(open);
  fs::copy_file(win, open / "VelmorWinHeld.exe");
  fs::permissions(layout.path("open"), fs::perms::all, fs::perm_options::replace);
  auto shared = open_own_program(open, "VelmorWinHeld.exe");
  ASSERT_TRUE(shared && *shared);
  EXPECT_TRUE((*shared)->swappable);
  struct Case {
    const HeldProgram& program;
    std::string given;
  } cases[] = {{**windows, win.string()}, {**shared, "/proc/self/fd/3/VelmorWinHeld.exe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto through_wine = start_program(c.program, {"x"});
    ASSERT_TRUE(through_wine) << through_wine.error().message;
    started.push_back(*through_wine);
    auto wine = clients.wine_args(static_cast<pid_t>(through_wine->pid()));
    ASSERT_TRUE(wine);
    EXPECT_EQ(*wine, (std::vector<std::string>{(bin / "wine").string(), c.given, "x"}));
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace velmor::platform
