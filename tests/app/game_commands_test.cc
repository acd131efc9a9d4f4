// The game commands' answers in the page's form: the launch's outcome and the running clients.
#include "app/game_commands.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "game/clients.h"
#include "game/launch.h"

namespace velmor::app {
namespace {

// The dumped text is compared, not parsed JSON, so a reordered or renamed key fails even when the
// values are right.
TEST(LaunchResultJson, KeysInOrder) {
  game::LaunchResult result;
  // The fourth value, "id-a", is absent from the expected text: a started client's "account" key
  // carries the second value, "alice".
  result.started.push_back(game::StartedClient{4242, "alice", "Ali", "id-a", {}});
  result.started.push_back(game::StartedClient{4243, "", "", "", {}});
  result.failed = {"ghost", "err.auth.revoked|bob"};
  result.signed_out = {"id-b"};
  // The reason goes out as the text "newIp", and here "account" is the id while "login" has its
  // own key.
  result.challenge = game::LaunchChallenge{"T-1", accounts::ChallengeReason::new_ip, "carol", "id-c"};
  result.notice = "detail.gameDirShared|/games";
  EXPECT_EQ(launch_result_json(result).dump(),
            R"({"started":[{"pid":4242,"account":"alice","nick":"Ali"},{"pid":4243,"account":"","nick":""}],)"
            R"("failed":["ghost","err.auth.revoked|bob"],)"
            R"("challenge":{"ticket":"T-1","reason":"newIp","login":"carol","account":"id-c"},"signedOut":["id-b"],)"
            R"("notice":"detail.gameDirShared|/games"})");
  // An empty result keeps all five keys: the lists become [], the unset challenge and notice null.
  EXPECT_EQ(launch_result_json(game::LaunchResult{}).dump(),
            R"({"started":[],"failed":[],"challenge":null,"signedOut":[],"notice":null})");
}

TEST(ClientsJson, FourKeysPerClientInListOrder) {
  // 4242 stands before 77, so sorting by pid would fail.
  const std::vector<game::Client> clients = {{4242, "id-a", "alice", "Ali"}, {77, "", "", ""}};
  EXPECT_EQ(clients_json(clients).dump(),
            R"([{"pid":4242,"account":"id-a","login":"alice","nick":"Ali"},{"pid":77,"account":"","login":"","nick":""}])");
  EXPECT_EQ(clients_json({}).dump(), "[]");
}

}  // namespace
}  // namespace velmor::app
