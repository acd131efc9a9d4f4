/*
 * Gives a network job its own HTTP client, built from the same configuration copy the job carries,
 * so that its settings and its connections agree for the whole run.
 */
#include "app/job.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include <velmor/build_config.h>

#include "app/app_state.h"
#include "core/error_keys.h"
#include "platform/system.h"

namespace velmor::app {

http::ClientBuilder job_client_builder(const Config& config, std::shared_ptr<const std::atomic<bool>> cancel) {
  http::ClientBuilder b;
  set_user_agent(b);
  for (const auto& [name, value] : config.server.headers) b.add_header(name, value);
  b.connect_timeout = std::chrono::seconds(15);
  // A transfer that has moved nothing for this long is dead; the cancel flag ends it sooner.
  b.stall_timeout = std::chrono::seconds(30);
  // Clamped before the cast: 0 becomes 1, 8 stays 8, and 4294967296, which a 32-bit unsigned would
  // wrap to 0, becomes the largest value it holds.
  b.max_idle_per_host = static_cast<unsigned>(
      std::clamp<std::uint64_t>(config.update.concurrency, 1, std::numeric_limits<unsigned>::max()));
  b.max_redirects = 10;
  b.proxies = platform::env_proxies();
  b.receive_buffer = 128 * 1024;
  b.extra_ca_file = std::string(build::kExtraCaFile);
  b.cancel = std::move(cancel);
  return b;
}

Result<JobContext> job_context(AppState& state, App& app, Cancellable cancellable) {
  Config config = state.config.copy();
  auto paths = state.paths();
  auto cancel = cancellable == Cancellable::update_job ? state.cancel
                                                      : std::make_shared<std::atomic<bool>>(false);
  // The builder gets a copy of the pointer, so client and JobContext share one flag: raising it
  // reaches transfers already under way.
  auto client = job_client_builder(config, cancel).build();
  if (!client) return fail(err::http_client, std::move(client.error()));
  return JobContext{app, std::move(config), std::move(*client), std::move(paths), std::move(cancel)};
}

}  // namespace velmor::app
