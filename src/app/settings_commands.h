// The game settings commands: game_settings_read, game_settings_write, game_resolutions. All are
// tasks: the file is the player's and may sit on a slow or stuck disk, so no synchronous command
// ever waits behind it. Each reads the game folder's settings file afresh.
#pragma once

#include "app/dispatcher.h"

namespace velmor::app {

Answer game_settings_read(App& app, const Args& args);
// "settings": an object with any of the answer's keys (missing ones are 0, false or ""; unknown
// ones ignored); a value of the wrong type or out of range rejects the call and writes nothing.
Answer game_settings_write(App& app, const Args& args);
Answer game_resolutions(App& app, const Args& args);

}  // namespace velmor::app
