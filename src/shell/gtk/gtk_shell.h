// The desktop window: one GTK window "main" holding a WebKit view of the embedded page. The page is
// served from its own secure scheme with the context's content-security policy; local files come
// through a second scheme, only inside the asset scope. The page reaches the backend through the
// injected bridge (bridge.h): commands go to the command handler, answers and events from any
// thread are handed to the GTK thread. Navigation away from the page, new windows, zoom and the
// context menu are refused.
//
// Create, use and destroy it on the GTK thread after gtk_init; the Shell methods may be called
// from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "shell/gtk/app_context.h"
#include "shell/gtk/asset_scope.h"
#include "app/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace velmor::shell {

// Answers false when the command is unknown; the shell then rejects it with its not-found text.
using CommandHandler = std::function<bool(app::Request&)>;

struct ShellSetup {
  const AppContext& context;
  const PageAssets& assets;
  ScopeRoots roots;
  bool console_to_stdout = false;  // the page's console lines on standard output (test builds)
};

class GtkShell final : public app::Shell {
 public:
  explicit GtkShell(ShellSetup setup);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_command_handler(CommandHandler handler);

  // Creates window "main" (shown only when the context says so) and starts loading the page.
  Result<> open_window();

  // Runs the event loop; `on_started` runs once on it, after the window exists. Answers the exit
  // code: 0 once the window has closed, or the code given to exit().
  int run(std::function<void()> on_started = {});

  // Shell
  app::WindowState main_window() override;
  void show() override;
  void hide() override;
  void minimize() override;
  void unminimize() override;
  void focus() override;
  void close() override;
  void emit(std::string_view name, std::string payload_json) override;
  std::optional<std::string> pick_folder() override;
  Result<> open(std::string_view target) override;
  void exit(int code) override;
  void post(std::function<void()> f) override;

  // For tests that look at the window from outside.
  GtkWidget* window_widget() const;
  // The view, in the window once it has been shown (before, in an offscreen window of its own).
  WebKitWebView* web_view() const;
  WebKitWebContext* web_context() const;
  std::size_t listener_count() const;

 private:
  struct Impl;  // shell_impl.h
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::shell
