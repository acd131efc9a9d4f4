#include "shell/gtk/asset_scope.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

namespace velmor::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a malformed escape or a NUL byte makes the path unusable.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// The folder as a glob prefix: its canonical form with every glob character escaped, ending in "/".
std::optional<std::string> escaped_root(const std::filesystem::path& dir) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  const auto canon = std::filesystem::canonical(dir, ec);
  if (ec) return std::nullopt;
  std::string out;
  for (char c : canon.string()) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  if (out.back() != '/') out += '/';
  return out;
}

bool matches(std::string_view pattern, const std::string& path, const ScopeRoots& roots) {
  std::string glob(pattern);
  for (auto [var, dir] : {std::pair<std::string_view, const std::filesystem::path*>{"$APPDATA/", &roots.data_dir},
                          {"$RESOURCE/", &roots.exe_dir}}) {
    if (pattern.substr(0, var.size()) != var) continue;
    auto root = escaped_root(*dir);
    if (!root) return false;  // a folder that cannot be resolved admits nothing
    glob = *root + std::string(pattern.substr(var.size()));
  }
  return fnmatch(glob.c_str(), path.c_str(), 0) == 0;
}

}  // namespace

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(other.release()), path_(std::move(other.path_)), size_(other.size_) {}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LocalFile> open_local_file(std::string_view url_path, std::span<const std::string_view> scope,
                                  const ScopeRoots& roots) {
  auto decoded = percent_decode(url_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return fail("not a local file path");

  // Only regular files are opened at all (opening a device or a pipe can have effects of its own);
  // the type is checked again on the open descriptor.
  struct stat st {};
  if (::stat(decoded->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("not a local file in the allowed scope");
  }
  const int fd = ::open(decoded->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("not a local file in the allowed scope");
  LocalFile file(fd, {}, 0);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a local file in the allowed scope");

  // Where the descriptor really points, whatever links the path went through.
  std::error_code ec;
  auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !real.is_absolute()) return fail("not a local file in the allowed scope");
  const std::string text = real.string();
  for (std::string_view pattern : scope) {
    if (matches(pattern, text, roots)) {
      return LocalFile(file.release(), std::move(real), static_cast<std::uintmax_t>(st.st_size));
    }
  }
  return fail("not a local file in the allowed scope");
}

}  // namespace velmor::shell
