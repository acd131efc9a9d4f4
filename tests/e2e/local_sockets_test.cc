// The token socket and the single-instance socket under hostile local conditions, through
// velmor-headless: a live peer at the token path that never accepts, and a runtime folder too deep
// for a socket address.
#include <gtest/gtest.h>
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
  const std::string said = app.stderr_text();
  EXPECT_TRUE(has(said, "token socket: " + path.string())) << said;
  EXPECT_TRUE(has(said, "does not answer")) << said;
  // The peer keeps its socket.
  EXPECT_TRUE(fs::is_socket(path));
  EXPECT_EQ(platform::connect_local(path).reach, platform::Reach::silent);
  EXPECT_EQ(app.finish(), 0);
}

class DeepRuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = layout.runtime_dir() / std::string(100, 'r');
    fs::create_directories(runtime);
    fs::create_directories(layout.path("t"));
    own = layout.path("t") / ("velmor-launcher-" + std::to_string(::getuid()));
    options.env = {{"XDG_RUNTIME_DIR", runtime.string()}, {"TMPDIR", layout.path("t").string()}};
  }
  test::Layout layout;
  fs::path runtime, own;
  test::StartOptions options;
};

TEST_F(DeepRuntimeFolder, BothSocketsMoveToTheShortPrivateFolderAndSaySo) {
  test::Headless first(layout, options);
  ASSERT_TRUE(first.call("bootstrap").ok) << first.stderr_text();
  struct stat st;
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  const std::string said = first.stderr_text();
  for (const std::string& name : {token_socket_name(), std::string("velmor-launcher.sock")}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_socket(own / name));
    EXPECT_EQ(test::file_mode(own / name), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(has(said, (runtime / name).string() + ": the path is too long for a socket; using " +
                              (own / name).string()))
        << said;
  }
  // The token socket serves there (this process is no launched client).
  EXPECT_EQ(ask(own / token_socket_name()), "ERR unknown\n");

  // A second start finds the first one there.
  options.wait_ready = false;
  test::Headless second(layout, options);
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
  EXPECT_TRUE(first.wait_line([](const nlohmann::json& j) { return j.value("shell", "") == "focus"; }));
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(DeepRuntimeFolder, AShortFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::create_directory(own);
  fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  options.wait_ready = false;
  test::Headless app(layout, options);
  EXPECT_EQ(app.wait_exit(), 1);
  EXPECT_TRUE(has(app.stderr_text(), own.string() + " is not a private folder of this user"))
      << app.stderr_text();
  EXPECT_TRUE(fs::is_empty(own));
  ASSERT_EQ(::chown(own.c_str(), ::getuid(), ::getgid()), 0);  // for the layout's clean-up
}

}  // namespace
}  // namespace velmor
