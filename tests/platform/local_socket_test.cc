/*
 * Exercises Unix sockets addressed by path: who may connect, when an existing socket file is
 * replaced, and which folder holds the session's token socket. Paths lie below a test::Layout, and
 * the environment variables are set before token_socket_path reads them. A listener's descriptor
 * decides the outcome: while it is open the address is taken, and once it is closed the file left
 * behind counts as stale. The PrivateRuntimeFolder fixture covers the fallback used without
 * XDG_RUNTIME_DIR, and puts the environment and the folder's ownership back after each test.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/headless.h"
#include "support/stuck_socket.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

// Connects with plain system calls, so a listener is checked independently of connect_local.
// Returns an empty Fd on failure. The path must fit sun_path, since a longer one would be cut.
posix::Fd connect_to(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zero-filled and the last byte is never written, so the copied path stays
  // null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

TEST(LocalSocket, ListensPrivatelyAndTellsWhoIsCalling) {
  test::Layout layout;
  const fs::path path = layout.runtime_dir() / "velmor-socket-test";
  auto listening = listen_local(path, 8);
  ASSERT_TRUE(listening) << listening.error().message;
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  posix::Fd client = connect_to(path);
  ASSERT_TRUE(client);
  // One thread can play both sides: connect completes as soon as the connection is queued in the
  // backlog, so accept4 finds it waiting.
  posix::Fd served(::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served);
  auto peer = peer_credentials(served.get());
  ASSERT_TRUE(peer);
  // The test process made the connection itself, so the peer must be its own pid and user.
  EXPECT_EQ(peer->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(peer->uid, current_user());

  // A live server keeps its address.
  auto second = listen_local(path, 8);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("Address already in use"), std::string::npos);
}

TEST(LocalSocket, ReplacesAStaleSocketButNothingElse) {
  test::Layout layout;
  const fs::path path = layout.runtime_dir() / "velmor-socket-test";
  { auto gone = listen_local(path, 8); ASSERT_TRUE(gone); }  // closed: its file stays, unserved
  // Without this file left over, the next listen would prove nothing about replacing a stale one.
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  auto again = listen_local(path, 8);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(connect_to(path));

  const fs::path file = layout.runtime_dir() / "not-a-socket";
  test::write_file(file, "keep me");
  EXPECT_FALSE(listen_local(file, 8));
  EXPECT_EQ(test::read_file(file), "keep me");
}

TEST(LocalSocket, TheTokenSocketLivesInTheRuntimeFolderUnderTheSessionId) {
  test::Layout layout;
  ::setenv("XDG_RUNTIME_DIR", layout.runtime_dir().c_str(), 1);
  auto path = token_socket_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, layout.runtime_dir() / ("velmor-launcher-" + std::to_string(::getsid(0))));
}

// A live server that listens but never accepts: every check answers within its bound.
TEST(LocalSocket, AServerThatNeverAcceptsIsSilentAndKeepsItsAddress) {
  test::Layout layout;
  const fs::path path = layout.runtime_dir() / "velmor-socket-test";
  test::StuckSocket stuck(path);
  ASSERT_TRUE(stuck.full());
  EXPECT_EQ(connect_local(path).reach, Reach::silent);
  auto taken = listen_local(path, 8);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message.find("Address already in use"), std::string::npos);
  // The silent server still counts as live: the address is refused with an extra reason, and its
  // socket file is not replaced.
  EXPECT_NE(taken.error().message.find("does not answer"), std::string::npos);
  EXPECT_TRUE(fs::is_socket(path));

  const fs::path served = layout.runtime_dir() / "velmor-socket-served";
  auto listening = listen_local(served, 8);
  ASSERT_TRUE(listening);
  // Nothing accepts here either, but the backlog has room, so the connection completes.
  Reached reached = connect_local(served);
  EXPECT_EQ(reached.reach, Reach::connected);
  EXPECT_TRUE(reached.fd);
  // Reach::nobody covers both a path without a file and, below, a socket file whose listener is
  // closed.
  EXPECT_EQ(connect_local(layout.runtime_dir() / "missing").reach, Reach::nobody);
  listening->reset();  // its file stays, unserved
  EXPECT_EQ(connect_local(served).reach, Reach::nobody);
}

// A runtime folder so deep that a socket path in it does not fit an address: the socket stays
// there, listened on and reached through a descriptor of its folder, and nothing is said.
TEST(LocalSocket, APathTooLongForAnAddressIsServedWhereItIs) {
  test::Layout layout;
  // With 100 characters here, "/velmor-launcher-" adds 17 and the session id at least one more,
  // which already exceeds the 108 bytes of sun_path on Linux.
  const fs::path runtime = layout.runtime_dir() / std::string(100, 'r');
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto path = token_socket_path();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, runtime / ("velmor-launcher-" + std::to_string(::getsid(0))));
  // Guards the test's premise. Equality is enough, because a path as long as the array leaves no
  // room for the terminating null.
  ASSERT_GE(path->native().size(), sizeof(sockaddr_un::sun_path));
  auto listening = listen_local(*path, 8);
  ASSERT_TRUE(listening) << listening.error().message;
  EXPECT_TRUE(fs::is_socket(*path));
  EXPECT_EQ(test::file_mode(*path), fs::perms::owner_read | fs::perms::owner_write);
  Reached reached = connect_local(*path);
  EXPECT_EQ(reached.reach, Reach::connected);
  // A stale socket file there is replaced as anywhere else.
  listening->reset();
  EXPECT_EQ(connect_local(*path).reach, Reach::nobody);
  EXPECT_TRUE(listen_local(*path, 8));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Here the last component alone is 120 characters, so going through a descriptor of its folder
  // cannot shorten it enough.
  const fs::path too_long = runtime / std::string(120, 'n');
  auto refused = listen_local(too_long, 8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_chain(refused.error()), "bind(" + too_long.string() + "): the path is too long for a socket");
}

// Without XDG_RUNTIME_DIR the sockets live in a folder under the user's home that only the user
// can make; it is made 0700 and refused when it is not this user's own.
class PrivateRuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only variables that are set get saved; TearDown unsets both first, so one that was missing
    // before stays missing.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"})
      if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", layout.path("cache").c_str(), 1);
    own = layout.path("cache") / "velmor-launcher-runtime";
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CACHE_HOME");
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    // Must happen here, because layout is destroyed only after TearDown has run.
    give_back();
  }
  // The folder as this user's own again, so that the layout can remove it.
  void give_back() {
    std::error_code ignored;
    // Changes a link itself, not its target. It fails when the test never made the folder, and
    // then there is nothing to restore.
    if (::lchown(own.c_str(), ::getuid(), ::getgid()) != 0) return;
    // fs::permissions follows links, so a link is skipped to leave its target's mode alone.
    if (!fs::is_symlink(own, ignored)) fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace, ignored);
  }
  test::Layout layout;
  fs::path own;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(PrivateRuntimeFolder, IsMadeUnderTheUsersCacheFolder) {
  auto path = token_socket_path();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, own / ("velmor-launcher-" + std::to_string(::getsid(0))));
  struct stat st;
  // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  auto listening = listen_local(*path, 8);
  ASSERT_TRUE(listening) << listening.error().message;
  EXPECT_EQ(connect_local(*path).reach, Reach::connected);
}

TEST_F(PrivateRuntimeFolder, AFolderThatIsNotThisUsersOwnIsRefused) {
  struct Case {
    const char* name;
    // Puts the bad state at `own`; false means it could not be set up and the case is skipped.
    std::function<bool()> spoil;
  } cases[] = {
      {"open to others", [&] {
         fs::create_directory(own);
         // Adds up to 0755: the owner is right, and only the mode gives cause to refuse.
         fs::permissions(own, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec,
                         fs::perm_options::replace);
         return true;
       }},
      {"owned by another user", [&] {
         fs::create_directory(own);
         // The mode is the accepted 0700, so the foreign owner is the only thing wrong.
         fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
         return ::geteuid() == 0 && ::lchown(own.c_str(), 65534, 65534) == 0;
       }},
      {"a link to a private folder", [&] {
         fs::create_directory(layout.path("elsewhere"));
         // The target would pass by itself, which leaves the link as the sole reason for refusal.
         fs::permissions(layout.path("elsewhere"), fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(layout.path("elsewhere"), own);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears the previous case's folder, which must be empty for this to work, or its link without
    // touching the target.
    fs::remove(own, ignored);
    fs::create_directories(own.parent_path());
    if (!c.spoil()) continue;  // owning a folder by another user needs root
    auto path = token_socket_path();
    ASSERT_FALSE(path);
    EXPECT_NE(error_chain(path.error()).find("not a private folder of this user"), std::string::npos)
        << error_chain(path.error());
    // A refused folder must gain no files; for the link case this looks into its target.
    EXPECT_TRUE(fs::is_empty(fs::path(own)));
    give_back();
  }
}

}  // namespace
}  // namespace velmor::platform
