// Local stream sockets on AF_UNIX.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/local_socket.h"
#include "platform/xdg.h"

namespace velmor::platform {

namespace fs = std::filesystem;

namespace {

// A socket's address, kept within the length limit of sun_path: the path itself when it fits,
// else its file name under "/proc/self/fd/<N>", N a descriptor of its folder held for as long as
// the address is used, so that a socket deep in a long folder is reached all the same.
struct Address {
  sockaddr_un addr{};
  posix::Fd folder;
};

bool fits_address(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

Result<Address> address_of(const fs::path& path) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  std::string text = path.native();
  if (!fits_address(text) && path.has_parent_path() && path.has_filename()) {
    a.folder = posix::Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.folder) return posix::os_fail("open", path.parent_path().string(), errno);
    text = "/proc/self/fd/" + std::to_string(a.folder.get()) + "/" + path.filename().native();
  }
  if (!fits_address(text)) return fail(path.string() + ": the path is too long for a socket");
  std::memcpy(a.addr.sun_path, text.c_str(), text.size() + 1);
  return a;
}

}  // namespace

Result<fs::path> local_socket_path(std::string_view name) {
  auto folder = xdg::runtime_dir();
  if (!folder) return fail(folder.error());
  return *folder / name;
}

Result<fs::path> token_socket_path() {
  const pid_t sid = ::getsid(0);
  return local_socket_path("velmor-launcher-" + std::to_string(sid < 0 ? 0 : sid));
}

Reached connect_local(const fs::path& path, std::chrono::milliseconds wait) {
  auto addr = address_of(path);
  if (!addr) return {};
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // A blocking AF_UNIX connect waits for room in a full queue for as long as the send time-out
  // allows, and then fails with EAGAIN; without the time-out it would wait for ever.
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(wait).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no limit
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return {};
  const auto until = steady_clock::now() + wait;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) == 0) {
      return {Reach::connected, std::move(fd)};
    }
    if (errno == EAGAIN) return {Reach::silent, {}};
    if (errno != EINTR || steady_clock::now() >= until) return {};
  }
}

Result<posix::Fd> listen_local(const fs::path& path, int backlog) {
  auto addr = address_of(path);
  if (!addr) return fail(addr.error());
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return posix::os_fail("socket", errno);
  auto bind_here = [&] {
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) == 0;
  };
  if (!bind_here()) {
    if (errno != EADDRINUSE) return posix::os_fail("bind", path.string(), errno);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return posix::os_fail("lstat", path.string(), errno);
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return posix::os_fail("bind", path.string(), EADDRINUSE);
    }
    switch (connect_local(path).reach) {
      case Reach::connected: return posix::os_fail("bind", path.string(), EADDRINUSE);
      case Reach::silent: {
        Error held = posix::os_error("bind", path.string(), EADDRINUSE);
        held.message += " (held by a process that does not answer)";
        return fail(std::move(held));
      }
      case Reach::nobody: break;
    }
    // A socket file of an earlier run that nobody serves any more.
    if (::unlink(path.c_str()) != 0) return posix::os_fail("unlink", path.string(), errno);
    if (!bind_here()) return posix::os_fail("bind", path.string(), errno);
  }
  // Nobody can connect before listen(), so the mode is in place before the first peer.
  auto undo = [&](std::string_view call) {
    const int e = errno;
    ::unlink(path.c_str());
    return posix::os_fail(call, path.string(), e);
  };
  if (::chmod(path.c_str(), 0600) != 0) return undo("chmod");
  if (::listen(fd.get(), backlog) != 0) return undo("listen");
  return fd;
}

Result<PeerCredentials> peer_credentials(int connected_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return posix::os_fail("getsockopt(SO_PEERCRED)", errno);
  }
  return PeerCredentials{static_cast<std::uint32_t>(cred.pid < 0 ? 0 : cred.pid),
                         static_cast<std::uint32_t>(cred.uid)};
}

std::uint32_t current_user() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace velmor::platform
