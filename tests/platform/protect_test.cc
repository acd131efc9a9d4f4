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

TEST_F(Protect, ADamagedKeyIsNeitherUsedNorReplaced) {
  test::write_file(layout_.config_home() / "velmor-launcher/device.key", "short");
  EXPECT_FALSE(protect_data("x", "label"));
  EXPECT_EQ(test::read_file(layout_.config_home() / "velmor-launcher/device.key"), "short");
}

}  // namespace
}  // namespace velmor::platform
