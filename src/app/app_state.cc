#include "app/app_state.h"

#include "core/error_keys.h"

namespace velmor::app {

Result<ExclusiveGuard> begin_exclusive(AppState& state) {
  if (state.busy.exchange(true)) return fail(err::busy);
  state.cancel->store(false);
  return ExclusiveGuard(state);
}

}  // namespace velmor::app
