// The window shell's operations, as the backend calls them from any thread. The window is made in
// window_create.cc, shown in window_reveal.cc and told of the desktop's events in window_events.cc;
// the page's schemes are served in page_scheme.cc, the bridge to the page in page_bridge.cc;
// shell_impl.h holds the state they share.
#include "shell/gtk/gtk_shell.h"

#include <future>

#include "shell/gtk/shell_impl.h"
#include "shell/gtk/start_trace.h"

namespace velmor::shell {

GtkShell::GtkShell(ShellSetup setup) : impl_(std::make_unique<Impl>(std::move(setup))) {
  start_mark("gtk ready");
}

GtkShell::~GtkShell() {
  impl_->queue->close();
  impl_->cancel_reveal();
  impl_->drop_cover();
  if (impl_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
  impl_->end_staging();
  if (impl_->content) g_signal_handlers_disconnect_by_data(impl_->content.get(), impl_.get());
  // The references go with the rest of impl_: the content manager, then the web context.
}

void GtkShell::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

Result<> GtkShell::open_window() { return impl_->open_window(); }

int GtkShell::run(std::function<void()> on_started) {
  if (!impl_->loop) impl_->loop.reset(g_main_loop_new(nullptr, FALSE));
  if (impl_->window == nullptr || impl_->exit_asked) return impl_->exit_code;
  if (on_started) impl_->queue->post(std::move(on_started));
  impl_->running = true;
  g_main_loop_run(impl_->loop.get());
  impl_->running = false;
  return impl_->exit_code;
}

app::WindowState GtkShell::main_window() {
  return {impl_->exists.load(), impl_->visible.load(), impl_->minimized.load()};
}

void GtkShell::show() {
  impl_->gui([impl = impl_.get()] { impl->reveal(false); });
}

void GtkShell::hide() {
  impl_->gui([impl = impl_.get()] {
    impl->cancel_reveal();
    impl->drop_cover();
    if (impl->window) gtk_widget_hide(impl->window);
  });
}

void GtkShell::minimize() {
  impl_->gui([impl = impl_.get()] {
    if (impl->window) gtk_window_iconify(GTK_WINDOW(impl->window));
  });
}

void GtkShell::unminimize() {
  impl_->gui([impl = impl_.get()] {
    if (impl->window) gtk_window_deiconify(GTK_WINDOW(impl->window));
  });
}

void GtkShell::focus() {
  // A window not yet shown is shown the way show() does it, then takes the focus.
  impl_->gui([impl = impl_.get()] {
    if (impl->staging != nullptr) {
      impl->reveal(true);
    } else {
      impl->present();
    }
  });
}

void GtkShell::close() {
  impl_->gui([impl = impl_.get()] {
    if (impl->window) gtk_window_close(GTK_WINDOW(impl->window));
  });
}

void GtkShell::emit(std::string_view name, std::string payload_json) {
  impl_->queue->post([impl = impl_.get(), name = std::string(name), payload = std::move(payload_json)] {
    impl->deliver(name, payload);
  });
}

std::optional<std::string> GtkShell::pick_folder() {
  // The dialog runs on the GTK thread; waiting there for it would never end.
  if (impl_->on_gui()) return std::nullopt;
  struct Pick {
    std::promise<std::optional<std::string>> result;
    bool answered = false;
    void answer(std::optional<std::string> v) {
      if (answered) return;
      answered = true;
      result.set_value(std::move(v));
    }
  };
  auto pick = std::make_shared<Pick>();
  auto future = pick->result.get_future();
  const bool posted = impl_->queue->post([impl = impl_.get(), pick] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        nullptr, impl->window ? GTK_WINDOW(impl->window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    // The dialog keeps its own reference to the pick until it is destroyed.
    auto* held = new std::shared_ptr<Pick>(pick);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
          auto& pick = *static_cast<std::shared_ptr<Pick>*>(p);
          std::optional<std::string> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen = name;
              g_free(name);
            }
          }
          pick->answer(std::move(chosen));
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        held, nullptr, GConnectFlags{});
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
          static_cast<std::shared_ptr<Pick>*>(p)->get()->answer(std::nullopt);
        }),
        held, +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Pick>*>(p); },
        GConnectFlags{});
    gtk_widget_show(dialog);
  });
  if (!posted) return std::nullopt;
  return future.get();
}

Result<> GtkShell::open(std::string_view target) {
  std::string uri(target);
  GError* error = nullptr;
  if (!uri.empty() && uri.front() == '/') {
    gchar* file_uri = g_filename_to_uri(uri.c_str(), nullptr, &error);
    if (file_uri == nullptr) {
      std::string text = error ? error->message : "cannot open the folder";
      g_clear_error(&error);
      return fail(text);
    }
    uri = file_uri;
    g_free(file_uri);
  }
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "cannot open it";
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

void GtkShell::post(std::function<void()> f) {
  // A closed queue drops it: the window's loop has ended.
  (void)impl_->queue->post(std::move(f));
}

void GtkShell::exit(int code) {
  // Asked on the GTK thread before the loop runs: run() answers the code at once. Otherwise the
  // loop ends after what was posted before; from another thread before the loop runs, the queue
  // holds it until then. Either way the process ends through main's return path.
  if (impl_->on_gui() && !impl_->running) {
    impl_->exit_code = code;
    impl_->exit_asked = true;
    return;
  }
  impl_->queue->post([impl = impl_.get(), code] {
    impl->exit_code = code;
    impl->exit_asked = true;
    if (impl->loop) g_main_loop_quit(impl->loop.get());
  });
}

GtkWidget* GtkShell::window_widget() const { return impl_->window; }
WebKitWebView* GtkShell::web_view() const { return impl_->view; }
WebKitWebContext* GtkShell::web_context() const { return impl_->context.get(); }

std::size_t GtkShell::listener_count() const {
  std::size_t n = 0;
  for (const auto& [name, ids] : impl_->listeners) n += ids.size();
  return n;
}

}  // namespace velmor::shell
