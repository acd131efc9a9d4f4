// Page commands through the dispatcher, in a throw-away layout in a temporary folder. Each input
// is up to 16 lines "<command> <arguments as JSON>" run in order on one fresh state. Every call gets
// exactly one answer, never the dispatcher's "internal error" (a handler that threw), an answer value
// is valid JSON, and the files the commands wrote read back as what the state holds.
//
// Only the commands below run: those that stay in this process and its layout. Folder arguments are
// moved under the layout (".." taken apart) so that nothing outside it is created or probed.
// Commands that sign in, fetch, check, update or start and stop processes are left out; account_save
// runs only when its form carries no password (it then never signs in), and the sample book holds no
// device token, so signing out or deleting an account never tells the service.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "accounts/signin.h"
#include "accounts/store.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/request.h"
#include "core/config.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "patcher/filecache.h"
#include "fuzz.h"
#include "support/recorder.h"

namespace {

namespace fs = std::filesystem;
using namespace velmor;

const std::set<std::string_view> kCommands = {
    "bootstrap",     "ui_ready",        "window_minimize",  "window_close",   "save_config",
    "reset_config",  "probe_game_dir",  "set_game_dir",     "clear_cache",    "open_external",
    "open_path",     "cancel_update",   "accounts_list",    "accounts_select", "accounts_reorder",
    "account_save",  "account_sign_out", "account_delete",
};
// Commands whose argument names a folder to create or probe.
const std::set<std::pair<std::string_view, std::string_view>> kFolderArgs = {
    {"probe_game_dir", "path"}, {"set_game_dir", "dir"}};

class QuietShell final : public app::Shell {
 public:
  app::WindowState main_window() override { return {true, true, false}; }
  void show() override {}
  void hide() override {}
  void minimize() override {}
  void unminimize() override {}
  void focus() override {}
  void close() override {}
  void emit(std::string_view, std::string payload) override {
    fuzz::expect(json::parse(payload).has_value(), "an event payload that is not JSON", payload);
  }
  std::optional<std::string> pick_folder() override { return std::nullopt; }
  Result<> open(std::string_view) override { return {}; }
  void exit(int) override {}
  void post(std::function<void()>) override {}  // no loop: posted work is dropped
};

fs::path g_root;  // the layout: exe, game, data

Runtime& runtime() {
  static Runtime* r = new Runtime(1, 1, 1);  // lives until the process ends
  return *r;
}

// The folder text under the layout's "probe" folder, with no ".." left in it.
std::string confined(const std::string& text) {
  std::string safe;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      safe += "._";
      ++i;
    } else {
      safe += text[i];
    }
  }
  return (g_root / "probe").native() + "/" + safe;
}

void reset_layout() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
  for (const char* dir : {"exe", "game/element", "data", "probe", "home"}) fs::create_directories(g_root / dir);
}

accounts::Book sample_book() {
  accounts::Book book;
  book.install_id = "0123456789abcdef0123";
  for (const char* id : {"a", "b", "c"}) {
    accounts::Account a;
    a.id = id;
    a.login = std::string("login-") + id;
    a.nick = std::string("Nick ") + id;
    book.accounts.push_back(a);
  }
  book.selected = {"b"};
  return book;
}

void run_line(app::App& app, std::string_view line) {
  const std::size_t space = line.find(' ');
  const std::string name(line.substr(0, space));
  if (!kCommands.contains(name)) return;
  nlohmann::json args = nlohmann::json::object();
  if (space != std::string_view::npos) {
    const std::string_view rest = line.substr(space + 1);
    auto node = json::parse(rest);
    args = node ? nlohmann::json(json::to_value(*node)) : nlohmann::json(std::string(rest));
  }
  if (args.is_object()) {
    for (auto& [command, key] : kFolderArgs)
      if (name == command && args.contains(key) && args[key].is_string())
        args[key] = confined(args[key].get<std::string>());
  }
  if (name == "account_save" && args.is_object() && args.contains("account")) {
    auto form = accounts::read_account_form(args["account"]);
    if (form && form->password && !form->password->empty()) return;
  }

  auto recorder = std::make_shared<test::Recorder>();
  app::Request request;
  request.command = name;
  request.args = std::move(args);
  request.responder = recorder;
  // Tasks run here, on this thread: a handler is a plain function whichever way it is scheduled.
  const app::Command* command = nullptr;
  for (const app::Command& c : app::command_table())
    if (c.name == name) command = &c;
  fuzz::expect(command != nullptr, "a listed command is not in the table", name);
  if (command->runs == app::Runs::sync) {
    fuzz::expect(app::invoke_handler(app, request), "the dispatcher did not take a command", name);
  } else {
    app::Args a(request.command, request.args, request.window);
    app::send_answer(*recorder, command->run(app, a));
  }

  fuzz::expect(recorder->answers() == 1, "not exactly one answer", name);
  fuzz::expect(!recorder->text.starts_with("internal error"), "a handler threw", recorder->text);
  if (recorder->ok)
    fuzz::expect(json::parse(recorder->text).has_value(), "an answer that is not JSON", recorder->text);
}

// What the commands wrote reads back, and agrees with the state in memory.
void check_files(app::AppState& state, const fs::path& data) {
  if (auto text = fileio::read_file(config_path(data))) {
    auto config = parse_config(*text);
    fuzz::expect(config.has_value(), "a written config.json does not read", *text);
    config->server = default_server_config();
    fuzz::expect(*config == state.config.copy(), "config.json and the state disagree", *text);
  }
  if (auto text = fileio::read_file(accounts_path(data))) {
    auto book = accounts::parse_book(*text);
    fuzz::expect(book.has_value(), "a written accounts.json does not read", *text);
    fuzz::expect(accounts::render_book(*book) == accounts::render_book(*app::Locked(state.accounts)),
                 "accounts.json and the state disagree", *text);
  }
  if (auto text = fileio::read_file(filecache_path(data)))
    fuzz::expect(patcher::Cache::parse(*text).has_value(), "a written cache does not read", *text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A memory file system when there is one: every input rebuilds the layout.
  std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().native();
  tmpl += "/velmor-fuzz-commands-XXXXXX";
  const char* made = ::mkdtemp(tmpl.data());
  fuzz::expect(made != nullptr, "no temporary folder");
  g_root = fs::path(made) / "layout";
  // Whatever looks for the user's folders finds the layout.
  const std::string home = (g_root / "home").native();
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
    ::setenv(var, home.c_str(), 1);
  static const std::string top = made;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(top, ec);
  });
  return 0;
}

VELMOR_FUZZ_TARGET {
  const std::string_view input = fuzz::text_of(data, size);
  reset_layout();
  auto paths = std::make_shared<AppPaths>();
  paths->exe_dir = g_root / "exe";
  paths->game_dir = g_root / "game";
  paths->data_dir = g_root / "data";
  static const Config defaults = [] {
    // As start-up makes it: the built-in text with the built-in server section.
    auto config = parse_config(default_config_text);
    fuzz::expect(config.has_value(), "the built-in configuration does not read");
    config->server = default_server_config();
    return *config;
  }();
  app::AppState state(paths, defaults, sample_book());
  QuietShell shell;
  app::App app{state, shell, runtime()};

  int lines = 0;
  for (std::size_t start = 0; start <= input.size() && lines < 16; ++lines) {
    const std::size_t nl = input.find('\n', start);
    run_line(app, input.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  check_files(state, g_root / "data");
  return 0;
}
