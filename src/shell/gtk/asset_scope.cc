#include "shell/gtk/asset_scope.h"

#include <fnmatch.h>

#include <optional>

#include "core/encoding.h"
#include "core/error_stream.h"
#include "core/fileio.h"

namespace velmor::shell {
namespace {

// The folder as a glob prefix: where it leads after its links, with every glob character escaped,
// ending in "/".
std::optional<std::string> escaped_root(const std::filesystem::path& dir) {
  if (dir.empty()) return std::nullopt;
  auto real = fileio::resolve_links(dir);
  if (!real) {
    say("local file scope: " + error_chain(real.error()));
    return std::nullopt;
  }
  std::string out;
  for (char c : real->string()) {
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

Result<LocalFile> open_local_file(std::string_view url_path, std::span<const std::string_view> scope,
                                  const ScopeRoots& roots) {
  // A malformed escape or a NUL byte makes the path unusable.
  auto decoded = encoding::percent_decode_strict(url_path);
  if (!decoded || decoded->empty() || decoded->front() != '/' ||
      decoded->find('\0') != std::string::npos)
    return fail("not a local file path");

  // Only regular files are opened at all (opening a device or a pipe can have effects of its own);
  // the type is checked again on the open descriptor.
  auto opened = fileio::open_regular_if_exists(*decoded);
  if (!opened || !*opened) return fail("not a local file in the allowed scope");
  fileio::OpenFile& file = **opened;

  // The name the file has after its links, as long as that name still leads to the open file.
  auto real = fileio::name_of_open_file(*decoded, file.fd.get());
  if (!real) return fail("not a local file in the allowed scope");
  const std::string text = real->string();
  for (std::string_view pattern : scope) {
    if (matches(pattern, text, roots)) {
      return LocalFile(std::move(file.fd), std::move(*real), static_cast<std::uintmax_t>(file.size));
    }
  }
  return fail("not a local file in the allowed scope");
}

}  // namespace velmor::shell
