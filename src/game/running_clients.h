// The running-client scan: the game clients running right now, whoever started them, found by
// image name only (any folder). The names are the file names of every profile's executable,
// enabled or not, plus "elementclient.exe", compared after full Unicode lower-casing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"

namespace velmor {

// Lower-cased, sorted, without repeats. A profile whose executable has no file name adds nothing.
std::vector<std::string> client_image_names(const std::vector<Profile>& profiles);

// Process ids in the system's order, each at most once. Fails when the processes cannot be
// listed: callers that act on "no client runs" must not take a failed scan for one.
Result<std::vector<std::uint32_t>> find_running_clients(const std::vector<Profile>& profiles);

}  // namespace velmor
