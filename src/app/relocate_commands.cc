#include "app/relocate_commands.h"

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/auth.h"
#include "app/app_state.h"
#include "app/relocation.h"
#include "core/error_keys.h"
#include "core/error_stream.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "platform/system.h"

namespace velmor::app {
namespace {

// How long the move waits for the commands that are to write the data root (a sign-in waiting
// for the account service): longer than an account request may take.
std::chrono::milliseconds data_wait_bound() {
  return accounts::ClientSettings{}.request_timeout + std::chrono::seconds(10);
}

void say_waiting(std::size_t commands) {
  say("relocation: waiting for " + std::to_string(commands) + " command(s) that write the launcher's data");
}

// The move's steps once nothing writes the data root any more (the gate is sealed): on the thread
// that delivers the synchronous commands.
Answer move_now(App& app, const std::filesystem::path& exe, const AppPaths& paths) {
  auto started = relocate_launcher(exe, paths.game_dir, paths.data_root());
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

}  // namespace

Answer relocate(App& app, const Args& args) {
  const auto paths = app.state.paths();
  auto exe = platform::self_exe();
  if (!exe) return fail(relocate_error(exe.error()));
  if (launcher_path(paths->game_dir, *exe) == *exe) return false;

  // The data root is copied whole: no check, update run or self-update runs beside the move, and
  // every command that writes the data finishes first. From the copy on nothing writes the old
  // root, which the next start no longer reads.
  auto guard = begin_exclusive(app.state);
  if (!guard) return fail(std::move(guard.error()));
  auto closing = app.state.data.begin_close();
  if (!closing) return fail(std::move(closing.error()));
  if (closing->sealed) return move_now(app, *exe, *paths);

  // Commands that write the data are still out. Their wait goes to the blocking pool, so that the
  // window goes on drawing and answering (the writers themselves may need it); the move's steps and
  // its answer then come back to this thread. The busy guard stays held throughout.
  if (closing->passes > 0) say_waiting(closing->passes);
  auto answer = args.answer_later();
  auto held = std::make_shared<ExclusiveGuard>(std::move(*guard));
  auto wait = [app, answer, held, exe = std::move(*exe), paths]() -> Result<> {
    auto closed = app.state.data.wait_closed(data_wait_bound());
    app.shell.post([app, answer, held, exe, paths, closed] {
      App here = app;
      answer(closed ? move_now(here, exe, *paths) : Answer(fail(closed.error())));
    });
    return {};
  };
  (void)app.runtime.spawn_blocking(std::move(wait));
  return nullptr;  // answered later
}

}  // namespace velmor::app
