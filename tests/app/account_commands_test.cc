// The account commands' answer form: the views, without any token, in declared key order.
#include "app/account_commands.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace velmor::app {
namespace {

TEST(AccountSummariesJson, ViewsAnswerInDeclaredKeyOrder) {
  const std::vector<accounts::Account> accounts = {
      {.id = "a", .login = "alice", .secret = "s", .device = "dpapi:x", .last_used = 9}};
  EXPECT_EQ(velmor::json::dump_compact(account_summaries_json(accounts::account_views(accounts))),
            R"([{"id":"a","login":"alice","nick":"","note":"","profile":"","class":"","signedIn":true,"lastUsed":9}])");
}

// The characters as the service sent them, in its order: full 64-bit ids and levels, the class by
// its id ("" for a number without one).
TEST(RoleViewsJson, ServiceOrderWithClassIds) {
  const std::vector<accounts::Role> roles = {{.id = 18446744073709551615u, .name = " Name 0", .cls = 1, .level = 9},
                                             {.id = 2, .name = "b", .cls = 8, .level = 1}};
  EXPECT_EQ(velmor::json::dump_compact(role_views_json(roles)),
            R"([{"id":18446744073709551615,"name":" Name 0","class":"mage","level":9},)"
            R"({"id":2,"name":"b","class":"","level":1}])");
  EXPECT_EQ(velmor::json::dump_compact(role_views_json({})), "[]");
}

}  // namespace
}  // namespace velmor::app
