#include "app/relocate_commands.h"

#include "app/app_state.h"
#include "app/relocation.h"
#include "core/json.h"
#include "platform/system.h"

namespace velmor::app {

Answer relocate(App& app, const Args&) {
  const auto paths = app.state.paths();
  auto exe = platform::self_exe();
  if (!exe) return fail(error_to_string(exe.error()));
  auto started = relocate_launcher(*exe, paths->game_dir, paths->data_dir);
  if (!started) return fail(error_to_string(started.error()));
  if (!*started) return false;
  // The script goes on once this process has ended.
  (*started)->keep_until_exit();
  app.shell.exit(0);
  return true;
}

}  // namespace velmor::app
