#include "core/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/error_stream.h"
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

// The game folder among `candidates`, else the fallbacks for when none holds a client. A candidate
// that cannot be looked into may hold the game: it comes after one known to hold it and after the
// configured folder, before the guesses by the executable's place.
fs::path choose_game_dir(const std::vector<fs::path>& candidates,
                         const std::optional<fs::path>& configured, const fs::path& exe_dir) {
  std::optional<fs::path> refused;
  for (const auto& c : candidates) {
    auto game = is_game_dir(c);
    if (game && *game) return c;
    if (game) continue;
    say("game folder: " + error_chain(game.error()));
    if (!refused) refused = c;
  }
  if (configured) return *configured;
  if (refused) return *refused;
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

namespace {

// Whether `p` (links followed) is a regular file; the system's error for a refusal.
Result<bool> regular_file(const fs::path& p) {
  auto version = fileio::version_of(p);
  if (!version) return std::unexpected(std::move(version.error()));
  return *version && (*version)->regular;
}

}  // namespace

Result<bool> is_game_dir(const fs::path& dir) {
  auto folder = fileio::is_folder(dir / "element");
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (folder->value_or(false)) return true;
  for (const char* client : {"element/elementclient.exe", "elementclient.exe"}) {
    auto file = regular_file(dir / client);
    if (!file || *file) return file;
  }
  return false;
}

namespace {

// The components of a profile's `exe` relative to the game folder; nothing for an absolute one
// (a root, a drive, a ".." anywhere) since it names no place in the game folder.
std::vector<std::string> exe_components(std::string_view exe) {
  std::vector<std::string> parts;
  if (exe.starts_with('/') || exe.starts_with('\\')) return {};
  std::string part;
  auto end_part = [&] {
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    part.clear();
  };
  for (char c : exe) {
    if (c == '/' || c == '\\') end_part();
    else part += c;
  }
  end_part();
  for (const auto& p : parts)
    if (p == ".." || p.find(':') != std::string::npos) return {};
  return parts;
}

void add_once(std::vector<std::string>& to, std::string item) {
  for (const auto& have : to)
    if (have == item) return;
  to.push_back(std::move(item));
}

// Whether `dir`, named `name`, is the client's own folder.
Result<bool> is_client_folder(const fs::path& dir, const std::string& name, const ClientPlaces& places) {
  bool named = false;
  for (const auto& f : places.folders) named = named || f == name;
  if (!named) return false;
  for (const auto& file : places.files) {
    const auto slash = file.find('/');
    if (slash == std::string::npos || file.compare(0, slash, name) != 0) continue;
    auto found = regular_file(dir / file.substr(slash + 1));
    if (!found || *found) return found;
  }
  for (const auto& exe : places.executables) {
    auto found = regular_file(dir / exe);
    if (!found || *found) return found;
  }
  return false;
}

// Telling which folder stands for the chosen one goes on past a refusal, said here, with the folder
// as it was chosen: whatever then works in that folder meets the refusal itself and fails on it.
bool said_refusal(const Result<bool>& answer) {
  if (answer) return false;
  say("game folder: " + error_chain(answer.error()));
  return true;
}

}  // namespace

ClientPlaces client_places(const std::vector<std::string>& profile_exes) {
  ClientPlaces out;
  out.folders.emplace_back("element");
  out.files.emplace_back("element/elementclient.exe");
  out.files.emplace_back("elementclient.exe");
  std::vector<std::string> at_top;
  std::vector<std::string> kept{"elementclient.exe"};
  for (const auto& exe : profile_exes) {
    std::vector<std::string> parts = exe_components(exe);
    if (parts.empty()) continue;
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
    if (parts.size() > 1) {
      add_once(out.folders, parts.front());
      add_once(kept, parts.back());
    } else {
      add_once(at_top, parts.back());
    }
    add_once(out.files, std::move(joined));
    add_once(out.files, "element/" + parts.back());
    add_once(out.files, parts.back());
  }
  for (auto& name : kept)
    if (std::find(at_top.begin(), at_top.end(), name) == at_top.end()) out.executables.push_back(std::move(name));
  return out;
}

fs::path game_dir_for(const fs::path& dir, const ClientPlaces& places) {
  const fs::path clean = strip_verbatim(dir);
  auto parent = parent_of(clean);
  if (!parent) return dir;
  auto client = is_client_folder(clean, clean.filename().string(), places);
  if (said_refusal(client) || !*client) return dir;
  return *parent;
}

std::optional<fs::path> holds_client_directly(const fs::path& dir, const ClientPlaces& places) {
  const fs::path clean = strip_verbatim(dir);
  const fs::path instead = parent_of(clean).value_or(clean);
  auto client = is_client_folder(clean, clean.filename().string(), places);
  if (said_refusal(client)) return std::nullopt;
  if (*client) return instead;
  for (const auto& f : places.folders) {
    auto folder = fileio::is_folder(clean / f);
    if (!folder) {
      say("game folder: " + error_chain(folder.error()));
      return std::nullopt;
    }
    if (folder->value_or(false)) return std::nullopt;
  }
  for (const auto& exe : places.executables) {
    auto found = regular_file(clean / exe);
    if (said_refusal(found)) return std::nullopt;
    if (*found) return instead;
  }
  return std::nullopt;
}

bool is_writable_dir(const fs::path& dir) {
  if (!fileio::create_folders(dir)) return false;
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
