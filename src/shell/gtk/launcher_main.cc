// velmor-launcher: the launcher's start-up, then the window with the embedded page.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "app/dispatcher.h"
#include "app/startup.h"
#include "core/error_stream.h"
#include "shell/gtk/app_context.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/start_trace.h"

// Brings up the launcher's state, then GTK, then the window, and runs the event loop until it
// ends. The state comes first, so a start that gets none leaves with its exit code before the
// display is touched. The command handler is set before open_window() begins loading the page, so
// it is in place for the page's first command.
int main(int argc, char** argv) {
  velmor::shell::start_mark("main");
  // A later start may report before the window exists; it then finds nothing to bring forward.
  static std::atomic<velmor::shell::GtkShell*> shell_for_second{nullptr};
  auto start = velmor::app::start_up([] {
    if (auto* shell = shell_for_second.load()) velmor::app::on_second_instance(*shell);
  });
  if (!start.state) return start.exit_code;
  velmor::shell::start_mark("launcher state ready");

  const velmor::shell::AppContext& context = velmor::shell::app_context();
  g_set_prgname("velmor-launcher");
  g_set_application_name(std::string(context.product_name).c_str());
  if (!gtk_init_check(&argc, &argv)) {
    velmor::say(velmor::app::launch_failure_message(velmor::Error("cannot open the display")));
    return 1;
  }
  velmor::shell::start_mark("display open");

  const auto paths = start.state->paths();
  velmor::shell::GtkShell shell({.context = context,
                                 .assets = velmor::shell::page_assets(),
                                 .roots = {.data_dir = paths->data_root(), .exe_dir = paths->exe_dir}});
  velmor::app::App app{*start.state, shell, *start.runtime};
  shell.set_command_handler([&app](velmor::app::Request& r) { return velmor::app::invoke_handler(app, r); });
  if (auto opened = shell.open_window(); !opened) {
    velmor::say(velmor::app::launch_failure_message(opened.error()));
    return 1;
  }
  // Set only once the window has opened; until then the callback given to start_up() reads null
  // and does nothing.
  shell_for_second = &shell;
  velmor::app::start_services(app);
  // shell.run() is evaluated first, so end_process() begins only after the loop has ended, with
  // the loop's exit code.
  velmor::app::end_process(*start.state, shell.run());
}
