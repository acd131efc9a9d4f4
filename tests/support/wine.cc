/*
 * Prepares wine's environment for a test and finds the programs running in its prefix by that same
 * WINEPREFIX value.
 */
#include "support/wine.h"

#include <stdlib.h>

#include <algorithm>

#include "support/processes.h"

namespace velmor::test {

std::map<std::string, std::string> wine_environment(const std::filesystem::path& prefix) {
  return {{"WINEPREFIX", prefix.string()}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
}

std::map<std::string, std::string> use_real_wine(const std::filesystem::path& prefix) {
  std::map<std::string, std::string> env = wine_environment(prefix);
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  // Replaces existing values for the whole test process and is not undone, so later tests in it
  // inherit them.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  return env;
}

std::vector<pid_t> token_relays(const std::filesystem::path& prefix) {
  return running_under_wine(prefix, "velmor-token-relay.exe");
}

std::string windows_path(const std::filesystem::path& path) {
  // Expects an absolute path: "/a/b" becomes "Z:\a\b".
  std::string text = "Z:" + path.string();
  std::ranges::replace(text, '/', '\\');
  return text;
}

}  // namespace velmor::test
