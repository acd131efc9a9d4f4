// The page's command table. Each entry names the handler that its module defines; the handlers
// read their own arguments through Args.
#include "core/dispatcher.h"

// Handler declarations, one header per module.

namespace velmor {

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      // Window and start-up.

      // Configuration, game folder, links.

      // Update check, update run, news, self-update.

      // Accounts.

      // Game clients and game settings.
  };
  return table;
}

}  // namespace velmor
