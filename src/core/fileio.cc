#include "core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/encoding.h"
#include "core/posix.h"
#include "core/text.h"

namespace velmor::fileio {
namespace {

using posix::Fd;
using posix::os_fail;

// Answers 0 or errno.
int read_all(const std::filesystem::path& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  out.clear();
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

constexpr std::size_t kNameMax = 255;  // bytes in one file name, on every filesystem we write to
constexpr std::string_view kTempInfix = ".tmp.";

// "<name>.tmp.<hex>" beside `target`, with <name> cut (never inside a UTF-8 sequence) so that the
// whole stays a legal file name when the target's own name is already near the limit.
std::filesystem::path temp_sibling(const std::filesystem::path& target, const std::string& hex) {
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
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return std::optional<std::string>(std::move(out));
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return os_fail(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::string out;
  if (int err = read_all(path, out)) return os_fail(err);
  return out;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  std::string out;
  int err = read_all(path, out);
  if (err == ENOENT) return std::optional<std::string>();
  if (err) return os_fail(err);
  return std::optional<std::string>(std::move(out));
}

Result<std::filesystem::path> set_aside_broken(const std::filesystem::path& file) {
  for (int n = 1; n <= 10000; ++n) {
    std::filesystem::path kept = file;
    kept += n == 1 ? std::string(".broken") : ".broken." + std::to_string(n);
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

  auto suffix = encoding::random_bytes(6);
  if (!suffix) return std::unexpected(suffix.error());
  const std::filesystem::path temp = temp_sibling(target, encoding::hex_lower(*suffix));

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
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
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
