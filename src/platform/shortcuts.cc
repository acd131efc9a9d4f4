/*
 * Picks the first configured name that is not blank and makes it usable as one file name.
 */
#include "platform/shortcuts.h"

#include "core/text.h"

namespace velmor::platform {

std::string shortcut_file_name(const Config& config) {
  std::string name(text::trim_unicode_space(config.game.shortcutName));
  if (name.empty()) name = text::trim_unicode_space(config.branding.name);
  if (name.empty()) name = "Launcher";
  for (char& c : name)
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = ' ';
  // Replaced characters can leave outer blanks: "?Game?" becomes "Game.lnk".
  return std::string(text::trim_unicode_space(name)) + ".lnk";
}

}  // namespace velmor::platform
