// The launcher's side of a move in progress at its start: a relocation's script may still run
// (platform/relocate.h), and no launcher may touch the data the move is leaving until it ends.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/error.h"

namespace velmor::app {

// How long a start waits for a move in progress: the script's copy attempts, a second apart, and
// the copy itself.
inline constexpr std::chrono::seconds kMoveWaitBound{90};

// Waits, with a line on standard error, while a move's lock in `data_root` is held, at most
// `bound`. Once it is free: when `exe` (this launcher) is gone and the executable the move put in
// its new place stands there, that one replaces this process (platform::run_instead), so the
// start goes on from where the data now is; otherwise the answer is success and the start goes on
// here. Fails with the whole fatal line when the move has not ended in time or the moved launcher
// cannot be started; nothing has been written then.
Result<> wait_for_move(const std::filesystem::path& data_root, const std::filesystem::path& exe,
                       std::chrono::milliseconds bound = kMoveWaitBound);

}  // namespace velmor::app
