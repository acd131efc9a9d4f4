// The token socket and the single-instance socket under hostile local conditions, through
// velmor-headless: a live peer at the token path that never accepts, a runtime folder too deep for
// a socket address, and none at all beside another user's entry in the shared temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/posix.h"
#include "platform/local_socket.h"
#include "support/headless.h"
#include "support/stuck_socket.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

std::string token_socket_name() { return "velmor-launcher-" + std::to_string(::getsid(0)); }

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the token socket at `path` answers a request of this process (which the launcher did not
// start).
std::string ask(const fs::path& path) {
  platform::Reached reached = platform::connect_local(path);
  if (reached.reach != platform::Reach::connected) return "<not connected>";
  timeval limit{30, 0};
  ::setsockopt(reached.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)!::send(reached.fd.get(), "TOKEN alice\n", 12, MSG_NOSIGNAL);
  std::string reply;
  char buf[64];
  for (ssize_t n; (n = ::read(reached.fd.get(), buf, sizeof buf)) > 0;) reply.append(buf, n);
  return reply;
}

// The launcher goes on without the token socket and says so. (Such a peer at the single-instance
// socket: second_start_test.cc.)
TEST(LocalSockets, APeerThatListensButNeverAcceptsDoesNotHoldUpTheStart) {
  test::Layout layout;
  const fs::path path = layout.runtime_dir() / token_socket_name();
  test::StuckSocket stuck(path);
  ASSERT_TRUE(stuck.full());
  test::Headless app(layout, {.wait_ready = false});
  auto boot = app.call("bootstrap");
  ASSERT_TRUE(boot.ok) << boot.error << "\n" << app.stderr_text();
  EXPECT_TRUE(app.wait_stderr("does not answer")) << app.stderr_text();
  const std::string said = app.stderr_text();
  EXPECT_TRUE(has(said, "token socket: bind(" + path.string() + "): ")) << said;
  EXPECT_TRUE(has(said, "does not answer")) << said;
  // The peer keeps its socket.
  EXPECT_TRUE(fs::is_socket(path));
  EXPECT_EQ(platform::connect_local(path).reach, platform::Reach::silent);
  EXPECT_EQ(app.finish(), 0);
}

// Both sockets of a launcher whose runtime folder is `folder`, served there: the token socket
// answers, and a second start finds the first.
void expect_sockets_served_in(test::Layout& layout, const test::StartOptions& options, const fs::path& folder) {
  test::Headless first(layout, options);
  ASSERT_TRUE(first.call("bootstrap").ok) << first.stderr_text();
  for (const std::string& name : {token_socket_name(), std::string("velmor-launcher.sock")}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_socket(folder / name));
    EXPECT_EQ(test::file_mode(folder / name), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(has(first.stderr_text(), "token socket:")) << first.stderr_text();
  // The token socket serves there (this process is no launched client).
  EXPECT_EQ(ask(folder / token_socket_name()), "ERR unknown\n");

  test::StartOptions again = options;
  again.wait_ready = false;
  test::Headless second(layout, again);
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
  EXPECT_TRUE(first.wait_line([](const nlohmann::json& j) { return j.value("shell", "") == "focus"; }));
  EXPECT_EQ(first.finish(), 0);
}

// A runtime folder so deep that its socket paths do not fit a socket address: the sockets stay
// there all the same.
TEST(RuntimeFolder, ADeepOneServesBothSockets) {
  test::Layout layout;
  const fs::path runtime = layout.runtime_dir() / std::string(100, 'r');
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  expect_sockets_served_in(layout, {.env = {{"XDG_RUNTIME_DIR", runtime.string()}}}, runtime);
}

// XDG_RUNTIME_DIR naming a folder that is not this user's private one, where another user already
// holds the lock and a socket that never answers: the launcher passes it over, says so once, and
// serves from its private folder.
TEST(RuntimeFolder, OneThatIsNotThisUsersOwnIsPassedOverOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  struct Case {
    const char* name;
    uid_t owner;
    fs::perms mode;
  } cases[] = {
      {"another user's", 65534, fs::perms::owner_all},
      {"writable by everyone", ::getuid(), fs::perms::all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Layout layout;
    const fs::path shared = layout.path("shared-run");
    fs::create_directory(shared);
    test::StuckSocket stuck(shared / "velmor-launcher.sock");
    ASSERT_TRUE(stuck.full());
    posix::Fd lock(::open((shared / "velmor-launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    for (const fs::path& p : {shared / "velmor-launcher.sock", shared / "velmor-launcher.lock", shared})
      ASSERT_EQ(::lchown(p.c_str(), c.owner, c.owner), 0);
    fs::permissions(shared, c.mode, fs::perm_options::replace);

    const fs::path own = layout.home() / ".cache" / "velmor-launcher-runtime";
    test::Headless app(layout, {.env = {{"XDG_RUNTIME_DIR", shared.string()}}});
    ASSERT_TRUE(app.call("bootstrap").ok) << app.stderr_text();
    EXPECT_TRUE(fs::is_socket(own / "velmor-launcher.sock"));
    EXPECT_EQ(ask(own / token_socket_name()), "ERR unknown\n");
    EXPECT_FALSE(fs::exists(shared / token_socket_name()));
    EXPECT_EQ(app.finish(), 0);
    const std::string said = "XDG_RUNTIME_DIR " + shared.string() + " is not a private folder of this user";
    const std::string text = app.stderr_text();
    const auto first = text.find(said);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(said, first + 1), std::string::npos) << text;
    (void)!::lchown(shared.c_str(), ::getuid(), ::getgid());  // for the layout's clean-up
  }
}

// Without XDG_RUNTIME_DIR the sockets live in a private folder under the user's home (here a deep
// one). Another user's folder or link at the name in the shared temporary folder that earlier
// launchers used changes nothing, and stays as it was.
TEST(RuntimeFolder, WithoutOneAPrivateFolderUnderHomeServesAndAnotherUsersTemporaryEntryIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an entry of another user";
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> make;
  } cases[] = {
      {"a folder", [](const fs::path& at) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms::owner_all, fs::perm_options::replace);
         ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
       }},
      {"a link", [](const fs::path& at) {
         fs::create_directory_symlink("/", at);
         ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Layout layout;
    const fs::path shared_tmp = layout.path("tmp");
    fs::create_directories(shared_tmp);
    const fs::path theirs = shared_tmp / ("velmor-launcher-" + std::to_string(::getuid()));
    c.make(theirs);
    struct stat before {};
    ASSERT_EQ(::lstat(theirs.c_str(), &before), 0);
    const fs::path cache = layout.home() / std::string(90, 'c');
    expect_sockets_served_in(layout,
                             {.env = {{"TMPDIR", shared_tmp.string()}, {"XDG_CACHE_HOME", cache.string()}},
                              .unset = {"XDG_RUNTIME_DIR"}},
                             cache / "velmor-launcher-runtime");
    struct stat after {};
    ASSERT_EQ(::lstat(theirs.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (S_ISDIR(after.st_mode)) {
      EXPECT_TRUE(fs::is_empty(theirs));
    }
    struct stat own {};
    ASSERT_EQ(::lstat((cache / "velmor-launcher-runtime").c_str(), &own), 0);
    EXPECT_EQ(own.st_mode & 0777, 0700u);
    EXPECT_EQ(own.st_uid, ::getuid());
    (void)!::lchown(theirs.c_str(), ::getuid(), ::getgid());  // for the layout's clean-up
  }
}

}  // namespace
}  // namespace velmor
