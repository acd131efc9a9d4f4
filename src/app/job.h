// What a network job (update check, update run, news, self-update) takes at its start: a copy of the
// configuration, the current folders and an HTTP client of its own, built from that copy. Later
// configuration changes never reach a running job. Only the update jobs (check, run, self-update)
// watch the shared cancel flag; the news fetch never does.
#pragma once

#include <atomic>
#include <memory>

#include "app/dispatcher.h"
#include "core/config.h"
#include "core/error.h"
#include "core/http.h"
#include "core/paths.h"

namespace velmor::app {

struct AppState;

struct JobContext {
  App app;
  Config config;
  std::shared_ptr<http::Client> client;
  std::shared_ptr<const AppPaths> paths;
  std::shared_ptr<std::atomic<bool>> cancel;  // the shared flag for an update job, else one of its own
};

enum class Cancellable { update_job, no };

// The job client's settings for `config`: the launcher's user agent, then the configured server
// headers (invalid pairs skipped, later names replacing earlier ones in any letter case, a
// "user-agent" pair replacing the agent), a 15 s connect time-out, a stall time-out, max(1,
// concurrency) idle connections per host, redirects (never from https to http), proxies from the
// environment, the build's extra CA and the cancel flag.
http::ClientBuilder job_client_builder(const Config& config, std::shared_ptr<const std::atomic<bool>> cancel);

// Fails with "err.httpClient" when the client cannot be built; the client's reason is its cause.
Result<JobContext> job_context(AppState& state, App& app, Cancellable cancellable = Cancellable::update_job);

}  // namespace velmor::app
