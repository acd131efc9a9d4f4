/*
 * Wraps system calls on descriptors in loops that end with the whole result or with an Error built
 * by os_error. That error sends its path through shown_path, which reads a mutex-guarded table of
 * held folders, so name_held_folder has to run before an error can carry the folder's own name.
 * Reads, writes and closes also ask file_seam::refused, and a refusal takes the same branch as a
 * failed call, with errno as its reason.
 */
#include "core/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/mutex.h"

#include "core/file_seam.h"

namespace velmor::posix {

std::string error_text(int err) { return std::strerror(err); }

namespace {

struct HeldName {
  std::string prefix;  // "/proc/self/fd/<N>"
  std::string shown;
};

Mutex held_names_mutex;
std::vector<HeldName> held_names VELMOR_GUARDED_BY(held_names_mutex);

}  // namespace

// A held folder's "/proc/self/fd/<N>" counts where "/", "," or the end follows it.
std::string shown_path(std::string_view path) {
  std::string out(path);
  // Ordinary paths leave here, before the lock is taken.
  if (path.find("/proc/self/fd/") == std::string_view::npos) return out;
  Lock lock(held_names_mutex);
  for (const HeldName& name : held_names) {
    for (std::size_t at = out.find(name.prefix); at != std::string::npos; at = out.find(name.prefix, at)) {
      const std::size_t end = at + name.prefix.size();
      // With descriptor 5 held as "/srv/a", "/proc/self/fd/5/x" becomes "/srv/a/x", while
      // "/proc/self/fd/57/x" stays because "7" follows the prefix.
      if (end == out.size() || out[end] == '/' || out[end] == ',') {
        out.replace(at, name.prefix.size(), name.shown);
        // The search resumes behind the inserted name, so a shown name that itself contains the
        // prefix is not replaced again.
        at += name.shown.size();
      } else {
        at = end;
      }
    }
  }
  return out;
}

bool names_own_descriptor(std::string_view path) {
  constexpr std::string_view prefix = "/proc/self/fd/";
  // The size test matters because all_of is true for an empty range.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
  return std::ranges::all_of(path.substr(prefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

void name_held_folder(int fd, std::string_view shown) {
  std::string prefix = "/proc/self/fd/" + std::to_string(fd);
  Lock lock(held_names_mutex);
  // The system reuses descriptor numbers, so an older entry for this one is dropped first; the
  // table keeps one entry per prefix.
  std::erase_if(held_names, [&](const HeldName& n) { return n.prefix == prefix; });
  held_names.push_back({std::move(prefix), std::string(shown)});
}

void forget_held_folder(int fd) {
  const std::string prefix = "/proc/self/fd/" + std::to_string(fd);
  Lock lock(held_names_mutex);
  std::erase_if(held_names, [&](const HeldName& n) { return n.prefix == prefix; });
}

Error os_error(std::string_view call, std::string_view path, int err) {
  Error error(error_text(err));
  error.code = err;
  error.where = call;
  if (!path.empty()) {
    error.where += '(';
    error.where += shown_path(path);
    error.where += ')';
  }
  return error;
}

Error os_error(std::string_view call, std::string_view path, const std::error_code& ec) {
  const bool system = ec.category() == std::system_category() || ec.category() == std::generic_category();
  // Outside these two categories the number is not an errno value, so `code` becomes 0 and the
  // message is replaced by the category's own.
  Error error = os_error(call, path, system ? ec.value() : 0);
  if (!system) error.message = ec.message();
  return error;
}

// A failed close goes unreported here. Self-move is harmless, since release() has already emptied
// the object when this runs.
void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> Fd::close(std::string_view path) {
  // Ownership ends before the close, so the destructor cannot close the number again after a
  // failure, when another thread may already have been given it.
  const int fd = release();
  if (fd >= 0 && (::close(fd) != 0 || file_seam::refused("close", path))) return os_fail("close", path, errno);
  return {};
}

Result<> write_all(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n = file_seam::refused("write", path) ? -1 : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n =
        file_seam::refused("pwrite", path) ? -1 : ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("pwrite", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // Of 10 bytes at offset 100, a write that takes 4 leaves 6 to go to offset 104.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::optional<std::size_t>> read_some(int fd, std::span<char> out, std::string_view path) {
  for (;;) {
    const ssize_t n = file_seam::refused("read", path) ? -1 : ::read(fd, out.data(), out.size());
    // An empty `out` can also give 0, which then does not mean the end of the stream.
    if (n >= 0) return std::optional(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return os_fail("read", path, errno);
  }
}

Result<std::uint32_t> wait_readable(std::span<const int> fds, std::optional<std::chrono::milliseconds> timeout) {
  std::array<pollfd, 32> polled{};
  if (fds.size() > polled.size()) return fail("too many descriptors to wait for");
  for (std::size_t i = 0; i < fds.size(); ++i) polled[i] = {fds[i], POLLIN, 0};
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so repeated interruptions cannot lengthen the wait.
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Rounding up keeps 0.4 ms from becoming 0 and ending the wait early. The clamp matters too:
      // poll takes a negative time as "no limit".
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    const int n = ::poll(polled.data(), static_cast<nfds_t>(fds.size()), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("poll", errno);
    }
    std::uint32_t ready = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up or error sets revents without POLLIN and counts as well. Descriptors 0 and 2 of
      // the span being ready give 1 + 4 = 5.
      if (polled[i].revents != 0) ready |= std::uint32_t{1} << i;
    }
    return ready;
  }
}

Result<Fd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_fail("fcntl", errno);
  return Fd(copy);
}

Result<> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return os_fail("fcntl", errno);
  // F_SETFL replaces the flags, hence the read before it. The flag belongs to the open file, so
  // copies made by duplicate() become non-blocking too.
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_fail("fcntl", errno);
  return {};
}

}  // namespace velmor::posix
