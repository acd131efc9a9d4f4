// velmor-headless: the launcher's start-up, state and commands behind the headless shell, which
// speaks JSON lines on stdin and stdout (see shell/headless/headless_shell.h).
#include "app/dispatcher.h"
#include "app/startup.h"
#include "shell/headless/headless_shell.h"

int main() {
  velmor::shell::HeadlessShell shell;
  auto start = velmor::app::start_up(
      [&shell] { shell.post([&shell] { velmor::app::on_second_instance(shell); }); });
  if (!start.state) return start.exit_code;

  velmor::app::App app{*start.state, shell, *start.runtime};
  velmor::app::start_services(app);
  velmor::app::end_process(
      *start.state, shell.run([&app](velmor::app::Request& r) { return velmor::app::invoke_handler(app, r); }));
}
