// Folder trees for the tests of moving data: a snapshot to compare, and a data folder to move.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmor::test {

// Everything under `root`: folders as "/", links as "-> target", files by content and mode.
std::map<std::string, std::string> tree(const std::filesystem::path& root);

// A data folder as the launcher keeps it, with the kinds of entry a move meets: files of two
// modes, a nested file, an empty folder, a link to a file and one to a folder.
void fill_data(const std::filesystem::path& dir);

// The names beside `exe` in its folder other than its own, sorted: what an update or a move left
// next to an executable.
std::vector<std::string> beside(const std::filesystem::path& exe);

}  // namespace velmor::test
