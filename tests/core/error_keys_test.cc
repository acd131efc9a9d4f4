#include "core/error_keys.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(ErrorKeys, KeyedTextsAndTheirTest) {
  EXPECT_EQ(keyed(err::no_space, "16.0 MB", "13.2 MB"), "err.noSpace|16.0 MB|13.2 MB");
  EXPECT_EQ(keyed(err::busy), "err.busy");

  struct Case {
    const char* message;
    const char* key;
    bool is;
  } cases[] = {
      {"err.cancelled", err::cancelled, true},
      {"err.auth.revoked|alice", err::auth_revoked, true},
      {"err.auth.revokedX", err::auth_revoked, false},
      {"err.auth.revoked.other", err::auth_revoked, false},
      {"err.auth", err::auth_revoked, false},
      {"detail.partial|3.0 MB", detail::partial, true},
      {"", err::cancelled, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is(Error(c.message), c.key), c.is) << c.message << " / " << c.key;
  }
}

}  // namespace
}  // namespace velmor
