// velmor-launcher: the launcher's start-up, then the window with the embedded page.
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/dispatcher.h"
#include "shell/gtk/app_context.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/single_instance.h"

int main(int argc, char** argv) {
  using namespace velmor::gtk;
  const AppContext& context = app_context();

  auto instance = SingleInstance::acquire(context.identifier);
  if (instance.role() == SingleInstance::Role::forwarded) return 0;

  g_set_prgname("velmor-launcher");
  g_set_application_name(std::string(context.product_name).c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("не удалось запустить лаунчер: cannot open the display\n", stderr);
    return 1;
  }

  std::error_code ec;
  const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  GtkShell shell({.context = context, .assets = page_assets(), .roots = {.data_dir = exe_dir, .exe_dir = exe_dir}});
  if (auto opened = shell.open_window(); !opened) {
    std::fprintf(stderr, "не удалось запустить лаунчер: %s\n", velmor::error_chain(opened.error()).c_str());
    return 1;
  }
  instance.watch([&shell] { shell.bring_forward(); });
  const int code = shell.run();
  std::fflush(nullptr);
  std::_Exit(code);
}
