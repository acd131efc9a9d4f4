/*
 * Fills a listening socket's queue by connecting to it from the same process and never accepting.
 * The connected descriptors stay open until destruction, and full() becomes true only once a
 * connect has been refused for lack of room.
 */
#include "support/stuck_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmor::test {

StuckSocket::StuckSocket(const std::filesystem::path& path) : path_(path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing NUL too, hence >=.
  if (path.native().size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 0) != 0) {
    return;
  }
  // A queue of length 0 takes one connection; a few more attempts find it full.
  for (int i = 0; i < 64 && !full_; ++i) {
    // Non-blocking, so a full queue answers EAGAIN; a blocking connect would hang the constructor
    // here.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      queued_.push_back(fd);
      continue;
    }
    full_ = errno == EAGAIN;
    ::close(fd);
    if (!full_) return;
  }
}

StuckSocket::~StuckSocket() {
  for (int fd : queued_) ::close(fd);
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
}

}  // namespace velmor::test
