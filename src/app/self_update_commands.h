// The page command that installs the launcher offered by the last update check's manifest.
#pragma once

#include "app/dispatcher.h"

namespace velmor::app {

// task, no arguments; holds the busy guard until it answers. null once the new launcher is
// downloaded and verified and the apply script runs, the application then ending with exit code 0.
// Rejects with "err.busy", "err.noLauncherUpdate", "err.httpClient", a download error
// ("err.cancelled" among them), "err.launcherChecksum" or the system's message of a failed step.
Answer update_launcher(App& app, const Args& args);

}  // namespace velmor::app
