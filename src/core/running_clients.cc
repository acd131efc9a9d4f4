/*
 * Finds running clients by image name alone. The profiles' file names become a sorted list without
 * duplicates, and the image name of each process in the snapshot is looked up there. Both sides
 * pass through lower, which is what makes the match ignore case.
 */
#include "core/running_clients.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "platform/process.h"

namespace velmor {

namespace {

// Full Unicode lower-case mapping; ill-formed UTF-8 becomes U+FFFD first.
std::string lower(std::string_view s) {
  std::string out;
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  // The root locale keeps the result independent of the user's language; Turkish rules would map
  // "I" to a dotless letter.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::vector<std::string> client_image_names(const std::vector<Profile>& profiles) {
  std::vector<std::string> names;
  for (const Profile& p : profiles) {
    std::string_view name = platform::path_file_name(p.exe);
    if (!name.empty()) names.push_back(lower(name));
  }
  // Added even without profiles, so the list is never empty.
  names.emplace_back("elementclient.exe");
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring duplicates and binary_search needs order, so the sort comes
  // first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::vector<std::uint32_t>> find_running_clients(const std::vector<Profile>& profiles) {
  const std::vector<std::string> names = client_image_names(profiles);
  auto snapshot = platform::process_snapshot();
  if (!snapshot) return fail(snapshot.error());
  std::vector<std::uint32_t> pids;
  for (const auto& entry : *snapshot) {
    if (std::binary_search(names.begin(), names.end(), lower(entry.image))) pids.push_back(entry.pid);
  }
  return pids;
}

}  // namespace velmor
