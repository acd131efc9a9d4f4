#include "app/boot_commands.h"

#include <velmor/build_config.h>

#include "app/account_commands.h"
#include "app/app_state.h"
#include "core/error_keys.h"
#include "core/error_stream.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/json.h"
#include "core/text.h"
#include "core/util.h"
#include "game/running_clients.h"
#include "patcher/filecache.h"
#include "patcher/self_update.h"
#include "platform/process_control.h"
#include "platform/system.h"

namespace velmor::app {

namespace fs = std::filesystem;

namespace {

// A path as the page sees it: its bytes, with ill-formed UTF-8 replaced.
std::string path_text(const fs::path& p) { return text::utf8_lossy(p.native()); }

std::vector<std::string> launch_exes(const Config& config) {
  std::vector<std::string> out;
  for (const auto& profile : config.game.profiles) out.push_back(profile.exe);
  return out;
}

std::string install_suggestion(const AppPaths& paths, bool game_found, const Config& config) {
  const std::string game_dir = path_text(paths.game_dir);
  if (game_found || !paths.detected) return game_dir;
  const std::string_view folder = text::trim_unicode_space(config.game.folderName);
  if (folder.empty()) return game_dir;
  const fs::path root = platform::install_root(paths.exe_dir, platform::home_dir());
  if (root.empty()) return game_dir;
  return path_text(root / fs::path(std::string(folder)));
}

}  // namespace

bool install_dir_empty(const fs::path& dir, const std::vector<std::string>& protect,
                       std::string_view exe_name) {
  // A folder that cannot be read may hold anything: it is not taken for an empty one.
  auto folder = fileio::Folder::open(dir);
  if (!folder) {
    say("probe_game_dir: " + error_chain(folder.error()));
    return false;
  }
  if (!*folder) return true;
  bool empty = true;
  auto listed = (*folder)->list([&](const char* raw, fileio::Folder::Type type) {
    if (!empty) return;
    const std::string name = raw;
    if (!exe_name.empty() && name == exe_name) return;
    const bool is_folder = type == fileio::Folder::Type::folder;
    for (const auto& pattern : protect) {
      if (util::glob_match(pattern, name) || (is_folder && (pattern == name + "/**" || pattern == name + "/*"))) return;
    }
    empty = false;
  });
  if (!listed) {
    say("probe_game_dir: " + error_chain(listed.error()));
    return false;
  }
  return empty;
}

namespace {

// The folders as the page sees them.
struct PathsView {
  std::string game_dir;
  std::string data_dir;
  std::string exe_dir;
  bool detected = false;

  static constexpr auto fields() {
    return std::tuple{json::field("gameDir", &PathsView::game_dir), json::field("dataDir", &PathsView::data_dir),
                      json::field("exeDir", &PathsView::exe_dir), json::field("detected", &PathsView::detected)};
  }
};

// What a folder offered as the game folder is.
struct ProbeView {
  bool has_client = false;
  bool writable = false;
  bool exists = false;
  bool empty = false;
  std::uint64_t free = 0;
  std::string path;
  std::string game_dir;  // the game folder that choosing `path` sets: its parent when it is the client's own
  bool shared = false;  // another user may put files in it (or where it would be made)

  static constexpr auto fields() {
    return std::tuple{json::field("hasClient", &ProbeView::has_client), json::field("writable", &ProbeView::writable),
                      json::field("exists", &ProbeView::exists), json::field("empty", &ProbeView::empty),
                      json::field("free", &ProbeView::free), json::field("path", &ProbeView::path),
                      json::field("gameDir", &ProbeView::game_dir), json::field("shared", &ProbeView::shared)};
  }
};

// What the page is told about the data folder at this start (AppPaths::Notice).
struct NoticeView {
  std::string key, folder, detail, used;

  static constexpr auto fields() {
    return std::tuple{json::field("key", &NoticeView::key), json::field("folder", &NoticeView::folder),
                      json::field("detail", &NoticeView::detail), json::field("used", &NoticeView::used)};
  }
};

// The page's first answer: everything it shows before it asks anything.
struct BootView {
  Config config;
  PathsView paths;
  std::vector<accounts::AccountView> accounts;
  std::vector<std::string> selected;
  std::string launcher_version;
  std::string local_version;
  bool game_found = false;
  std::string install_suggestion;
  std::size_t clients_running = 0;
  std::optional<patcher::WhatsNew> whats_new;  // null when there is none
  std::optional<NoticeView> data_notice;       // null when there is nothing to say
  std::string brand_mark;
  std::string brand_site;

