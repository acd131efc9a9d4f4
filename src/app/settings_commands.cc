/*
 * Passes the page's settings calls to the game's own reader and writer, on one file under the
 * current game folder; a read and a write answer in the same JSON shape.
 */
#include "app/settings_commands.h"

#include "app/app_state.h"
#include "core/json.h"
#include "game/gamecfg.h"

namespace velmor::app {
namespace {

std::filesystem::path settings_file(App& app) { return game::game_settings_path(app.state.paths()->game_dir); }

nlohmann::ordered_json settings_json(const game::GameSettings& settings) {
  return json::to_ordered_json(settings);
}

}  // namespace

Answer game_settings_read(App& app, const Args&) {
  return settings_json(game::read_game_settings(settings_file(app)));
}

Answer game_settings_write(App& app, const Args& args) {
  auto value = args.value("settings");
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(args.invalid("settings", "expected an object"));
  auto settings = json::read_value<game::GameSettings>(*value);
  // A bad field inside the object is reported under the key "settings", with the conversion's text
  // as the reason, before the file is touched.
  if (!settings) return fail(args.invalid("settings", error_to_string(settings.error())));
  // A refusal's line on the error stream is the dispatcher's, with the whole cause.
  auto written = game::write_game_settings(settings_file(app), *settings);
  if (!written) return fail(std::move(written.error()));
  // The answer is built from what the write returned, not from the page's own value.
  return settings_json(*written);
}

Answer game_resolutions(App& app, const Args&) {
  return json::to_ordered_json(game::game_resolutions(app.state.paths()->game_dir));  // [[w, h], ...]
}

}  // namespace velmor::app
