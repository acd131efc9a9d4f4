#include "app/patcher_commands.h"

#include <velmor/build_config.h>

#include "app/app_state.h"
#include "app/job.h"
#include "core/error_keys.h"
#include "core/json.h"
#include "core/text.h"
#include "core/fileio.h"
#include "core/util.h"
#include "game/running_clients.h"
#include "patcher/manifest_fetch.h"
#include "patcher/scan.h"
#include "patcher/content.h"
#include "patcher/update_run.h"
#include "platform/system.h"
#include "app/shell.h"

namespace velmor::app {

nlohmann::ordered_json plan_json(const patcher::PlanSummary& plan) { return json::to_ordered_json(plan); }

nlohmann::ordered_json update_result_json(const patcher::UpdateResult& result) {
  return json::to_ordered_json(result);
}

patcher::Emitter shell_emitter(Shell& shell) {
  return [&shell](std::string_view event, std::string payload) { shell.emit(event, std::move(payload)); };
}

Answer check_updates(App& app, const Args& args) {
  auto mode_text = args.one_of("mode", {"quick", "normal", "full"});
  if (!mode_text) return fail(mode_text.error());
  const patcher::CheckMode mode = *patcher::parse_check_mode(*mode_text);

  auto guard = begin_exclusive(app.state);
  if (!guard) return fail(guard.error());
  auto pass = app.state.data.enter();  // the scan saves the file cache
  if (!pass) return fail(pass.error());
  auto job = job_context(app.state, app);
  if (!job) return fail(job.error());
  const std::string url = job->config.server.manifestUrl;
  if (text::trim_unicode_space(url).empty()) return fail(err::no_manifest_url);

  std::vector<std::string> warnings;
  // A manifest whose texts have not changed since the last check is that check's, shared: a
  // second check holds no second copy of the records.
  auto fetched = [&] {
    const patcher::HeldManifest held{app.state.manifest.copy(), app.state.manifest_source.copy()};
    return patcher::fetch_manifest(*job->client, url, build::kManifestPublicKey, warnings, held);
  }();
  if (!fetched) return fail(fetched.error());
  for (const auto& w : warnings)
    app.shell.emit("update:warning", json::dump_compact(nlohmann::ordered_json(w)));
  // One copy of the records, shared read-only by the state, the request and the plan.
  std::shared_ptr<const patcher::Manifest> shared = std::move(fetched->manifest);
  app.state.manifest.replace(shared);
  app.state.manifest_source.replace(std::move(fetched->source));

  patcher::PlanRequest req;
  req.manifest = std::move(shared);
  req.mode = mode;
  const UpdateConfig& u = job->config.update;
  req.settings = patcher::CheckSettings{u.hashJobs, u.partialFiles, u.pruneUnknown, u.protect};
  req.game_dir = job->paths->game_dir;
  req.data_dir = job->paths->data_dir;
  req.data_root = job->paths->data_root();
  if (auto exe = platform::self_exe()) req.exe = *exe;
  for (const auto& profile : job->config.game.profiles) req.launch_exes.push_back(profile.exe);
  req.cancel = job->cancel;
  auto plan = patcher::plan_update(app.runtime, shell_emitter(app.shell), req);
  if (!plan) return fail(plan.error());

  auto answer = plan_json(plan->summary);
  app.state.plan.replace(std::move(*plan));
  app.shell.emit("update:plan", json::dump_compact(answer));
  return answer;
}

Answer cancel_update(App& app, const Args&) {
  app.state.cancel->store(true);
  return nullptr;
}

Answer start_update(App& app, const Args&) {
  auto guard = begin_exclusive(app.state);  // held until the answer, after "update:done"
  if (!guard) return fail(std::move(guard.error()));
  auto pass = app.state.data.enter();  // the run saves the file cache and the version
  if (!pass) return fail(pass.error());

  std::optional<patcher::UpdatePlan> taken = app.state.plan.take();
  if (!taken) return fail(err::check_first);
  const patcher::UpdatePlan plan = std::move(*taken);
  auto paths = app.state.paths();
  // A plan made for another game folder says nothing about this one.
  if (plan.game_dir != paths->game_dir) return fail(err::check_first);

  if (plan.entries.empty() && plan.remove.empty()) return update_result_json(patcher::UpdateResult{});

  const Config config = app.state.config.copy();
  // A scan that fails cannot tell that no client runs.
  auto running = game::find_running_clients(config.game.profiles);
  if (!running || !running->empty()) return fail(err::game_running);

  // Bytes already in partial files are there: a run after a disk-full failure needs only the rest.
  const std::uint64_t needed = patcher::bytes_to_fetch(plan, paths->game_dir);
  if (auto free = fileio::free_space(paths->game_dir); free && *free < needed)
    return fail(keyed(err::no_space, util::format_bytes_human(needed), util::format_bytes_human(*free)));

  auto job = job_context(app.state, app);
  if (!job) return fail(std::move(job.error()));

  patcher::UpdateRunSetup setup;
  setup.client = job->client;
  setup.cancel = job->cancel;
  setup.emit = shell_emitter(app.shell);
  setup.concurrency = job->config.update.concurrency;
  setup.speed_limit_kib = job->config.update.speedLimit;
  setup.game_dir = paths->game_dir;
  setup.cache_file = filecache_path(paths->data_root());
  setup.version_file = version_path(paths->data_root());

  auto result = patcher::run_update(app.runtime, plan, setup);
  if (!result) return fail(std::move(result.error()));
  auto answer = update_result_json(*result);
  app.shell.emit("update:done", json::dump_compact(answer));
  return answer;
}

Answer fetch_content(App& app, const Args&) {
  // The page polls; a call while a fetch runs shares that fetch rather than starting another.
  return app.state.content_fetches.run([&]() -> Answer {
    // The news is no update job: cancel_update never reaches it.
    auto job = job_context(app.state, app, Cancellable::no);
    if (!job) return fail(job.error());
    auto content = patcher::load_content(*job->client, job->config.server.contentUrl);
    if (!content) return fail(content.error());
    return patcher::content_to_json(*content);
  });
}

}  // namespace velmor::app
