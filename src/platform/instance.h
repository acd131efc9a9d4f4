// The single-instance rule. The first process claims a lock and a socket in the user's runtime
// folder (the folder of local_socket_path) and calls `on_second` (from a thread of its own) each
// time a later start reports to it; a later process reports to it and answers `forwarded`, after
// which it ends with exit code 0. When the lock is taken but nobody answers, the process goes on as
// a first one; so it does, with a line on standard error, when the socket's holder listens but does
// not take the report within a short bounded wait. Only a report from the same user counts.
#pragma once

#include <functional>

#include "core/error.h"

namespace velmor::platform {

enum class Instance { primary, forwarded };
Result<Instance> claim_single_instance(std::function<void()> on_second);

}  // namespace velmor::platform
