// Showing the window: the first show waits for the page's picture, which covers the view until
// the view has drawn frames of its own; later shows and hides are GTK's own.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include "shell/gtk/shell_impl.h"
#include "shell/gtk/start_trace.h"

namespace velmor::shell {
namespace {

// Resolves once the engine has run two frames: the first has then been drawn and handed over.
// Run in the shell's world.
constexpr const char* kTwoFrames =
    "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
// A web process that never answers still gets its window shown after this long.
constexpr guint kRevealFallbackMs = 5000;

}  // namespace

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
  // The view's accessible object keeps the offscreen window's as its parent, which goes next: an
  // assistive technology that read the view through it would reach a destroyed widget.
  atk_object_set_parent(gtk_widget_get_accessible(GTK_WIDGET(view)), gtk_widget_get_accessible(window));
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

}  // namespace velmor::shell
