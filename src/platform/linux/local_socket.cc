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

// A socket's address: its name under "/proc/self/fd/<N>", N the descriptor of its held folder, so
// that the folder reached is the one held (whatever its path names now) and a socket deep in a
// long folder is reached all the same.
Result<sockaddr_un> address_of(const SocketPlace& place) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = "/proc/self/fd/" + std::to_string(place.folder.fd->get()) + "/" + place.name;
  if (place.name.empty() || place.name.find('/') != std::string::npos || text.size() >= sizeof addr.sun_path) {
    Error error("the path is too long for a socket");
    error.where = "bind(" + place.path().native() + ")";
    return std::unexpected(std::move(error));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

}  // namespace

Result<fs::path> local_socket_path(std::string_view name) {
  auto folder = xdg::runtime_dir();
  if (!folder) return fail(folder.error());
  return *folder / name;
}

namespace {

std::string token_socket_name() {
  const pid_t sid = ::getsid(0);
  return "velmor-launcher-" + std::to_string(sid < 0 ? 0 : sid);
}

}  // namespace

Result<fs::path> token_socket_path() { return local_socket_path(token_socket_name()); }

Result<SocketPlace> token_socket_place() {
  auto folder = xdg::open_runtime_dir();
  if (!folder) return fail(std::move(folder.error()));
  return SocketPlace{std::move(*folder), token_socket_name()};
}

Result<SocketPlace> socket_place(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto folder = xdg::hold_folder(parent);
  if (!folder) return fail(std::move(folder.error()));
  folder->path = path.parent_path();
  return SocketPlace{std::move(*folder), path.filename().native()};
}

Reached connect_local(const fs::path& path, std::chrono::milliseconds wait) {
  auto place = socket_place(path);
  if (!place) return {};
  return connect_local(*place, wait);
}

Reached connect_local(const SocketPlace& place, std::chrono::milliseconds wait) {
  auto addr = address_of(place);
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
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      return {Reach::connected, std::move(fd)};
    }
    if (errno == EAGAIN) return {Reach::silent, {}};
    if (errno != EINTR || steady_clock::now() >= until) return {};
  }
}

Result<posix::Fd> listen_local(const fs::path& path, int backlog) {
  auto place = socket_place(path);
  if (!place) return fail(std::move(place.error()));
  return listen_local(*place, backlog);
}

Result<posix::Fd> listen_local(const SocketPlace& place, int backlog) {
  auto addr = address_of(place);
  if (!addr) return fail(std::move(addr.error()));
  const int folder = place.folder.fd->get();
  const std::string shown = place.path().native();
  const char* name = place.name.c_str();
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return posix::os_fail("socket", errno);
  auto bind_here = [&] {
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
  };
  if (!bind_here()) {
    if (errno != EADDRINUSE) return posix::os_fail("bind", shown, errno);
    struct stat st{};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return posix::os_fail("bind", shown, EADDRINUSE);
    }
    switch (connect_local(place).reach) {
      case Reach::connected: return posix::os_fail("bind", shown, EADDRINUSE);
      case Reach::silent: {
        Error error(posix::error_text(EADDRINUSE) + " (held by a process that does not answer)");
        error.where = "bind(" + shown + ")";
        return std::unexpected(std::move(error));
      }
      case Reach::nobody: break;
    }
    // A socket file of an earlier run that nobody serves any more.
    if (::unlinkat(folder, name, 0) != 0) return posix::os_fail("unlink", shown, errno);
    if (!bind_here()) return posix::os_fail("bind", shown, errno);
  }
  // Nobody can connect before listen(), so the mode is in place before the first peer.
  const char* call = nullptr;
  if (::fchmodat(folder, name, 0600, 0) != 0) call = "chmod";
  else if (::listen(fd.get(), backlog) != 0) call = "listen";
  if (call != nullptr) {
    const int e = errno;
    ::unlinkat(folder, name, 0);
    return posix::os_fail(call, shown, e);
  }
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
