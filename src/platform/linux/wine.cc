/*
 * Tells whether an address in another process holds the TEB of the expected Windows thread, by one
 * read of /proc/<pid>/mem and a comparison of three words.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/posix.h"
#include "platform/wine.h"

namespace velmor::platform {

namespace {
// x86-64 TEB: NT_TIB (its Self pointer at 0x30), then EnvironmentPointer, then CLIENT_ID.
constexpr std::uint64_t kSelfAt = 0x30, kProcessAt = 0x40, kThreadAt = 0x48, kRead = 0x50;
}  // namespace

bool wine_thread_in(std::uint32_t pid, std::uint64_t teb, std::uint32_t win_pid, std::uint32_t win_tid) {
  if (pid == 0 || teb == 0 || win_pid == 0 || win_tid == 0) return false;
  // The address becomes a signed file offset below; this bound keeps the whole block, 0x50 bytes,
  // within its range.
  if (teb > static_cast<std::uint64_t>(INT64_MAX) - kRead) return false;
  const std::string file = "/proc/" + std::to_string(pid) + "/mem";
  posix::Fd mem(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) return false;
  unsigned char block[kRead];
  ssize_t n;
  do {
    n = ::pread(mem.get(), block, sizeof block, static_cast<off_t>(teb));
  } while (n < 0 && errno == EINTR);
  // Rejects a failed read (-1) and a partial one, which would leave later words unset.
  if (n != static_cast<ssize_t>(sizeof block)) return false;
  auto word = [&block](std::uint64_t at) {
    std::uint64_t v;
    std::memcpy(&v, block + at, sizeof v);  // little-endian, as the reader is
    return v;
  };
  // The ids are compared as full 64-bit words, so stray high bits mean no match.
  return word(kSelfAt) == teb && word(kProcessAt) == win_pid && word(kThreadAt) == win_tid;
}

}  // namespace velmor::platform
