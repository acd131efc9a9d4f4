#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/posix.h"
#include "platform/xdg.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

bool fill_address(sockaddr_un& addr, const fs::path& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Tells the running instance about this start. Answers false when nobody listens.
bool report_to_first(const fs::path& socket_path) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return false;
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  char cwd[4096];
  const nlohmann::json msg = {{"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
  const std::string line = json::dump_compact(msg) + "\n";
  return ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

}  // namespace

Result<Instance> claim_single_instance(std::function<void()> on_second) {
  auto dir = xdg::runtime_dir();
  if (!dir) return fail("single instance", dir.error());
  const fs::path lock_path = *dir / "velmor-launcher.lock";
  const fs::path socket_path = *dir / "velmor-launcher.sock";

  posix::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return fail("single instance", Error(lock_path.string() + ": " + posix::error_text(errno)));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    lock.reset();
    if (report_to_first(socket_path)) return Instance::forwarded;
    return Instance::primary;  // the marker is taken but nobody answers: go on as the first
  }

  // The lock is ours for the life of the process (its descriptor is never closed), so a socket
  // file left there is stale.
  (void)lock.release();
  ::unlink(socket_path.c_str());
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return fail("single instance: socket path too long");
  posix::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail("single instance: " + posix::error_text(errno));
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(listener.get(), 8) != 0) {
    return fail("single instance: " + socket_path.string() + ": " + posix::error_text(errno));
  }

  std::thread([listen_fd = listener.release(), on_second = std::move(on_second)] {
    for (;;) {
      posix::Fd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred peer{};
      socklen_t len = sizeof peer;
      const bool same_user = ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
                             peer.uid == ::getuid();
      // The report's content (working folder) is not used; it is read so the sender is not cut off.
      char buf[4096];
      timeval tv{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      [[maybe_unused]] ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      fd.reset();
      if (same_user) on_second();
    }
  }).detach();
  return Instance::primary;
}

}  // namespace velmor::platform
