/*
 * Runs three configurations through the client builder and compares the builder's fields; no
 * request is sent.
 */
#include "app/job.h"

#include <gtest/gtest.h>

#include <velmor/build_config.h>

#include "core/config.h"

namespace velmor::app {
namespace {

using http::Headers;

// In the second case the empty name and the value with a line break are dropped, X-Mode and x-mode
// merge into the first spelling with the last value, and concurrency 0 still gives one idle
// connection. In the third, user-AGENT replaces the agent and leaves the header list.
TEST(JobClient, SettingsComeFromTheConfigurationCopy) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t concurrency;
    std::string agent;
    Headers sent;
    unsigned idle;
  } cases[] = {
      {{}, 6, "VelmorLauncher/1.0.9", {}, 6},
      {{{"", "x"}, {"X-A", "line\nbreak"}, {"X-Mode", "one"}, {"x-mode", "two"}}, 0, "VelmorLauncher/1.0.9",
       {{"X-Mode", "two"}}, 1},
      {{{"user-AGENT", "Custom/3"}, {"X-B", "b"}}, 2, "Custom/3", {{"X-B", "b"}}, 2},
  };
  auto flag = std::make_shared<std::atomic<bool>>(false);
  for (const auto& c : cases) {
    Config config;
    config.server.headers = c.headers;
    config.update.concurrency = c.concurrency;
    auto b = job_client_builder(config, flag);
    EXPECT_EQ(b.user_agent, c.agent);
    EXPECT_EQ(b.headers, c.sent);
    EXPECT_EQ(b.max_idle_per_host, c.idle);
    EXPECT_EQ(b.connect_timeout, std::chrono::seconds(15));
    EXPECT_EQ(b.max_redirects, 10u);
    EXPECT_GT(b.stall_timeout.count(), 0);
    // Shared pointers compare by address, so a copied flag would fail.
    EXPECT_EQ(b.cancel, flag);
    EXPECT_EQ(b.extra_ca_file, std::string(build::kExtraCaFile));
  }
}

}  // namespace
}  // namespace velmor::app
