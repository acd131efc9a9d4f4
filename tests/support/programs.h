// Outside programs that tests use when the machine has them (validators, desktop launchers).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::test {

// The program `name` on PATH, or nullopt.
std::optional<std::filesystem::path> find_program(std::string_view name);
// Runs argv (no shell) with standard output and error going to `log`; answers its exit code, or -1
// when it could not start or did not exit normally.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log);
// For a test that must meet the permission checks of the system, which root passes: run as root,
// it runs this very test again as user 65534 (setpriv, no groups) in a process of its own, which makes
// its own files and meets the checks, and answers that run's exit code (0: the test passed there)
// with its output in `log`. Run as anyone else it answers nullopt: the test goes on in this process.
//
//   if (auto other = test::rerun_as_other_user(tmp.path() / "other.log")) {
//     EXPECT_EQ(*other, 0) << test::read_file(tmp.path() / "other.log");
//     return;
//   }
std::optional<int> rerun_as_other_user(const std::filesystem::path& log);
// Runs the shell text `script` as user 65534 (setpriv, no groups) in `dir`, its output in `log`:
// another local user acting on the test's files. Answers its exit code; -1 without setpriv.
int as_other_user(const std::filesystem::path& dir, const std::string& script, const std::filesystem::path& log);
// `strings` as the spawn and exec calls take an argument or environment list: a pointer to each
// (valid while `strings` lives unchanged), then a null pointer.
std::vector<char*> c_args(const std::vector<std::string>& strings);

}  // namespace velmor::test
