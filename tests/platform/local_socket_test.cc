#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/headless.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

posix::Fd connect_to(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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
  posix::Fd served(::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served);
  auto peer = peer_credentials(served.get());
  ASSERT_TRUE(peer);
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

}  // namespace
}  // namespace velmor::platform
