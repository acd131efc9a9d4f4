// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmor::test {

// The file's bytes; "" when it is missing or cannot be read (a /proc file of a process that has
// gone, or of another user's, reads as "").
std::string read_file(const std::filesystem::path& path);
// Replaces the file's bytes, making its parent folders; throws std::runtime_error when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The file's permission bits only.
std::filesystem::perms file_mode(const std::filesystem::path& path);

}  // namespace velmor::test
