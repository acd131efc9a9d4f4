// Local stream sockets on AF_UNIX.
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

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return fail(s + ": the path is too long for a socket");
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Whether a server answers at the socket file `addr` names.
bool answers(const sockaddr_un& addr) {
  posix::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

Result<fs::path> token_socket_path() {
  auto folder = xdg::runtime_dir();
  if (!folder) return fail(folder.error());
  const pid_t sid = ::getsid(0);
  return *folder / ("velmor-launcher-" + std::to_string(sid < 0 ? 0 : sid));
}

Result<posix::Fd> listen_local(const fs::path& path, int backlog) {
  auto addr = address_of(path);
  if (!addr) return fail(addr.error());
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return posix::os_fail(errno);
  auto bind_here = [&] {
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
  };
  if (!bind_here()) {
    if (errno != EADDRINUSE) return fail(path.string() + ": " + posix::error_text(errno));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() ||
        answers(*addr)) {
      return fail(path.string() + ": " + posix::error_text(EADDRINUSE));
    }
    // A socket file of an earlier run that nobody serves any more.
    if (::unlink(path.c_str()) != 0 || !bind_here()) {
      return fail(path.string() + ": " + posix::error_text(errno));
    }
  }
  // Nobody can connect before listen(), so the mode is in place before the first peer.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), backlog) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return fail(path.string() + ": " + posix::error_text(e));
  }
  return fd;
}

Result<PeerCredentials> peer_credentials(int connected_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return posix::os_fail(errno);
  }
  return PeerCredentials{static_cast<std::uint32_t>(cred.pid < 0 ? 0 : cred.pid),
                         static_cast<std::uint32_t>(cred.uid)};
}

std::uint32_t current_user() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace velmor::platform
