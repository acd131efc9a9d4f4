// One version for the whole product: the build's, which the page's package and the window settings
// must repeat.
#include <gtest/gtest.h>

#include <velmor/build_config.h>

#include <nlohmann/json.hpp>

#include "core/fileio.h"

namespace velmor {
namespace {

std::string version_in(const char* relative) {
  auto text = fileio::read_file(std::string(VELMOR_SOURCE_DIR) + "/" + relative);
  if (!text) return "cannot read " + std::string(relative);
  return nlohmann::json::parse(*text).at("version").get<std::string>();
}

TEST(Version, PageAndWindowSettingsAgreeWithTheBuild) {
  EXPECT_EQ(version_in("ui/package.json"), build::kVersion);
  EXPECT_EQ(version_in("app-config/window.json"), build::kVersion);
  EXPECT_EQ(build::kUserAgent, "VelmorLauncher/" + std::string(build::kVersion));
}

}  // namespace
}  // namespace velmor
