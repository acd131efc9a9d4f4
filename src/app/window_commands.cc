/*
 * Carries out the page's requests to show, minimise or close its window. A command first checks
 * which window sent it, and a request from any window but "main" is answered with an error before
 * the shell is touched.
 */
#include "app/window_commands.h"

#include "core/json.h"

namespace velmor::app {

namespace {

Result<> calling_window(const Args& args) {
  if (args.window() != "main") return fail("window `" + std::string(args.window()) + "` not found");
  return {};
}

}  // namespace

Answer ui_ready(App& app, const Args& args) {
  if (auto w = calling_window(args); !w) return fail(w.error());
  app.shell.show();
  app.shell.focus();
  return nullptr;
}

Answer window_minimize(App& app, const Args& args) {
  if (auto w = calling_window(args); !w) return fail(w.error());
  app.shell.minimize();
  return nullptr;
}

Answer window_close(App& app, const Args& args) {
  if (auto w = calling_window(args); !w) return fail(w.error());
  app.shell.close();
  return nullptr;
}

}  // namespace velmor::app
