#include "core/paths.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/fileio.h"
#include "core/text.h"

namespace velmor {
namespace fs = std::filesystem;

namespace {

// Paths compared by their cleaned-up components, each component's text exactly.
bool same_path(const fs::path& a, const fs::path& b) {
  return strip_verbatim(a) == strip_verbatim(b);
}

std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  fs::path parent = p.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

bool named_launcher(const fs::path& dir) {
  return text::iequals_ascii(dir.filename().native(), "launcher");
}

// The game folder among `candidates`, else the fallbacks for when none holds a client.
fs::path choose_game_dir(const std::vector<fs::path>& candidates,
                         const std::optional<fs::path>& configured, const fs::path& exe_dir) {
  for (const auto& c : candidates)
    if (is_game_dir(c)) return c;
  if (configured) return *configured;
  if (named_launcher(exe_dir))
    if (auto parent = parent_of(exe_dir)) return *parent;
  return exe_dir;
}

}  // namespace

std::filesystem::path strip_verbatim(const std::filesystem::path& path) {
  std::string_view text = path.native();
  if (text.starts_with("\\\\?\\")) return std::filesystem::path(std::string(text.substr(4)));
  std::string out;
  bool absolute = text.starts_with('/');
  if (absolute) out = "/";
  bool first = true;
  for (auto part : velmor::text::split(text, '/')) {
    if (part.empty()) continue;
    if (part == "." && !(first && !absolute)) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
    first = false;
  }
  return std::filesystem::path(out);
}

Result<AppPaths> AppPaths::resolve(const std::optional<std::string>& configured_game_dir,
                                   const Environment& env) {
  if (!env.exe) return fail("current_exe", env.exe.error());
  auto exe_parent = parent_of(*env.exe);
  if (!exe_parent) return fail("no parent dir");

  AppPaths out;
  out.exe_dir = strip_verbatim(*exe_parent);

  std::optional<fs::path> configured;
  if (configured_game_dir && !text::is_blank(*configured_game_dir)) configured = *configured_game_dir;
  out.detected = !configured;

  std::vector<fs::path> found_by_place{out.exe_dir};
  if (auto parent = parent_of(out.exe_dir)) found_by_place.push_back(*parent);
  if (env.cwd) found_by_place.push_back(strip_verbatim(*env.cwd));

  std::vector<fs::path> candidates;
  if (configured) candidates.push_back(*configured);
  candidates.insert(candidates.end(), found_by_place.begin(), found_by_place.end());
  out.game_dir = choose_game_dir(candidates, configured, out.exe_dir);

  // The data root follows the executable's own place, so a configured game folder elsewhere
  // never moves the launcher's data.
  fs::path placed_game_dir =
      configured ? choose_game_dir(found_by_place, std::nullopt, out.exe_dir) : out.game_dir;
  fs::path base = same_path(out.exe_dir, placed_game_dir) ? out.exe_dir / "launcher" : out.exe_dir;
  out.private_dir = (env.roaming ? *env.roaming : out.exe_dir) / kDataRootName;
  out.data_dir = is_writable_dir(base) ? base : out.private_dir;
  return out;
}

bool is_game_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir / "element", ec)) return true;
  if (fs::is_regular_file(dir / "element/elementclient.exe", ec)) return true;
  return fs::is_regular_file(dir / "elementclient.exe", ec);
}

bool is_writable_dir(const fs::path& dir) {
  if (!fileio::make_dirs(dir)) return false;
  return fileio::can_create_in(dir);
}

fs::path launcher_path(const fs::path& base, const fs::path& exe) {
  fs::path current = strip_verbatim(exe.parent_path());
  fs::path home = strip_verbatim(base / "launcher");
  if (current == home || same_path(current, base)) return exe;
  if (!exe.has_filename()) return exe;
  return home / exe.filename();
}

fs::path config_path(const fs::path& data_root) { return data_root / "data" / "config.json"; }
fs::path accounts_path(const fs::path& data_root) { return data_root / "data" / "accounts.json"; }
fs::path version_path(const fs::path& data_root) { return data_root / "data" / "version.json"; }
fs::path whatsnew_path(const fs::path& data_root) { return data_root / "data" / "whatsnew.json"; }
fs::path filecache_path(const fs::path& data_root) {
  return data_root / "cache" / "filecache.json";
}

}  // namespace velmor
