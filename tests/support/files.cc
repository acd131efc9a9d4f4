/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmor::test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  // A bare name such as "a.txt" has no parent, so there is no folder to make.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The mask is 07777: set-id and sticky bits stay in.
fs::perms file_mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

}  // namespace velmor::test
