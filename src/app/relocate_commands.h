// The page command that moves the launcher into the "launcher" sub-folder of the game folder.
#pragma once

#include "app/dispatcher.h"

namespace velmor::app {

// sync, no arguments. false when the launcher already sits where it belongs (nothing is done);
// true once its data and its executable stand in the new place and the relocation script runs,
// the application then ending with exit code 0. Rejects with "err.relocateRefused|<folder>|<why>"
// when that folder cannot be the launcher's data folder, or "err.relocate|<cause>" naming the
// failed step's call and path, after which the launcher runs on with its data where it was and
// nothing of the move is left. Before the copy it waits for the commands that
// are to write the data (app/data_gate.h) without holding the delivering thread, which goes on
// answering meanwhile; the copy and the answer then follow on that thread. "err.busy" while an
// update-type operation runs or when those commands do not end in time. From the copy on every
// write into the data root is refused.
Answer relocate(App& app, const Args& args);

}  // namespace velmor::app
