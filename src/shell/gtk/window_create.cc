// Making the view and the window "main", and opening them with the page.
#include <gdk/gdk.h>

#include "core/error_stream.h"
#include "shell/gtk/drawing.h"
#include "shell/gtk/shell_impl.h"
#include "shell/gtk/start_trace.h"

namespace velmor::shell {
namespace {

// The tag of the start trace's handler of the view's first drawing.
char kTraceDraw = 0;

}  // namespace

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

// The window "main" with the context's title, sizes, frame and icon; realized, not shown.
void GtkShell::Impl::make_window() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  set_window_frame();
  set_window_icon();
  connect_window();
  if (start_trace_on()) trace_first_show();
  place_view();
  gtk_widget_realize(window);
}

void GtkShell::Impl::set_window_frame() {
  const WindowSettings& w = setup.context.window;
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
}

// The context's icon, when it holds one of the size it says.
void GtkShell::Impl::set_window_icon() {
  const AppContext& ctx = setup.context;
  const int icon = ctx.icon_size;
  if (icon <= 0 || ctx.icon_rgba.size() != static_cast<std::size_t>(icon) * icon * 4) return;
  GRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(const_cast<guchar*>(ctx.icon_rgba.data()),
                                                  GDK_COLORSPACE_RGB, TRUE, 8, icon, icon, icon * 4,
                                                  nullptr, nullptr));
  gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
}

void GtkShell::Impl::connect_window() {
  g_signal_connect(window, "realize", G_CALLBACK(&Impl::on_realize), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
  g_signal_connect(window, "focus", G_CALLBACK(&Impl::on_window_focus), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(&Impl::on_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(&Impl::on_key), nullptr);
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Impl*>(self)->visible = true;
                   }), this);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Impl*>(self)->visible = false;
                   }), this);
}

// The start trace's marks of the window's mapping and of the view's first drawing in it.
void GtkShell::Impl::trace_first_show() {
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

// The view goes into the window at once when the window is shown at once, else into the offscreen
// window, at the window's size, until the first show.
void GtkShell::Impl::place_view() {
  const WindowSettings& w = setup.context.window;
  gtk_widget_show(GTK_WIDGET(view));
  if (w.visible) {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    return;
  }
  staging = gtk_offscreen_window_new();
  gtk_widget_set_size_request(GTK_WIDGET(view), w.width, w.height);
  gtk_container_add(GTK_CONTAINER(staging), GTK_WIDGET(view));
  gtk_widget_show(staging);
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

}  // namespace velmor::shell
