/*
 * Builds a sorted list of lower-cased executable names from the profiles and keeps the processes
 * of a snapshot that match it. The scan for process ids alone reuses the scan for entries, so both
 * follow the same matching rule.
 */
#include "game/running_clients.h"

#include <algorithm>

#include "core/text.h"
#include "platform/process.h"

namespace velmor::game {

std::vector<std::string> client_image_names(const std::vector<Profile>& profiles) {
  std::vector<std::string> names;
  for (const Profile& p : profiles) {
    std::string_view name = platform::path_file_name(p.exe);
    if (!name.empty()) names.push_back(text::lower_unicode(name));
  }
  names.emplace_back("elementclient.exe");
  // The order serves twice: unique() removes only adjacent repeats, and the binary search below
  // needs a sorted list.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::vector<platform::ProcessEntry>> find_running_client_entries(
    const std::vector<Profile>& profiles) {
  const std::vector<std::string> names = client_image_names(profiles);
  auto wanted = [&](std::string_view name) {
    // The name is lower-cased just as the list was, so "ElementClient.EXE" finds
    // "elementclient.exe".
    return !name.empty() && std::binary_search(names.begin(), names.end(), text::lower_unicode(name));
  };
  return platform::process_snapshot([&](std::string_view image, std::string_view argv0_name) {
    return wanted(image) || wanted(argv0_name);
  });
}

Result<std::vector<std::uint32_t>> find_running_clients(const std::vector<Profile>& profiles) {
  auto entries = find_running_client_entries(profiles);
  if (!entries) return fail(entries.error());
  std::vector<std::uint32_t> pids;
  pids.reserve(entries->size());
  for (const auto& entry : *entries) pids.push_back(entry.pid);
  return pids;
}

}  // namespace velmor::game
