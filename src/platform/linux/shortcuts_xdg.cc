// Shortcuts as freedesktop desktop entries, with the icons in the user's hicolor theme.
#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "core/error_keys.h"
#include "core/fileio.h"
#include "platform/icons.h"
#include "platform/linux/desktop_entry.h"
#include "platform/shortcuts.h"
#include "platform/system.h"
#include "platform/xdg.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDesktopMode = 0755;  // desktops start only entries marked executable
constexpr mode_t kMenuMode = 0644;

// Size 48 gives "hicolor/48x48/apps/" below the icon folder, followed by the icon's name and
// ".png".
fs::path icon_path(const fs::path& icons, int size) {
  const std::string dir = std::to_string(size) + "x" + std::to_string(size);
  return icons / "hicolor" / dir / "apps" / (std::string(xdg::kIconName) + ".png");
}

// One size found is enough to count as installed; a path that cannot be examined counts as absent.
bool icons_installed(const fs::path& icons) {
  std::error_code ec;
  for (const IconImage& icon : launcher_icons())
    if (fs::exists(icon_path(icons, icon.size), ec)) return true;
  return false;
}

// Failed writes are ignored, so a missing icon never keeps a shortcut from being made.
void install_icons(const fs::path& icons) {
  for (const IconImage& icon : launcher_icons())
    (void)fileio::write_file_atomic(icon_path(icons, icon.size), icon.png);
}

// Icon themes are cached by the folder's time stamp; a new one makes desktops look again.
void announce_icons(const fs::path& icons) {
  (void)::utimensat(AT_FDCWD, (icons / "hicolor").c_str(), nullptr, 0);
}

// Equal paths match even when the file is gone. Otherwise the file system decides, so two paths to
// one file match through links, and a failed lookup means different.
bool same_program(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

// Without a data folder both `programs` and `icons` stay unset, which the functions below take as
// not available.
ShortcutFolders ShortcutFolders::current() {
  ShortcutFolders f;
  f.desktop = xdg::desktop_dir(xdg::config_home(), home_dir());
  if (auto data = xdg::data_home()) {
    f.programs = *data / "applications";
    f.icons = *data / "icons";
  }
  return f;
}

// The requested folders are checked before anything is written, so a missing one fails without
// leaving traces. After that partial success counts: if one of two entries is written, its path is
// returned and the other's error is dropped.
Result<std::vector<fs::path>> create_shortcuts(const ShortcutFolders& folders, bool desktop,
                                               bool start_menu, std::string_view file_name,
                                               const fs::path& target, const fs::path& working_dir) {
  const std::string entry_name = xdg::desktop_entry_file_name(file_name);
  struct Place {
    fs::path path;
    mode_t mode;
  };
  std::vector<Place> places;
  if (desktop) {
    if (!folders.desktop) return fail(err::no_desktop);
    places.push_back({*folders.desktop / entry_name, kDesktopMode});
  }
  if (start_menu) {
    if (!folders.programs) return fail(err::no_start_menu);
    places.push_back({*folders.programs / entry_name, kMenuMode});
  }
  std::vector<fs::path> made;
  if (places.empty()) return made;

  std::string_view name = file_name;
  // The shown name goes without the suffix: "Tool.lnk" becomes "Tool".
  if (name.ends_with(".lnk")) name.remove_suffix(4);
  auto text = xdg::desktop_entry_text(name, target, working_dir);
  if (!text) return fail(err::shortcut, text.error());

  if (folders.icons) {
    install_icons(*folders.icons);
    announce_icons(*folders.icons);
  }
  std::optional<Error> last;
  for (const Place& p : places) {
    if (auto w = fileio::write_file_atomic(p.path, *text, p.mode); w)
      made.push_back(p.path);
    else
      last = w.error();
  }
  // `last` is set here: there was at least one place and none was written.
  if (made.empty()) return fail(err::shortcut, *last);
  return made;
}

void refresh_shortcut_icons(const ShortcutFolders& folders, std::string_view file_name,
                            const fs::path& running_exe) {
  const std::string entry_name = xdg::desktop_entry_file_name(file_name);
  bool ours = false;
  for (const auto& dir : {folders.desktop, folders.programs}) {
    if (!dir) continue;
    const fs::path entry = *dir / entry_name;
    auto text = xdg::read_desktop_file(entry);
    if (!text) continue;
    auto program = xdg::entry_program(*text);
    // An entry of the same name that starts another program is left as it is.
    if (!program || !same_program(*program, running_exe)) continue;
    ours = true;
    if (auto changed = xdg::with_icon(*text, xdg::kIconName)) {
      struct stat st{};
      // The entry keeps its mode, so one that was marked executable for the desktop stays so after
      // the rewrite.
      const mode_t mode = ::stat(entry.c_str(), &st) == 0 ? (st.st_mode & 07777) : kMenuMode;
      (void)fileio::write_file_atomic(entry, *changed, mode);
    }
  }
  if (!folders.icons) return;
  // Icons already installed are renewed even when no entry starts this program.
  if (ours || icons_installed(*folders.icons)) install_icons(*folders.icons);
  announce_icons(*folders.icons);
}

}  // namespace velmor::platform
