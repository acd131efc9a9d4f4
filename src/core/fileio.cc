#include "core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "core/encoding.h"
#include "core/posix.h"
#include "core/text.h"

namespace velmor::fileio {
namespace {

using posix::Fd;
using posix::os_fail;

constexpr std::size_t kNameMax = 255;  // bytes in one file name, on every filesystem we write to
constexpr std::string_view kTempInfix = ".tmp.";

constexpr std::size_t kTempHexDigits = 12;  // 6 random bytes

// "<name>.tmp.<hex>" beside `target`, with <name> cut (never inside a UTF-8 sequence) so that the
// whole stays a legal file name when the target's own name is already near the limit.
std::filesystem::path temp_sibling_with(const std::filesystem::path& target, const std::string& hex) {
  std::string name = target.filename().native();
  const std::size_t room = kNameMax - kTempInfix.size() - hex.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return target.parent_path() / (name + std::string(kTempInfix) + hex);
}

// Lexical components: "/" for the root, then every name; "." and empty ones are dropped.
std::vector<std::string> lexical_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::string_view text = path.native();
  if (text.starts_with('/')) out.emplace_back("/");
  for (auto part : velmor::text::split(text, '/'))
    if (!part.empty() && part != ".") out.emplace_back(part);
  return out;
}

}  // namespace

Result<std::string> read_fd_bounded(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return os_fail(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& path,
                                                               std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return os_fail(errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return os_fail(EFBIG);
  auto bytes = read_fd_bounded(fd.get(), max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_fail(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  return read_fd_bounded(fd.get(), std::numeric_limits<std::size_t>::max());
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& file, std::string_view suffix) {
  for (int n = 1; n <= 10000; ++n) {
    std::filesystem::path kept = file;
    kept += std::string(suffix);
    if (n > 1) kept += "." + std::to_string(n);
    // The rename itself refuses a taken name, so a copy that appears meanwhile is not replaced.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return os_fail(errno);
    // A filesystem without that kind of rename: look first.
    struct stat st{};
    if (::lstat(kept.c_str(), &st) == 0) continue;
    if (::rename(file.c_str(), kept.c_str()) == 0) return kept;
    return os_fail(errno);
  }
  return os_fail(EEXIST);
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               mode_t mode) {
  std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }

  auto made = temp_sibling(target);
  if (!made) return std::unexpected(made.error());
  const std::filesystem::path temp = std::move(*made);

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return os_fail(errno);
  auto give_up = [&](Error error) {
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  // The umask may have narrowed the mode; the caller's mode is what the file must have.
  if (::fchmod(fd.get(), mode) != 0) return give_up(Error(posix::error_text(errno)));
  if (auto w = posix::write_all(fd.get(), bytes); !w) return give_up(std::move(w.error()));
  if (::fsync(fd.get()) != 0) return give_up(Error(posix::error_text(errno)));
  if (auto c = fd.close(); !c) return give_up(std::move(c.error()));
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(Error(posix::error_text(errno)));

  // Make the rename itself durable; a failure here no longer affects the result.
  sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
  return {};
}

Result<std::filesystem::path> temp_sibling(const std::filesystem::path& target) {
  auto suffix = encoding::random_bytes(kTempHexDigits / 2);
  if (!suffix) return std::unexpected(suffix.error());
  return temp_sibling_with(target, encoding::hex_lower(*suffix));
}

bool is_temp_sibling_name(std::string_view name) {
  if (name.size() < kTempInfix.size() + kTempHexDigits) return false;
  const std::string_view hex = name.substr(name.size() - kTempHexDigits);
  if (name.substr(name.size() - kTempHexDigits - kTempInfix.size(), kTempInfix.size()) != kTempInfix) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}


bool path_is_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto inner = lexical_components(path);
  for (const auto& c : inner)
    if (c == "..") return false;
  auto outer = lexical_components(folder);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (outer[i] != inner[i]) return false;
  return true;
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::is_directory(at, ec)) break;
    if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
    if (at.empty()) return std::nullopt;
  }
  struct statvfs st{};
  if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace velmor::fileio
