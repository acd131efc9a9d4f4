// What the window and its view are told by the desktop and the page: moves, navigation and
// permission requests, zoom, keys and the focus leaving the page, the window's state, closing and
// destruction.
#include <gdk/gdk.h>

#include <string>

#include "shell/gtk/shell_impl.h"
#include "shell/gtk/start_trace.h"

namespace velmor::shell {
namespace {

// Focuses the page's first control, or its last when `back`: the elements that Tab stops at, in
// the page's order, that are shown and take input.
constexpr const char* kFocusEnd = R"js((back) => {
  const stops = [...document.querySelectorAll(
      'a[href], button, input, select, textarea, summary, [tabindex], [contenteditable]')]
    .filter((e) => e.tabIndex >= 0 && !e.disabled && !e.closest('[inert], [hidden]') &&
                   e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden');
  const stop = back ? stops[stops.length - 1] : stops[0];
  if (stop) stop.focus();
})js";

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

// Tab past the page's last control (or Shift+Tab before its first): the engine hands the focus to
// the window, which holds nothing else. GTK would take it from the view and give it straight back,
// with nothing in the page focused until the next press. The view keeps it instead, and the page's
// first (or last) control takes the focus, as the next press would have given it.
gboolean GtkShell::Impl::on_window_focus(GtkWidget* widget, GtkDirectionType direction, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  if (direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD) return FALSE;
  if (impl->view == nullptr || gtk_window_get_focus(GTK_WINDOW(widget)) != GTK_WIDGET(impl->view)) {
    return FALSE;
  }
  const std::string script = std::string("(") + kFocusEnd + ")(" +
                             (direction == GTK_DIR_TAB_BACKWARD ? "true" : "false") + ");";
  webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, kShellWorld, nullptr, nullptr,
                                      nullptr, nullptr);
  return TRUE;
}

// GDK calls Shift+Tab's key ISO_Left_Tab, which the engine names "Unidentified" to the page, so
// that the page's handlers of Tab miss it. The view gets it as Tab with Shift held, as a keyboard
// without that key sends it.
gboolean GtkShell::Impl::on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (event->keyval == GDK_KEY_ISO_Left_Tab) event->keyval = GDK_KEY_Tab;
  return FALSE;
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

}  // namespace velmor::shell
