#include "support/wine.h"

#include <algorithm>

namespace velmor::test {

std::map<std::string, std::string> wine_environment(const std::filesystem::path& prefix) {
  return {{"WINEPREFIX", prefix.string()}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
}

std::string windows_path(const std::filesystem::path& path) {
  std::string text = "Z:" + path.string();
  std::ranges::replace(text, '/', '\\');
  return text;
}

}  // namespace velmor::test
