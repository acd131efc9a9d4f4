// The account commands' answer form: the views, without any token, in declared key order.
#include "app/account_commands.h"

#include <gtest/gtest.h>

namespace velmor::app {
namespace {

TEST(AccountSummariesJson, ViewsAnswerInDeclaredKeyOrder) {
  const std::vector<accounts::Account> accounts = {
      {.id = "a", .login = "alice", .secret = "s", .device = "dpapi:x", .last_used = 9}};
  EXPECT_EQ(json::dump_compact(account_summaries_json(accounts::account_views(accounts))),
            R"([{"id":"a","login":"alice","nick":"","note":"","profile":"","class":"","signedIn":true,"lastUsed":9}])");
}

}  // namespace
}  // namespace velmor::app