  static constexpr auto fields() {
    return std::tuple{json::field("config", &BootView::config),
                      json::field("paths", &BootView::paths),
                      json::field("accounts", &BootView::accounts),
                      json::field("selected", &BootView::selected),
                      json::field("launcherVersion", &BootView::launcher_version),
                      json::field("localVersion", &BootView::local_version),
                      json::field("gameFound", &BootView::game_found),
                      json::field("installSuggestion", &BootView::install_suggestion),
                      json::field("clientsRunning", &BootView::clients_running),
                      json::field("whatsNew", &BootView::whats_new),
                      json::field("dataNotice", &BootView::data_notice),
                      json::field("brandMark", &BootView::brand_mark),
                      json::field("brandSite", &BootView::brand_site)};
  }
};

}  // namespace

Answer bootstrap(App& app, const Args&) {
  BootView boot;
  boot.config = app.state.config.copy();
  {
    Locked book(app.state.accounts);
    const auto paths = app.state.paths();
    boot.paths = {path_text(paths->game_dir), path_text(paths->data_dir), path_text(paths->exe_dir), paths->detected};
    boot.accounts = accounts::account_views(book->accounts);
    boot.selected = book->selected;
    boot.launcher_version = std::string(build::kVersion);
    boot.local_version = patcher::Cache::load(filecache_path(paths->data_root())).version();
    // A game folder that cannot be looked into may hold the game: no other folder is offered for
    // an install, and the check names the refusal.
    auto found = is_game_dir(paths->game_dir);
    if (!found) say("bootstrap: " + error_chain(found.error()));
    boot.game_found = found.value_or(true);
    boot.install_suggestion = install_suggestion(*paths, boot.game_found, boot.config);
    // The count is only shown: a scan that fails counts none.
    boot.clients_running =
        game::find_running_clients(boot.config.game.profiles).value_or(std::vector<std::uint32_t>{}).size();
    // Taking the record deletes its file; a data root that is being left is not written.
    if (auto writing = app.state.data.writing()) boot.whats_new = patcher::take_whats_new(whatsnew_path(paths->data_root()));
    if (const auto& n = paths->data_notice) boot.data_notice = NoticeView{n->key, n->folder, n->detail, n->used};
    const BrandInfo brand = brand_info();
    boot.brand_mark = brand.mark;
    boot.brand_site = brand.site;
  }
  return json::to_ordered_json(boot);
}

Answer pick_game_dir(App& app, const Args&) {
  auto chosen = app.shell.pick_folder();
  if (!chosen) return nullptr;
  return *chosen;
}

Answer probe_game_dir(App& app, const Args& args) {
  auto arg = args.text("path");
  if (!arg) return fail(arg.error());
  const std::string_view trimmed = text::trim_unicode_space(*arg);
  if (trimmed.empty()) return fail(err::no_dir);
  // A "\\?\" prefix means nothing to this system; the folder is the one without it.
  const fs::path p = strip_verbatim(fs::path(std::string(trimmed)));

  // Stat refusals answer as failures: a folder this user cannot look into is not "nothing there".
  auto here = fileio::is_folder(p);
  if (!here) return fail(std::move(here.error()));
  const bool exists = here->value_or(false);
  bool writable = false;
  bool shared = false;
  for (fs::path at = p;; at = at.parent_path()) {
    auto kind = fileio::is_folder(at);
    if (!kind) return fail(std::move(kind.error()));
    if (kind->value_or(false)) {
      writable = is_writable_dir(at);
      // A folder to be made is the player's alone; only whether others may replace it counts.
      shared = platform::others_may_write(at, at == p);
      break;
    }
    if (!at.has_parent_path() || at.parent_path() == at) break;
  }

  const Config config = app.state.config.copy();
  std::string exe_name;
  if (auto exe = platform::self_exe()) exe_name = exe->filename().string();
  // A folder that is the client's own stands for the folder that holds it.
  const fs::path used = game_dir_for(p, client_places(launch_exes(config)));

  auto game = is_game_dir(used);
  if (!game) return fail(std::move(game.error()));
  const ProbeView probe{*game, writable, exists, install_dir_empty(p, config.update.protect, exe_name),
                        fileio::free_space(p).value_or(0), path_text(p), path_text(used), shared};
  return json::to_ordered_json(probe);
}

Answer set_game_dir(App& app, const Args& args) {
  auto arg = args.text("dir");
  if (!arg) return fail(arg.error());
  const std::string_view trimmed = text::trim_unicode_space(*arg);
  if (trimmed.empty()) return fail(err::no_dir);
  // The client's own folder chosen: the game folder is the one that holds it, where a check
  // knows the client's files.
  const fs::path clean =
      game_dir_for(strip_verbatim(fs::path(std::string(trimmed))), client_places(launch_exes(app.state.config.copy())));
  if (!is_writable_dir(clean)) return fail(err::dir_read_only);

  const auto current = app.state.paths();
  const std::string dir_text = path_text(clean);
  // The data folder and its hold stay.
  auto next = std::make_shared<AppPaths>(*current);
  next->game_dir = clean;
  next->detected = false;

  auto writing = app.state.data.writing();
  if (!writing) return fail(writing.error());
  // The emptied cache first: a cache emptied for a folder that is then not taken costs one more
  // reading of the files, while a folder taken with the old cache would inherit its version.
  const fs::path cache_file = filecache_path(current->data_root());
  patcher::Cache cache = patcher::Cache::load(cache_file);
  cache.clear();
  cache.set_version("");
  if (auto saved = cache.save(cache_file); !saved) return fail(std::move(saved.error()));
  {
    // Then the file: when it cannot be written, memory keeps agreeing with it.
    Locked config(app.state.config);
    Config changed = *config;
    changed.game.dir = dir_text;
    if (auto written = write_config(current->data_root(), changed); !written) {
      return fail(std::move(written.error()));
    }
    *config = std::move(changed);
  }
  app.state.paths_record.replace(std::move(next));
  app.state.plan.replace(std::nullopt);
  return dir_text;
}

}  // namespace velmor::app
