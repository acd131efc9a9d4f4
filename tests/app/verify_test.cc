// account_verify in process, for the challenge that only a launch can park: its entry holds no
// sign-in, so a confirmation stores nothing.
#include "support/recording_shell.h"
#include "app/account_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "accounts/fake_service.h"
#include "app/app_state.h"
#include "core/runtime.h"
#include "support/fixtures.h"

namespace velmor::app {
namespace {

using nlohmann::json;


TEST(AccountVerify, ALaunchChallengeStoresNothing) {
  testing::FakeAccountService service;
  service.scenario({{"verify", {{"json", {{"deviceToken", std::string(43, 'D')}, {"account", {{"login", "bob"}}}}}}}});
  const test::TempDir tmp;
  const std::filesystem::path root = tmp.path();
  auto paths = std::make_shared<AppPaths>();
  paths->exe_dir = paths->game_dir = paths->data_dir = root;
  Config config;
  config.server.authUrl = service.http_url();
  config.server.allowHttpAuth = true;
  accounts::Book book;
  book.install_id = "0123456789abcdef0123456789abcdef";
  AppState state(paths, config, book);
  Locked(state.pending_sign_ins)->emplace("T-L", accounts::PendingSignIn{});

  test::RecordingShell shell;
  Runtime runtime(1, 1);
  App app{state, shell, runtime};
  const json args = {{"ticket", "T-L"}, {"code", "123 456"}};
  auto answer = account_verify(app, Args("account_verify", args));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, nlohmann::ordered_json::array());
  EXPECT_TRUE(Locked(state.accounts)->accounts.empty());
  EXPECT_TRUE(Locked(state.pending_sign_ins)->empty());
  EXPECT_EQ(service.requests().at(0)["body"], R"({"code":"123456","ticket":"T-L"})");
}

}  // namespace
}  // namespace velmor::app
