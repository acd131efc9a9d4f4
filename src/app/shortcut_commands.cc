/*
 * Makes shortcuts on request and refreshes their icons at start-up; both take the file name from
 * platform::shortcut_file_name, so the refresh looks for the name that creation used as long as
 * the configuration gives the same one.
 */
#include "app/shortcut_commands.h"

#include <thread>

#include "app/app_state.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/shortcuts.h"
#include "platform/system.h"

namespace velmor::app {

Answer create_shortcut(App& app, const Args& args) {
  auto desktop = args.boolean("desktop");
  if (!desktop) return fail(desktop.error());
  auto start_menu = args.boolean("startMenu");
  if (!start_menu) return fail(start_menu.error());

  auto exe = platform::self_exe();
  if (!exe) return fail(std::move(exe.error()));
  const auto paths = app.state.paths();
  const std::filesystem::path target = launcher_path(paths->game_dir, *exe);
  const std::filesystem::path working_dir = target.has_parent_path() ? target.parent_path() : paths->exe_dir;
  std::string file_name;
  {
    // The lock covers only the naming and is released before create_shortcuts runs.
    Locked config(app.state.config);
    file_name = platform::shortcut_file_name(*config);
  }

  auto made = platform::create_shortcuts(platform::ShortcutFolders::current(), *desktop, *start_menu,
                                         file_name, target, working_dir);
  if (!made) return fail(made.error());
  std::vector<std::string> answer;
  // A Linux path may hold bytes that are not UTF-8, which JSON text cannot carry, so such a path
  // may read differently here.
  for (const auto& path : *made) answer.push_back(text::utf8_lossy(path.native()));
  return json::to_ordered_json(answer);
}

// The caller may move `config` away once this returns, as prepare() does.
void start_shortcut_icon_refresh(const Config& config) {
  auto exe = platform::self_exe();
  if (!exe) return;
  // Everything the thread needs is taken here: it shares nothing with the rest of the program.
  std::thread([name = platform::shortcut_file_name(config), folders = platform::ShortcutFolders::current(),
               exe = std::move(*exe)] { platform::refresh_shortcut_icons(folders, name, exe); })
      .detach();
}

}  // namespace velmor::app
