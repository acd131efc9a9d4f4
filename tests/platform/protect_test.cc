#include "platform/protect.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/headless.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

class Protect : public ::testing::Test {
 protected:
  void use_config_home(const fs::path& dir) { ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }
  void SetUp() override { use_config_home(layout_.config_home()); }
  test::Layout layout_;
};

TEST_F(Protect, RoundTripMakesAPrivateKeyOutsideTheData) {
  auto sealed = protect_data("token-123", "label");
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(sealed->find("token-123"), std::string::npos);
  EXPECT_EQ(sealed->size(), 12 + 9 + 16u);
  auto plain = unprotect_data(*sealed, "label");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, "token-123");

  const fs::path dir = layout_.config_home() / "velmor-launcher";
  EXPECT_EQ(test::file_mode(dir), fs::perms::owner_all);
  EXPECT_EQ(test::file_mode(dir / "device.key"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(dir / "device.key"), 32u);
  // Two seals of the same text differ (fresh nonce) and both open.
  auto again = protect_data("token-123", "label");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(unprotect_data(*again, "label").value_or(""), "token-123");
}

TEST_F(Protect, RefusesAnotherKeyAnotherLabelAndTamperedData) {
  auto sealed = protect_data("secret", "label");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(unprotect_data(*sealed, "other"));
  std::string flipped = *sealed;
  flipped[14] ^= 1;
  EXPECT_FALSE(unprotect_data(flipped, "label"));
  EXPECT_FALSE(unprotect_data(sealed->substr(0, 20), "label"));

  use_config_home(layout_.path("other-user"));
  EXPECT_FALSE(unprotect_data(*sealed, "label"));  // no key there: none is made on opening
  EXPECT_FALSE(fs::exists(layout_.path("other-user/velmor-launcher/device.key")));
  ASSERT_TRUE(protect_data("x", "label"));  // now that user has a key of its own
  EXPECT_FALSE(unprotect_data(*sealed, "label"));
}

// A key of another length is damaged; a key that cannot be read says which call failed on which
// file. Neither is used or replaced.
TEST_F(Protect, ADamagedOrUnreadableKeyIsNeitherUsedNorReplaced) {
  const fs::path key = layout_.config_home() / "velmor-launcher/device.key";
  for (const std::string& text : {std::string("short"), std::string(33, 'k')}) {
    test::write_file(key, text);
    auto sealed = protect_data("x", "label");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(error_chain(sealed.error()), "the device key is damaged");
    EXPECT_EQ(test::read_file(key), text);
  }
  fs::remove(key);
  fs::create_directory(key);
  auto sealed = protect_data("x", "label");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(error_chain(sealed.error()), "read(" + key.string() + "): Is a directory");
  EXPECT_TRUE(fs::is_directory(key));
}

}  // namespace
}  // namespace velmor::platform
