#include "app/relocate_commands.h"

#include <cstdio>
#include <string>

#include "accounts/auth.h"
#include "app/app_state.h"
#include "app/relocation.h"
#include "core/json.h"
#include "core/paths.h"
#include "platform/system.h"

namespace velmor::app {
namespace {

// How long the move waits for the commands that are to write the data root (a sign-in waiting
// for the account service): longer than an account request may take.
std::chrono::milliseconds data_wait_bound() {
  return accounts::ClientSettings{}.request_timeout + std::chrono::seconds(10);
}

void say_waiting(std::size_t commands) {
  const std::string line = "relocation: waiting for " + std::to_string(commands) +
                           " command(s) that write the launcher's data\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

Answer relocate(App& app, const Args&) {
  const auto paths = app.state.paths();
  auto exe = platform::self_exe();
  if (!exe) return fail(std::move(exe.error()));
  if (launcher_path(paths->game_dir, *exe) == *exe) return false;

  // The data root is copied whole: no check, update run or self-update runs beside the move, and
  // every command that writes the data finishes first. From the copy on nothing writes the old
  // root, which the next start no longer reads.
  auto guard = begin_exclusive(app.state);
  if (!guard) return fail(std::move(guard.error()));
  if (auto closed = app.state.data.close_for_move(data_wait_bound(), say_waiting); !closed)
    return fail(std::move(closed.error()));
  auto started = relocate_launcher(*exe, paths->game_dir, paths->data_dir);
  if (!started || !*started) {
    // The launcher runs on from where its data still is.
    app.state.data.reopen();
    if (!started) return fail(std::move(started.error()));
    return false;
  }
  // The script goes on once this process has ended.
  (*started)->keep_until_exit();
  app.shell.exit(0);
  return true;
}

}  // namespace velmor::app
