// check_updates and cancel_update as commands: the argument, the guard and the configured address.
#include <gtest/gtest.h>

#include <mutex>

#include "core/json.h"
#include "support/recording_shell.h"
#include "app/app_state.h"
#include "core/runtime.h"
#include "app/patcher_commands.h"
#include "app/shell.h"

namespace velmor::app {
namespace {


struct CommandFixture {
  test::RecordingShell shell;
  Runtime runtime{2, 2};
  AppState state;
  App app{state, shell, runtime};

  explicit CommandFixture(std::string manifest_url)
      : state(std::make_shared<AppPaths>(), config_with(std::move(manifest_url)), accounts::Book{}) {}
  static Config config_with(std::string url) {
    Config c;
    c.server.manifestUrl = std::move(url);
    return c;
  }
  Answer check(const nlohmann::json& args) { return check_updates(app, Args("check_updates", args)); }
};

TEST(CheckCommand, RefusalsBeforeAnyRequest) {
  CommandFixture f(" \t ");
  struct Case {
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {{{"mode", "quick"}}, "err.noManifestUrl"},
      {{{"mode", "fast"}}, invalid_argument_text("check_updates", "mode",
                                                 "unknown variant `fast`, expected one of `quick`, `normal`, `full`")},
      {nlohmann::json::object(), ""},  // the shell's invalid-argument text naming the key
      {{{"mode", 1}}, ""},
  };
  for (const auto& c : cases) {
    auto r = f.check(c.args);
    ASSERT_FALSE(r) << c.args;
    if (c.error.empty()) {
      EXPECT_NE(r.error().message.find("`mode`"), std::string::npos) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.error) << c.args;
    }
    EXPECT_FALSE(f.state.busy.load());  // released on every path
  }
  EXPECT_TRUE(f.shell.events().empty());
  EXPECT_FALSE(f.state.plan.copy());
  EXPECT_FALSE(f.state.manifest.copy());
}

TEST(CheckCommand, BusyAndCancel) {
  CommandFixture f(" \t ");
  {
    auto guard = begin_exclusive(f.state);
    ASSERT_TRUE(guard);
    auto r = cancel_update(f.app, Args("cancel_update", nlohmann::json::object()));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    auto busy = f.check({{"mode", "quick"}});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "err.busy");
    EXPECT_TRUE(f.state.cancel->load());  // the running operation still sees the cancel
  }
  // The next check clears a stale cancel when it begins (and then stops at the address).
  auto r = f.check({{"mode", "quick"}});
  EXPECT_EQ(r.error().message, "err.noManifestUrl");
  EXPECT_FALSE(f.state.cancel->load());
}

}  // namespace
}  // namespace velmor::app
