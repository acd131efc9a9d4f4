// velmor-headless: the launcher's start-up, state and commands behind the headless shell, which
// speaks JSON lines on stdin and stdout (see shell/headless/headless_shell.h).
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "app/dispatcher.h"
#include "app/game_commands.h"
#include "app/startup.h"
#include "core/runtime.h"
#include "platform/instance.h"
#include "shell/headless/headless_shell.h"

int main() {
  // A reader that went away must not kill the program in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);

  auto state = velmor::app::prepare();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message.c_str());
    return 1;
  }

  velmor::shell::HeadlessShell shell;
  auto instance = velmor::platform::claim_single_instance(
      [&shell] { shell.post([&shell] { velmor::app::on_second_instance(shell); }); });
  if (!instance) {
    std::fprintf(stderr, "%s\n", velmor::app::launch_failure_message(instance.error()).c_str());
    return 1;
  }
  if (*instance == velmor::platform::Instance::forwarded) return 0;

  velmor::Runtime runtime;
  velmor::app::App app{**state, shell, runtime};
  velmor::app::start_token_socket(app);
  const int code = shell.run([&app](velmor::app::Request& r) { return velmor::app::invoke_handler(app, r); });

  // The process ends with the loop: running tasks are cut off and the state is not torn down.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
