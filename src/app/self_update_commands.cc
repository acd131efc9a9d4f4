#include "app/self_update_commands.h"

#include "app/app_state.h"
#include "app/job.h"
#include "app/patcher_commands.h"
#include "app/relocation.h"
#include "core/json.h"
#include "core/paths.h"
#include "patcher/self_update.h"

namespace velmor::app {

Answer update_launcher(App& app, const Args&) {
  auto guard = begin_exclusive(app.state);  // held until the answer, on every path
  if (!guard) return fail(std::move(guard.error()));
  auto pass = app.state.data.enter();  // the download goes into the data root's cache
  if (!pass) return fail(pass.error());

  Result<patcher::LauncherUpdate> record = [&] {
    Locked manifest(app.state.manifest);
    return patcher::stored_launcher_record(*manifest);
  }();
  if (!record) return fail(std::move(record.error()));

  auto job = job_context(app.state, app);
  if (!job) return fail(std::move(job.error()));

  patcher::SelfUpdateSetup setup;
  setup.client = job->client;
  setup.cancel = job->cancel;
  setup.emit = shell_emitter(app.shell);
  setup.speed_limit_kib = job->config.update.speedLimit;
  setup.data_dir = job->paths->data_root();  // the held folder, never its name again
  setup.whatsnew_file = whatsnew_path(job->paths->data_root());
  setup.verified = [] { hold_at("update.verified"); };

  auto started = patcher::install_launcher_update(app.runtime, *record, setup);
  if (!started) return fail(std::move(started.error()));
  // The script goes on once this process has ended.
  started->keep_until_exit();
  app.shell.exit(0);
  return nullptr;
}

}  // namespace velmor::app
