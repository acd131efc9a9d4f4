// The window "main" and its view. The page's schemes are served in page_scheme.cc, the bridge to the
// page in page_bridge.cc; shell_impl.h holds the state they share.
#include "shell/gtk/gtk_shell.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <unistd.h>

#include <future>

#include "core/error_stream.h"
#include "shell/gtk/drawing.h"
#include "shell/gtk/shell_impl.h"
#include "shell/gtk/start_trace.h"

namespace velmor::shell {
namespace {

// The tag of the start trace's handler of the view's first drawing.
char kTraceDraw = 0;

// Resolves once the engine has run two frames: the first has then been drawn and handed over.
// Run in a world of its own, apart from the page's scripts.
constexpr const char* kTwoFrames =
    "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
constexpr const char* kShellWorld = "velmor-shell";
// A web process that never answers still gets its window shown after this long.
constexpr guint kRevealFallbackMs = 5000;

}  // namespace

// A move of the window with the pointer, while the left button that started it is still down.
void GtkShell::Impl::start_drag() {
  if (window == nullptr) return;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk_window, nullptr, &mask);
  if ((mask & GDK_BUTTON1_MASK) == 0) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
}

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && starts_with(uri, impl->page_prefix)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document starts without subscriptions.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(self)->listeners.clear();
  if (event == WEBKIT_LOAD_COMMITTED) start_mark("page committed");
  if (event == WEBKIT_LOAD_FINISHED) start_mark("page loaded");
}

void GtkShell::Impl::on_zoom(GObject* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0) {
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
  }
}

gboolean GtkShell::Impl::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// The window's functions as an explicit list: window managers read the "all but these" form
// differently, an explicit list the same way.
void GtkShell::Impl::on_realize(GtkWidget* widget, gpointer self) {
  const WindowSettings& w = static_cast<Impl*>(self)->setup.context.window;
  unsigned functions = GDK_FUNC_MOVE;
  if (w.resizable) functions |= GDK_FUNC_RESIZE;
  if (w.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (w.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (w.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean GtkShell::Impl::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Window managers that ignore the hints still get the window back.
  if (!impl->setup.context.window.maximizable &&
      (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
  }
  return FALSE;
}

gboolean GtkShell::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return static_cast<Impl*>(self)->setup.context.window.closable ? FALSE : TRUE;
}

void GtkShell::Impl::on_destroy(GtkWidget*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  impl->cancel_reveal();
  impl->drop_cover();
  impl->end_staging();
  impl->window = nullptr;
  impl->view = nullptr;
  impl->exists = impl->visible = impl->minimized = false;
  if (impl->loop) g_main_loop_quit(impl->loop.get());
}

void GtkShell::Impl::present() {
  if (window == nullptr) return;
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    time = gdk_x11_get_server_time(gdk_window);
  }
  gtk_window_present_with_time(GTK_WINDOW(window), time);
}

void GtkShell::Impl::reveal(bool focus) {
  if (window == nullptr) return;
  if (staging == nullptr) {
    gtk_widget_show(window);
    if (focus) present();
    return;
  }
  reveal_focus = reveal_focus || focus;
  if (reveal_pending) return;
  reveal_pending = true;
  reveal_wait.reset(g_cancellable_new());
  // The web process paints this picture whether or not anyone sees the view; a see-through
  // window's page keeps its see-through parts.
  const WebKitSnapshotOptions options = setup.context.window.transparent
                                            ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND
                                            : WEBKIT_SNAPSHOT_OPTIONS_NONE;
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, options, reveal_wait.get(),
                               &Impl::on_snapshot, this);
  reveal_timer = g_timeout_add(kRevealFallbackMs, +[](gpointer self) -> gboolean {
    auto* impl = static_cast<Impl*>(self);
    impl->reveal_timer = 0;
    start_mark("page picture not seen in time");
    impl->finish_reveal();
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkShell::Impl::on_snapshot(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // Cancelled: the shell is gone or no longer waits.
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  if (cancelled) {
    if (picture != nullptr) cairo_surface_destroy(picture);
    return;
  }
  auto* impl = static_cast<Impl*>(self);
  start_mark(picture != nullptr ? "page picture painted" : "page picture refused");
  impl->cover.reset(picture);
  impl->finish_reveal();
}

// The view into the window, at the size it was painted at, the page's picture over it, and the
// window shown.
void GtkShell::Impl::finish_reveal() {
  if (!reveal_pending) return;
  const bool focus = reveal_focus;
  cancel_reveal();
  if (window == nullptr || staging == nullptr) return;
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(staging), GTK_WIDGET(view));
  gtk_widget_set_size_request(GTK_WIDGET(view), -1, -1);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_object_unref(view);
  end_staging();
  if (cover) {
    cover_handler = g_signal_connect_after(view, "draw", G_CALLBACK(&Impl::on_cover_draw), this);
    cover_wait.reset(g_cancellable_new());
    webkit_web_view_call_async_javascript_function(view, kTwoFrames, -1, nullptr, kShellWorld, nullptr,
                                                   cover_wait.get(), &Impl::on_frames_drawn, this);
  }
  gtk_widget_show(window);
  if (focus) present();
}

void GtkShell::Impl::cancel_reveal() {
  reveal_pending = reveal_focus = false;
  if (reveal_timer != 0) g_source_remove(reveal_timer);
  reveal_timer = 0;
  if (reveal_wait) g_cancellable_cancel(reveal_wait.get());
  reveal_wait.reset();
}

gboolean GtkShell::Impl::on_cover_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  if (impl->cover) {
    cairo_set_source_surface(cr, impl->cover.get(), 0, 0);
    cairo_paint(cr);
  }
  return FALSE;
}

void GtkShell::Impl::on_frames_drawn(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  if (cancelled) return;
  start_mark("page frame drawn");
  static_cast<Impl*>(self)->drop_cover();
}

// From here on the view shows its own frames.
void GtkShell::Impl::drop_cover() {
  if (cover_wait) g_cancellable_cancel(cover_wait.get());
  cover_wait.reset();
  if (cover_handler != 0 && view != nullptr) g_signal_handler_disconnect(view, cover_handler);
  cover_handler = 0;
  if (cover && view != nullptr) gtk_widget_queue_draw(GTK_WIDGET(view));
  cover.reset();
}

void GtkShell::Impl::end_staging() {
  if (staging != nullptr) gtk_widget_destroy(staging);
  staging = nullptr;
}

// The view: the bridge's message handler and script, the settings, and the refusals of
// navigation, new windows, zoom, permissions and the context menu.
Result<> GtkShell::Impl::make_view() {
  content.reset(webkit_user_content_manager_new());
  const std::string handler_name(kMessageHandlerName);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content.get(), handler_name.c_str(), nullptr)) {
    return fail("cannot register the page's message handler");
  }
  g_signal_connect(content.get(), ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(&Impl::on_message), this);
  const std::string script = bridge_script(key);
  GHeld<WebKitUserScript, webkit_user_script_unref> user_script(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), user_script.get());

  GRef<WebKitSettings> settings(webkit_settings_new());
  // Chosen for the machine before the view exists; said once, since there is one view.
  const DrawingChoice drawing = choose_drawing();
  say(drawing_line(drawing));
  if (drawing.way == DrawingWay::kSoftware) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), setup.console_to_stdout);

  // Floating until the window takes it in.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                      "user-content-manager", content.get(), "settings", settings.get(),
                                      nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(&Impl::on_zoom), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*,
                                                        GdkEvent*, WebKitHitTestResult*,
                                                        gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                                  gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  if (setup.context.window.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  return {};
}

