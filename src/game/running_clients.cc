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
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::vector<platform::ProcessEntry>> find_running_client_entries(
    const std::vector<Profile>& profiles) {
  const std::vector<std::string> names = client_image_names(profiles);
  auto snapshot = platform::process_snapshot();
  if (!snapshot) return fail(snapshot.error());
  auto wanted = [&](std::string_view name) {
    return !name.empty() && std::binary_search(names.begin(), names.end(), text::lower_unicode(name));
  };
  std::vector<platform::ProcessEntry> found;
  for (auto& entry : *snapshot) {
    if (wanted(entry.image) || wanted(entry.argv0_name)) found.push_back(std::move(entry));
  }
  return found;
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
