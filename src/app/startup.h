// Start-up: everything the launcher prepares before it has a window, shared by the GTK program
// and velmor-headless.
//
//   auto state = velmor::prepare();                 // folders, files, AppState
//   if (!state) { fputs((state.error().message + "\n").c_str(), stderr); return 1; }
//   auto instance = platform::claim_single_instance([&] { shell.post(...on_second_instance...); });
//   if (!instance) { print launch_failure_message(instance.error()); return 1; }
//   if (*instance == platform::Instance::forwarded) return 0;
//   ... build the shell, App{*state, shell, runtime}, run the loop with invoke_handler ...
//
// Nothing runs after the loop: the caller ends the process with the loop's exit code and does not
// tear the state down.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "core/error.h"
#include "app/shell.h"

namespace velmor::app {

// Resolves the folders, moves the files of the old flat layout, removes the old "update" folder,
// reads (or recovers and writes) "config.json", resolves the folders again with the configured
// game folder (keeping the data root), loads "accounts.json", writes "lastrun.txt" when the
// version changed, and builds the state. Fails only when the folders cannot be resolved; the
// error's message is then the whole fatal line ("не удалось определить пути: ...").
Result<std::unique_ptr<AppState>> prepare();

// The old flat layout's data files directly under `data_root`, each moved into its folder unless
// something is already there; then the old folder "update" is removed. Failures are silent.
void migrate_legacy_layout(const std::filesystem::path& data_root);

// The version mark: "lastrun.txt" under the data root's "data" holds the version that ran last.
// When it holds another version (or cannot be read) it is written (a failure is ignored) and the
// answer is true: the version changed, and the shortcuts' icons are due for a refresh.
bool mark_version(const std::filesystem::path& data_root);

// The fatal line when the shell cannot be built: "не удалось запустить лаунчер: <description>".
std::string launch_failure_message(const Error& error);

// A second start brings the window forward: unminimise, show, focus.
void on_second_instance(Shell& shell);

}  // namespace velmor::app