// The window "main" with the context's title, sizes, frame and icon; realized, not shown. The view
// goes into it at once when the window is shown at once, else into the offscreen window, at the
// window's size, until the first show.
void GtkShell::Impl::make_window() {
  const AppContext& ctx = setup.context;
  const WindowSettings& w = ctx.window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, std::string(w.title).c_str());
  gtk_window_set_default_size(win, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, w.resizable);
  gtk_window_set_decorated(win, w.decorations);
  gtk_window_set_position(win, w.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_focus_on_map(win, w.focus);
  if (w.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, rgba);
    }
    gtk_widget_set_app_paintable(window, TRUE);
  }
  const int icon = ctx.icon_size;
  if (icon > 0 && ctx.icon_rgba.size() == static_cast<std::size_t>(icon) * icon * 4) {
    GRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(const_cast<guchar*>(ctx.icon_rgba.data()),
                                                    GDK_COLORSPACE_RGB, TRUE, 8, icon, icon, icon * 4,
                                                    nullptr, nullptr));
    gtk_window_set_icon(win, pixbuf.get());
  }
  g_signal_connect(window, "realize", G_CALLBACK(&Impl::on_realize), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Impl*>(self)->visible = true;
                   }), this);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Impl*>(self)->visible = false;
                   }), this);
  if (start_trace_on()) {
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       start_mark("window mapped");
                       return FALSE;
                     }), nullptr);
    g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget* v, cairo_t*, gpointer) -> gboolean {
                             if (gtk_widget_get_mapped(v) &&
                                 !GTK_IS_OFFSCREEN_WINDOW(gtk_widget_get_toplevel(v))) {
                               start_mark("view drawn");
                               g_signal_handlers_disconnect_by_data(v, &kTraceDraw);
                             }
                             return FALSE;
                           }), &kTraceDraw);
  }

  gtk_widget_show(GTK_WIDGET(view));
  if (w.visible) {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  } else {
    staging = gtk_offscreen_window_new();
    gtk_widget_set_size_request(GTK_WIDGET(view), w.width, w.height);
    gtk_container_add(GTK_CONTAINER(staging), GTK_WIDGET(view));
    gtk_widget_show(staging);
  }
  gtk_widget_realize(window);
}

Result<> GtkShell::Impl::open_window() {
  if (window != nullptr) return {};
  const WindowSettings& w = setup.context.window;
  page_prefix = std::string(setup.context.page_origin) + "/";
  asset_prefix = std::string(setup.context.asset_origin) + "/";
  make_context();
  if (auto made = make_view(); !made) return made;
  // The page first: the engine starts its web process for it, which takes longer than anything
  // else before the first paint, and the window is made meanwhile.
  webkit_web_view_load_uri(view, (page_prefix + std::string(w.url)).c_str());
  start_mark("page asked");
  make_window();
  start_mark("window created");
  exists = true;
  if (w.visible) reveal(w.focus);
  return {};
}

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
  if (impl_->window == nullptr) return impl_->exit_code;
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
  if (!impl_->running) {
    std::fflush(nullptr);
    ::_exit(code);
  }
  impl_->queue->post([impl = impl_.get(), code] {
    impl->exit_code = code;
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
