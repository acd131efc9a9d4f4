// The page commands of the patcher: the update check, the update run, cancelling them, and the news.
//
// check_updates and start_update hold the busy guard for their whole run; cancel_update raises the
// shared cancel flag that only they (and the self-update) watch. fetch_content runs beside them; a
// call made while a fetch runs gets that fetch's answer.
#pragma once

#include "app/dispatcher.h"
#include "core/json_fwd.h"
#include "patcher/plan.h"
#include "patcher/progress.h"
#include "patcher/update_run.h"

namespace velmor::app {

class Shell;

// Progress and plan events to the page through the shell.
patcher::Emitter shell_emitter(Shell& shell);

// The check's answer: every key of PlanSummary in declared order, "launcher" null when none is
// offered.
nlohmann::ordered_json plan_json(const patcher::PlanSummary& plan);
// The update run's answer: the keys of UpdateResult in declared order.
nlohmann::ordered_json update_result_json(const patcher::UpdateResult& result);

Answer check_updates(App& app, const Args& args);  // task; args {"mode": "quick"|"normal"|"full"}
Answer cancel_update(App& app, const Args& args);  // sync; answers null
Answer start_update(App& app, const Args& args);   // task; the run of the stored plan
Answer fetch_content(App& app, const Args& args);  // task; the news document

}  // namespace velmor::app
