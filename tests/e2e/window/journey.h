// What the player journeys share: a layout of their own (home, XDG folders, the launcher's copy),
// the launcher started on the test display and its session bus, the launchers it starts again by
// itself (after a move or a self-update), screenshots, and the files and server logs the journeys
// check. Whatever the launcher started and still runs at the end is ended by its process id, and
// what runs in the journey's wine prefix by that prefix's wineserver.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/window/update_server.h"
#include "e2e/window/window_support.h"
#include "e2e/window/x_session.h"
#include "support/fixtures.h"
#include "support/headless.h"
#include "support/processes.h"
#include "support/wine.h"

namespace velmor::test::journey {

namespace fs = std::filesystem;

class Journey : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The layout: <root>/<exe_dir>/velmor-launcher, a copy of the program, with the player's home
  // and XDG folders under <root>/home. Call once, first.
  void lay_out(const fs::path& exe_dir);
  const Layout& layout() const { return *layout_; }
  fs::path root() const { return layout_->root(); }
  fs::path home() const { return layout_->home(); }
  fs::path www() const { return root() / "www"; }

  // Starts the program at `exe` (default: the layout's copy) on the display and the session bus;
  // its output goes to <root>/<name>.log.
  std::unique_ptr<x::Child> start(const std::string& name, const fs::path& exe = {});
  std::string log(const std::string& name) const;
  // Variables added to the environment of the programs started afterwards.
  void add_env(const std::map<std::string, std::string>& vars);
  // The programs started afterwards run Windows programs through the real wine in a prefix of the
  // journey's own, wine_prefix() (its first start builds it), quiet and without installer dialogs.
  void use_wine();
  fs::path wine_prefix() const { return root() / "wine"; }

  // nginx on the update port serving www(), its logs under <root>/nginx. The responses under the
  // path prefixes `held` stop before their last bytes until release() (see update_server.h).
  // Serving again replaces the server; its log goes on in the same files.
  void serve(const std::vector<std::string>& held = {});
  std::vector<Served> served() const { return server_->served(); }
  // Lets the held responses end, once the journey has seen what the launcher shows meanwhile.
  bool release() const { return server_ && server_->release(); }
  // The news: one slide and one tile, each with a picture served by nginx (www()/launcher/news).
  void publish_news();

  // The game tree of `release` (see gen_tree.py) under www(), and its copy in `game` when given.
  nlohmann::json publish(const nlohmann::json& release, const std::optional<fs::path>& game = std::nullopt);

  // A player's installed game: the layout with the launcher in <root>/game/launcher, `release`
  // published and copied into the game folder, and the player's configuration in the launcher's
  // data folder: the built-in one with `settings` merged into it (a JSON merge patch). This player
  // prefers less motion: the page's moving backdrop would keep a software-rendered display busy,
  // which slows every read of the page.
  nlohmann::json install_game(const nlohmann::json& release,
                              const nlohmann::json& settings = {{"ui", {{"reduceMotion", true}}}});
  fs::path game() const { return root() / "game"; }
  fs::path data() const { return game() / "launcher/data"; }

 private:
  std::unique_ptr<Layout> layout_;
  std::unique_ptr<window::UpdateServer> server_;
  std::map<std::string, std::string> env_;
  bool wine_ = false;
};

// Waits (up to `seconds`) for a process running `exe` that is not `other`; answers its pid.
std::optional<pid_t> wait_started(const fs::path& exe, pid_t other = -1, double seconds = 300);

// Saves the whole screen as BUILD/artifacts/journey-<name>.png.
bool shot(const std::string& name);

// The page's main screen is up once its title bar can be read.
bool main_screen(double seconds = 300);

std::string sha256_of(const fs::path& file);
nlohmann::json read_json(const fs::path& file);  // discarded (is_discarded()) when unreadable
inline void write(const fs::path& file, const std::string& text) { write_file(file, text); }

}  // namespace velmor::test::journey
