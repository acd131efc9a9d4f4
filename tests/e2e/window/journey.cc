#include "e2e/window/journey.h"

#include <signal.h>


#include "core/config.h"
#include "patcher/hashing.h"

namespace velmor::test::journey {

namespace {

// The screen at a journey's first failure, for whoever reads the report. gtest holds its lock
// while it reports a result, so the journey's name is set by its SetUp.
std::string failing_journey;

class ShotOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || failing_journey.empty()) return;
    shot(failing_journey + "-failed");
    failing_journey.clear();
  }
};

}  // namespace

void Journey::SetUp() {
  static const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ShotOnFailure);
    return true;
  }();
  (void)listening;
  failing_journey = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string why;
  ASSERT_TRUE(window::ensure_display(&why)) << why;
  ASSERT_TRUE(window::ensure_session_bus(&why)) << why;
}

void Journey::TearDown() {
  failing_journey.clear();
  if (!layout_) return;
  // Launchers started again by their own scripts, and whatever else runs from the layout, until
  // none is left (a launcher's script may start one more while the others end).
  const std::string inside = root().string() + "/";
  const auto from_layout = [&] {
    return processes([&](const ProcessEntry& p) { return p.exe().string().starts_with(inside); });
  };
  x::wait_until([&] {
    const auto left = from_layout();
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    return left.empty();
  }, 30);
  // The clients, the token relay and wine's own processes of the journey's prefix, and its
  // wineserver, which ends last.
  if (wine_) {
    const std::string prefix = "WINEPREFIX=" + wine_prefix().string();
    x::run({"env", prefix, "wineserver", "-k"}, 30);
    x::run({"env", prefix, "wineserver", "-w"}, 60);
  }
}

void Journey::lay_out(const fs::path& exe_dir) {
  layout_ = std::make_unique<Layout>(exe_dir);
  // The headless program the layout brings along is not the player's; the window program is.
  fs::remove(layout_->exe());
  fs::copy_file(VELMOR_LAUNCHER_EXE, layout_->exe_dir() / "velmor-launcher");
  env_ = layout_->environment();
  env_["NO_AT_BRIDGE"] = "0";  // the page is read through the accessibility bus
}

std::unique_ptr<x::Child> Journey::start(const std::string& name, const fs::path& exe) {
  const fs::path program = exe.empty() ? layout_->exe_dir() / "velmor-launcher" : exe;
  return std::make_unique<x::Child>(std::vector<std::string>{program.string()}, env_, root() / (name + ".log"));
}

void Journey::add_env(const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) env_[k] = v;
}

void Journey::use_wine() {
  wine_ = true;
  add_env(wine_environment(wine_prefix()));
}

std::string Journey::log(const std::string& name) const { return read_file(root() / (name + ".log")); }

void Journey::serve(const std::vector<std::string>& held) {
  server_.reset();  // a journey may serve again, holding other files: one server on the port at a time
  server_ = std::make_unique<window::UpdateServer>(www(), root() / "nginx", held);
  ASSERT_TRUE(server_->ok()) << server_->error_log();
}

void Journey::publish_news() {
  const fs::path pictures = fs::path(VELMOR_SOURCE_DIR) / "icons";
  fs::create_directories(www() / "launcher/news");
  fs::copy_file(pictures / "128x128@2x.png", www() / "launcher/news/siege.png", fs::copy_options::overwrite_existing);
  fs::copy_file(pictures / "128x128.png", www() / "launcher/news/forum.png", fs::copy_options::overwrite_existing);
  const std::string base = "http://127.0.0.1:" + std::to_string(fixture_ports().update) + "/launcher/news/";
  write(www() / "launcher/content.json",
        nlohmann::json{
            {"slides", {{{"title", {{"ru", "Осада Чёрной башни"}, {"en", "Siege of the Black Tower"}}},
                         {"text", {{"ru", "Новая крепость открыта для гильдий."}, {"en", "A new fortress."}}},
                         {"image", base + "siege.png"}}}},
            {"tiles", {{{"title", {{"ru", "Форум гильдий"}, {"en", "Guild forum"}}}, {"image", base + "forum.png"}}}},
            {"status", {{"online", true}, {"players", 321}, {"label", "Квортах"}}}}
            .dump());
}

nlohmann::json Journey::publish(const nlohmann::json& release, const std::optional<fs::path>& game) {
  return generate_tree(release, www(), manifest_key(), game);
}

nlohmann::json Journey::install_game(const nlohmann::json& release, const nlohmann::json& settings) {
  lay_out("game/launcher");
  auto summary = publish(release, game());
  auto config = nlohmann::json::parse(default_config_text);
  config.merge_patch(settings);
  write(data() / "config.json", config.dump(2));
  return summary;
}

std::optional<pid_t> wait_started(const fs::path& exe, pid_t other, double seconds) {
  std::optional<pid_t> found;
  x::wait_until([&] {
    for (pid_t pid : running(exe))
      if (pid != other) found = pid;
    return found.has_value();
  }, seconds);
  return found;
}

bool shot(const std::string& name) {
  return x::screenshot(window::artifacts_dir() / ("journey-" + name + ".png"));
}

bool main_screen(double seconds) {
  return window::wait_for(window::named("push button", "Настройки"), seconds).has_value();
}

std::string sha256_of(const fs::path& file) { return patcher::sha256_hex(read_file(file)); }

nlohmann::json read_json(const fs::path& file) {
  return nlohmann::json::parse(read_file(file), nullptr, false);
}

}  // namespace velmor::test::journey
