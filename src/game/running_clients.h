// The running-client scan: the game clients running right now, whoever started them, found by
// name only (any folder). The names are the file names of every profile's executable, enabled or
// not, plus "elementclient.exe", compared after full Unicode lower-casing. A process matches when
// its image name or the last component of its argv[0] is one of them, so that a client run through
// a Windows compatibility layer (whose executable is the layer's loader) is seen too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "platform/process.h"

namespace velmor::game {

// Lower-cased, sorted, without repeats. A profile whose executable has no file name adds nothing.
std::vector<std::string> client_image_names(const std::vector<Profile>& profiles);

// Process ids in the system's order, each at most once. Fails when the processes cannot be
// listed: callers that act on "no client runs" must not take a failed scan for one.
Result<std::vector<std::uint32_t>> find_running_clients(const std::vector<Profile>& profiles);

// The same scan with each client's snapshot entry, for callers that open the processes they found.
Result<std::vector<platform::ProcessEntry>> find_running_client_entries(
    const std::vector<Profile>& profiles);

}  // namespace velmor::game
