// The page command that moves the launcher into the "launcher" sub-folder of the game folder.
#pragma once

#include "app/dispatcher.h"

namespace velmor::app {

// sync, no arguments. false when the launcher already sits where it belongs (nothing is done);
// true once its data has moved and the relocation script runs, the application then ending with
// exit code 0. Rejects with "err.relocate" or the system's message of the failed step, after which
// the launcher runs on with its data where it was.
Answer relocate(App& app, const Args& args);

}  // namespace velmor::app
