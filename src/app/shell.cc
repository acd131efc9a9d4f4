/*
 * Builds rejection texts by joining the names as given, unescaped.
 */
#include "app/shell.h"

namespace velmor::app {

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

// For example: invalid args `settings` for command `game_settings_write`: expected an object.
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

}  // namespace velmor::app
