// The stage of the wine tests: a launcher whose game is a Windows stand-in run through the real
// wine. Each such test is one test case, so that its private wine prefix boots once.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/fake_service.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/headless.h"
#include "support/tokens.h"
#include "support/wine.h"

namespace velmor::test {

// The account service on the fixture port, a layout with `program` (a built Windows program) copied
// to game/element/`name`, a folder out/ for the stand-in's replies, and the prefix wine/, whose
// environment the test's own wine programs share.
struct WineStage {
  WineStage(const std::filesystem::path& program, const std::string& name)
      : exe(layout.path("game/element/" + name)), out(layout.path("out")), prefix(layout.path("wine")) {
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(program, exe);
    std::filesystem::create_directories(out);
    env = use_real_wine(prefix);
  }

  // The Windows path of out/`name`, as the stand-in reaches it.
  std::string win(const std::string& name) const { return windows_path(out / name); }
  // A launch profile `id` that runs the stand-in with `args`.
  nlohmann::json profile(const std::string& id, const std::string& args) const {
    return {{"id", id}, {"exe", "element/" + exe.filename().string()}, {"args", args}, {"enabled", true}};
  }

  // Starts the launcher with the launch `profiles` for the game folder game/ (it does nothing
  // itself after a launch) and signs "alice" (nick "Ali") in; answers her account's id.
  std::string start(const nlohmann::json& profiles) {
    const nlohmann::json game = {{"dir", layout.path("game").string()}, {"profiles", profiles},
                                 {"loginArgs", "user:{login}"}};
    write_file(layout.exe_dir() / "data/config.json",
               nlohmann::json({{"game", game}, {"ui", {{"afterLaunch", "none"}}}}).dump());
    app = std::make_unique<Headless>(layout, StartOptions{.env = env});
    service.scenario({{"signin", {{"json", {{"deviceToken", kDevice}}}}}});
    auto saved = app->ok("account_save", {{"account", {{"login", "alice"}, {"password", "pw"}, {"nick", "Ali"}}}});
    return saved["accounts"][0]["id"].get<std::string>();
  }

  testing::FakeAccountService service{fixture_ports().auth, -1};
  Layout layout;
  const std::filesystem::path exe, out, prefix;
  std::map<std::string, std::string> env;
  std::unique_ptr<Headless> app;  // once started
};

}  // namespace velmor::test
