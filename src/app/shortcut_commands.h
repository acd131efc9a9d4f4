// Shortcuts to the launcher: the command create_shortcut (on the delivering thread) and the icon
// refresh that start-up runs after the launcher's version changed.
//
// A shortcut always starts the launcher where it belongs under the game folder (`launcher_path`),
// so one made before the launcher moves there stays good afterwards.
#pragma once

#include "app/dispatcher.h"
#include "core/config.h"

namespace velmor::app {

// "desktop", "startMenu" (both booleans, both required): answers the paths made, desktop first.
Answer create_shortcut(App& app, const Args& args);

// Starts the icon refresh of the shortcuts named by `config` on a thread of its own; nobody waits
// for it or looks at its outcome.
void start_shortcut_icon_refresh(const Config& config);

}  // namespace velmor::app
