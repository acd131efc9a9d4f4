#include "game/running_clients.h"

#include <algorithm>

#include "core/text.h"
#include "platform/process.h"

namespace velmor {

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

Result<std::vector<std::uint32_t>> find_running_clients(const std::vector<Profile>& profiles) {
  const std::vector<std::string> names = client_image_names(profiles);
  auto snapshot = platform::process_snapshot();
  if (!snapshot) return fail(snapshot.error());
  std::vector<std::uint32_t> pids;
  for (const auto& entry : *snapshot) {
    if (std::binary_search(names.begin(), names.end(), text::lower_unicode(entry.image))) pids.push_back(entry.pid);
  }
  return pids;
}

}  // namespace velmor
