// Start-up: everything the launcher prepares before it has a window, and the services it starts
// beside the page, in one order shared by the GTK program and velmor-headless.
//
//   velmor::shell::HeadlessShell shell;
//   auto start = app::start_up([&shell] { shell.post([&shell] { app::on_second_instance(shell); }); });
//   if (!start.state) return start.exit_code;      // handed to the running launcher, or fatal
//   ... build the shell's window ...
//   app::App app{*start.state, shell, *start.runtime};
//   app::start_services(app);
//   app::end_process(*start.state, shell.run(...invoke_handler...));
//
// Nothing runs after the loop: end_process ends the process with the loop's exit code and does
// not tear the state down.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/shell.h"
#include "core/error.h"
#include "core/runtime.h"

namespace velmor::app {

struct App;

// Resolves the folders and checks the data folder, held from then on (platform::hold_data_folder:
// every read and write below and later goes through that descriptor; a base folder of another
// user's is passed over for the private folder, and the page is told, AppPaths::data_notice), moves
// the files of the old flat layout, removes the old "update" folder, reads (or recovers and
// writes) "config.json", resolves the folders again with the configured game folder (keeping the
// data root), merges back the accounts that the private folder kept while the base folder could
// not be used, loads "accounts.json", writes "lastrun.txt" when the version changed, and builds the
// state. Before anything is written it takes the data folder's lock (platform::claim_data_folder)
// and waits for a move in progress (wait_for_move); when the lock's holder took this start's
// report, the answer is no state (this start ends with 0). Fails when the folders cannot be
// resolved (the message "не удалось определить пути: ...", with what the system said as its
// cause), the private folder fails its check, the data folder is another launcher's that did not
// take the report, or a move does not end; the fatal line is then the error's chain.
Result<std::unique_ptr<AppState>> prepare();

// The old flat layout's data files directly under `data_root`, each moved into its folder unless
// something is already there; then the old folder "update" is removed. Each failure is one line on
// the error stream with its call and path, and the start goes on.
void migrate_legacy_layout(const std::filesystem::path& data_root);

// The version mark: "lastrun.txt" under the data root's "data" holds the version that ran last.
// When it holds another version (or cannot be read) it is written (a failure is ignored) and the
// answer is true: the version changed, and the shortcuts' icons are due for a refresh.
bool mark_version(const std::filesystem::path& data_root);

// The fatal line when the shell cannot be built: "не удалось запустить лаунчер: <description>".
std::string launch_failure_message(const Error& error);

// A second start brings the window forward: unminimise, show, focus.
void on_second_instance(Shell& shell);

// What a program's start comes to before its shell exists.
struct Start {
  // This process is the launcher: its state, and the runtime that already takes the reports of
  // later starts.
  std::unique_ptr<AppState> state;
  std::unique_ptr<Runtime> runtime;
  // Otherwise the process ends now with this code: 0 when the start was handed to the running
  // launcher, 1 after a fatal line on standard error.
  int exit_code = 0;
};

// The start both programs share up to their shell, in its fixed order: SIGPIPE ignored (a reader
// that went away must not kill the program in the middle of a write), prepare() (which may hand
// the start to the launcher of the same data folder already), the
// single-instance claim (platform/instance.h; a failed one is fatal, launch_failure_message), and
// for the launcher the runtime, which takes later starts' reports from then on and calls
// `on_second` for each, on one of its workers (it must not block).
Start start_up(std::function<void()> on_second);

// The services beside the page for the life of the program, once the shell and `app` exist: the
// token socket in the user's runtime folder (platform::token_socket_place, the folder held open
// from its check on) and the relay that serves its pipe to Windows clients under wine, written into
// and started from that same held folder. When the socket cannot be made (also when a live process
// holds its path) the program runs on without it, and a line on standard error says so.
void start_services(App& app);

// Ends the process with the event loop's exit code once the writes under way into the data root
// have ended (DataGate::seal; every later one is refused): output is flushed, running tasks are
// cut off.
[[noreturn]] void end_process(AppState& state, int code);

}  // namespace velmor::app
