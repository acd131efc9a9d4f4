/*
 * Starts outside programs for tests and waits for them to end. Both ways of running as another
 * user look up setpriv on PATH, build an argument list that drops to 65534 and pass it to
 * run_program, which spawns, sends the output to the log and turns the wait status into one
 * number. The caller blocks until the child ends; there is no time limit.
 */
#include "support/programs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace velmor::test {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    // When no colon is left, the count is npos and the whole rest is taken. An empty entry in
    // front of a colon gives the bare name, which is looked up in the current folder.
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

std::vector<char*> c_args(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int as_other_user(const fs::path& dir, const std::string& script, const fs::path& log) {
  const auto setpriv = find_program("setpriv");
  if (!setpriv) return -1;
  // After the script, "sh" becomes $0 and the folder $1, so spaces or quotes in the folder's path
  // are never parsed as shell text.
  return run_program({setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
                      "cd \"$1\" && " + script, "sh", dir.string()},
                     log);
}

int run_program(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open: descriptor 2 copies what 1 is at that moment, and both then share one
  // file offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto args = c_args(argv);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> rerun_as_other_user(const fs::path& log) {
  // This also ends the recursion: the child has another user id, gets nullopt here and runs the
  // test's body.
  if (::geteuid() != 0) return std::nullopt;
  const auto setpriv = find_program("setpriv");
  // Nonzero, so a caller expecting 0 fails instead of passing a test that never ran.
  if (!setpriv) return 127;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 126;
  // The log is opened here, by root; the test's own files are the other user's.
  return run_program({setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups", "--", self.string(),
                      "--gtest_filter=" + name},
                     log);
}

}  // namespace velmor::test
