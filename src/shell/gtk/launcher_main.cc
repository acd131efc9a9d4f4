// velmor-launcher: the launcher's start-up, then the window with the embedded page.
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/dispatcher.h"
#include "app/game_commands.h"
#include "app/startup.h"
#include "core/runtime.h"
#include "platform/instance.h"
#include "shell/gtk/app_context.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  // A reader that went away must not kill the program in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);

  auto state = velmor::app::prepare();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message.c_str());
    return 1;
  }

  // A later start may report before the window exists; it then finds nothing to bring forward.
  static std::atomic<velmor::shell::GtkShell*> shell_for_second{nullptr};
  auto instance = velmor::platform::claim_single_instance([] {
    if (auto* shell = shell_for_second.load()) velmor::app::on_second_instance(*shell);
  });
  if (!instance) {
    std::fprintf(stderr, "%s\n", velmor::app::launch_failure_message(instance.error()).c_str());
    return 1;
  }
  if (*instance == velmor::platform::Instance::forwarded) return 0;

  const velmor::shell::AppContext& context = velmor::shell::app_context();
  g_set_prgname("velmor-launcher");
  g_set_application_name(std::string(context.product_name).c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "%s\n",
                 velmor::app::launch_failure_message(velmor::Error("cannot open the display")).c_str());
    return 1;
  }

  const auto paths = (*state)->paths();
  velmor::shell::GtkShell shell({.context = context,
                                 .assets = velmor::shell::page_assets(),
                                 .roots = {.data_dir = paths->data_dir, .exe_dir = paths->exe_dir}});
  velmor::Runtime runtime;
  velmor::app::App app{**state, shell, runtime};
  shell.set_command_handler([&app](velmor::app::Request& r) { return velmor::app::invoke_handler(app, r); });
  if (auto opened = shell.open_window(); !opened) {
    std::fprintf(stderr, "%s\n", velmor::app::launch_failure_message(opened.error()).c_str());
    return 1;
  }
  shell_for_second = &shell;
  velmor::app::start_token_socket(app);
  const int code = shell.run();

  // The process ends with the loop: running tasks are cut off and the state is not torn down.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
