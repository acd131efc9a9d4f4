/*
 * Admits one update-type operation at a time through an atomic flag.
 */
#include "app/app_state.h"

#include "core/error_keys.h"
#include "platform/system.h"

namespace velmor::app {

ExclusiveGuard::~ExclusiveGuard() {
  // A moved-from guard releases nothing.
  if (state_ == nullptr) return;
  state_->busy.store(false);
  platform::release_free_memory();
}

Result<ExclusiveGuard> begin_exclusive(AppState& state) {
  // Tests and sets in one step, so racing callers cannot both pass.
  if (state.busy.exchange(true)) return fail(err::busy);
  state.cancel->store(false);
  return ExclusiveGuard(state);
}

}  // namespace velmor::app
