// The account list commands: list, select and reorder (synchronous). Each edit is saved under the
// accounts lock; a failed save rejects with the system's message and the change stays in memory.
#pragma once

#include "core/dispatcher.h"

namespace velmor {

Answer accounts_list(App& app, const Args& args);     // array of account views
Answer accounts_select(App& app, const Args& args);   // "ids": kept when they name an account; null
Answer accounts_reorder(App& app, const Args& args);  // "order": ids moved to the front; the views

}  // namespace velmor
