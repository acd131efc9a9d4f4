// The page's window commands. Each acts on the calling window (only "main" exists), ignores the
// outcome of the window operation and answers null.
#pragma once

#include "app/dispatcher.h"

namespace velmor::app {

Answer ui_ready(App& app, const Args& args);         // show, then focus
Answer window_minimize(App& app, const Args& args);
Answer window_close(App& app, const Args& args);     // closing the only window ends the program

}  // namespace velmor::app
