#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/posix.h"
#include "platform/local_socket.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

enum class Report { delivered, nobody, silent };

// Tells the running instance about this start, in a bounded time: a first instance that listens
// but does not take the connection is `silent`, not waited for.
Report report_to_first(const fs::path& socket_path) {
  Reached first = connect_local(socket_path);
  if (first.reach == Reach::silent) return Report::silent;
  if (first.reach != Reach::connected) return Report::nobody;
  char cwd[4096];
  const nlohmann::json msg = {{"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
  const std::string line = json::dump_compact(msg) + "\n";
  // A fresh connection's buffer holds the short line whole, so this never waits.
  const ssize_t sent = ::send(first.fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent == static_cast<ssize_t>(line.size()) ? Report::delivered : Report::nobody;
}

}  // namespace

Result<Instance> claim_single_instance(std::function<void()> on_second) {
  // The lock lives beside the socket, so that both follow the same folder rule.
  auto socket_path = local_socket_path("velmor-launcher.sock");
  if (!socket_path) return fail("single instance", socket_path.error());
  const fs::path lock_path = socket_path->parent_path() / "velmor-launcher.lock";

  posix::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return fail("single instance", Error(lock_path.string() + ": " + posix::error_text(errno)));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    lock.reset();
    switch (report_to_first(*socket_path)) {
      case Report::delivered: return Instance::forwarded;
      case Report::silent:
        std::fprintf(stderr,
                     "single instance: %s is held by a process that does not answer; going on "
                     "without the single-instance check\n",
                     socket_path->c_str());
        return Instance::primary;
      case Report::nobody: return Instance::primary;  // the marker is taken but nobody answers
    }
  }

  // The lock is ours for the life of the process (its descriptor is never closed), so a socket
  // file left there is stale.
  (void)lock.release();
  ::unlink(socket_path->c_str());
  auto listener = listen_local(*socket_path, 8);
  if (!listener) return fail("single instance", listener.error());
  // This listener's thread waits in accept.
  const int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail("single instance: " + posix::error_text(errno));
  }

  std::thread([listen_fd = listener->release(), on_second = std::move(on_second)] {
    const std::uint32_t user = current_user();
    for (;;) {
      posix::Fd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      auto peer = peer_credentials(fd.get());
      const bool same_user = peer && peer->uid == user;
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
