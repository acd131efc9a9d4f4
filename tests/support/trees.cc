/*
 * Builds and describes folder trees so that a test can compare them before and after a move. The
 * snapshot is keyed by path relative to the root, so trees at different places compare equal when
 * their entries do.
 */
#include "support/trees.h"

#include <algorithm>

#include "support/files.h"

namespace velmor::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Does not follow links; otherwise a link to a folder would be recorded as a folder.
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "/";
    } else {
      out[rel] = read_file(it->path()) + " mode " + std::to_string(static_cast<int>(file_mode(it->path())));
    }
  }
  return out;
}

void fill_data(const fs::path& dir) {
  write_file(dir / "config.json", "{\"ui\":{}}");
  write_file(dir / "accounts.json", "{\"accounts\":[1]}");
  fs::permissions(dir / "accounts.json", fs::perms(0600));
  // The explicit length keeps the leading NUL, at which a plain C string would end.
  write_file(dir / "sub" / "deeper" / "x.bin", std::string("\0\1\2", 3));
  fs::create_directories(dir / "empty");
  // Link targets are relative, so they still resolve after the whole folder moves.
  fs::create_symlink("config.json", dir / "link-to-file");
  fs::create_symlink("sub", dir / "link-to-folder");
}

std::vector<std::string> beside(const fs::path& exe) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(exe.parent_path()))
    if (entry.path() != exe) out.push_back(entry.path().filename().string());
  std::ranges::sort(out);
  return out;
}

}  // namespace velmor::test
