/*
 * Decides by a file lock whether this process is the first, and lets later ones wake it through a
 * Unix socket. acquire takes the lock and then listens, or, when another process holds the lock,
 * connects through forward and waits for one byte. That byte comes from on_ready, which the GLib
 * main loop runs once watch has been called. The role starts as unguarded and changes only when a
 * path has fully succeeded, so the early returns leave it so.
 */
#include "shell/gtk/single_instance.h"

#include <glib-unix.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace velmor::gtk {
namespace {

// In milliseconds, for poll. The first process answers only when its main loop gets to on_ready,
// so the wait has to cover a busy moment there.
constexpr int kAnswerWaitMs = 5000;

// A folder only this user can enter: owned by us, not a link, no access for others.
bool private_folder(const std::string& dir) {
  struct stat st {};
  // lstat looks at a link itself, not its target. The mask tests the group and other bits: 0700
  // passes, 0750 leaves 050 and fails.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

std::optional<std::string> runtime_folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && private_folder(xdg)) return std::string(xdg);
  std::string dir = "/tmp/velmor-launcher-" + std::to_string(::getuid());
  // An existing folder is normal after an earlier run. Since anyone can create names in /tmp, the
  // check below decides whether it is ours.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_folder(dir)) return std::nullopt;
  return dir;
}

bool socket_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The closing null byte must fit too: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Later process: true when the first one acknowledged.
bool forward(const std::string& path) {
  sockaddr_un addr{};
  if (!socket_address(path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  // Connecting succeeds as soon as the kernel queues it, even if nobody accepts. Only the newline
  // byte proves an answer; a connection closed without it makes read return 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    answered = ::poll(&p, 1, kAnswerWaitMs) == 1 && ::read(fd, &byte, 1) == 1 && byte == '\n';
  }
  ::close(fd);
  return answered;
}

}  // namespace

SingleInstance SingleInstance::acquire(std::string_view identifier, std::string runtime_dir) {
  SingleInstance out;
  if (runtime_dir.empty()) {
    auto dir = runtime_folder();
    if (!dir) {
      std::fputs("velmor: no private runtime folder; running without the single-instance check\n",
                 stderr);
      return out;
    }
    runtime_dir = *dir;
  }
  const std::string base = runtime_dir + "/" + std::string(identifier);
  const std::string lock_path = base + ".lock", socket_path = base + ".sock";

  // O_CLOEXEC keeps the lock out of programs started from here, which would otherwise hold it
  // after this process ends.
  out.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out.lock_fd_ < 0) return out;
  if (::flock(out.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(out.lock_fd_);
    out.lock_fd_ = -1;
    if (errno == EWOULDBLOCK && forward(socket_path)) out.role_ = Role::forwarded;
    return out;
  }

  // We hold the lock, so a socket file left behind belongs to a process that is gone.
  sockaddr_un addr{};
  if (!socket_address(socket_path, addr)) return out;
  ::unlink(socket_path.c_str());
  out.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A socket file gets its mode at bind: 0777 without 0177 is 0600. The mask belongs to the whole
  // process, so it is put back at once.
  const mode_t old_mask = ::umask(0177);
  const bool bound = out.listen_fd_ >= 0 &&
                     ::bind(out.listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old_mask);
  // Starts that connect before watch is called wait in this backlog.
  if (!bound || ::listen(out.listen_fd_, 16) != 0) {
    if (out.listen_fd_ >= 0) ::close(out.listen_fd_);
    out.listen_fd_ = -1;
    return out;
  }
  out.role_ = Role::first;
  return out;
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_), lock_fd_(other.lock_fd_), listen_fd_(other.listen_fd_),
      source_(other.source_), on_second_(std::move(other.on_second_)) {
  // Leaves the source object nothing to close or remove, so each descriptor has one owner.
  other.lock_fd_ = other.listen_fd_ = -1;
  other.source_ = 0;
}

SingleInstance::~SingleInstance() {
  // The source goes before its descriptor is closed, and the lock last, so whoever takes the lock
  // next finds no listener still open.
  if (source_ != 0) g_source_remove(source_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::watch(std::function<void()> on_second) {
  if (listen_fd_ < 0 || source_ != 0) return;
  on_second_ = std::move(on_second);
  // GLib keeps the plain pointer, so the object must stay at this address while the source exists.
  source_ = g_unix_fd_add(listen_fd_, G_IO_IN,
                          reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_ready), this);
}

int SingleInstance::on_ready(int fd, unsigned, void* self) {
  auto* si = static_cast<SingleInstance*>(self);
  for (;;) {
    // Takes all waiting connections in one call; the listening socket is non-blocking, so an empty
    // queue ends the loop.
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) break;
    // Only this user's own later starts may bring the window forward.
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool same_user = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
                           peer.uid == ::getuid();
    if (same_user) {
      if (si->on_second_) si->on_second_();
      const char ack = '\n';
      // The other side may have stopped waiting; without MSG_NOSIGNAL, writing to it could end
      // this process with SIGPIPE.
      [[maybe_unused]] auto n = ::send(conn, &ack, 1, MSG_NOSIGNAL);
    }
    ::close(conn);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace velmor::gtk
