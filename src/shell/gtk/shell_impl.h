// The window shell's state, shared by its parts: the page's schemes (page_scheme.cc), the bridge to
// the page (page_bridge.cc), the window with its view (window_create.cc, window_events.cc,
// window_reveal.cc) and the operations (gtk_shell.cc). Internal to shell/gtk: only those files
// include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "shell/gtk/bridge.h"
#include "shell/gtk/gobject_ref.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gui_queue.h"

namespace velmor::shell {

inline bool starts_with(const char* s, std::string_view prefix) {
  return std::string_view(s).starts_with(prefix);
}

// The world apart from the page's scripts in which the shell runs its own.
inline constexpr const char* kShellWorld = "velmor-shell";

// The key that the page's bridge messages carry: fresh random bytes for each run.
std::string run_key();

// The one answer of a page call (page_bridge.cc).
class PageResponder;

struct GtkShell::Impl {
  explicit Impl(ShellSetup s) : setup(std::move(s)) {}

  ShellSetup setup;
  CommandHandler handler;
  std::thread::id gui_thread = std::this_thread::get_id();
  std::shared_ptr<GuiQueue> queue = std::make_shared<GuiQueue>();
  std::string key = run_key();
  std::string page_prefix, asset_prefix;

  GRef<WebKitWebContext> context;
  GRef<WebKitUserContentManager> content;
  // The window belongs to GTK (gtk_widget_destroy ends it), the view to the window.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Until the window is first shown, the view lives in this offscreen window, where the engine
  // draws the page while the window is still hidden; the first show moves it into the window.
  GtkWidget* staging = nullptr;
  // A first show waiting for the page's picture, and whether it then takes the focus.
  bool reveal_pending = false, reveal_focus = false;
  guint reveal_timer = 0;
  GRef<GCancellable> reveal_wait;
  // The page's picture, painted over the view in the shown window until the view has drawn two
  // frames of its own there: a view that nobody sees may draw no frame at all (the engine's GPU
  // renderer draws none for it), so the first show cannot wait for one.
  GHeld<cairo_surface_t, cairo_surface_destroy> cover;
  gulong cover_handler = 0;
  GRef<GCancellable> cover_wait;
  GHeld<GMainLoop, g_main_loop_unref> loop;
  // The code run() answers, and whether exit() has given it (GTK thread).
  int exit_code = 0;
  bool exit_asked = false;
  std::atomic<bool> running{false};

  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
  std::uint64_t last_listener = 0;

  std::atomic<bool> exists{false}, visible{false}, minimized{false};

  bool on_gui() const { return std::this_thread::get_id() == gui_thread; }

  // Runs `f` on the GTK thread: at once when already there, else queued.
  void gui(std::function<void()> f) {
    if (on_gui()) {
      f();
    } else {
      queue->post(std::move(f));
    }
  }

  bool granted(std::string_view operation) const {
    for (std::string_view g : setup.context.grants) {
      if (g == operation) return true;
    }
    return false;
  }

  bool page_is_ours() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr && starts_with(uri, page_prefix);
  }

  // --- the page scheme (page_scheme.cc) ------------------------------------------------------

  static void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text);
  static void respond(WebKitURISchemeRequest* request, GInputStream* body, gint64 size,
                      std::string_view media_type, const std::string* policy);
  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  void make_context();

  // --- the bridge (page_bridge.cc) -----------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(BridgeMessage message, const std::shared_ptr<PageResponder>& responder);
  void deliver(const std::string& name, const std::string& payload);

  // --- what the desktop and the page tell the window (window_events.cc) ------------------------

  void start_drag();
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_zoom(GObject* view, GParamSpec*, gpointer);
  static gboolean on_window_focus(GtkWidget* widget, GtkDirectionType direction, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static void on_realize(GtkWidget* widget, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  // --- showing the window (window_reveal.cc) -------------------------------------------------

  void present();
  // Shows the window, focused when asked. The first time, the engine paints a picture of the page
  // first (or the fallback time passes), and the window's first picture is that one.
  void reveal(bool focus);
  static void on_snapshot(GObject* view, GAsyncResult* result, gpointer self);
  void finish_reveal();
  void cancel_reveal();
  static gboolean on_cover_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static void on_frames_drawn(GObject* view, GAsyncResult* result, gpointer self);
  void drop_cover();
  void end_staging();

  // --- making the window (window_create.cc) ---------------------------------------------------

  Result<> make_view();
  // The window's steps, in order: its frame, its icon, its signals, the start trace's marks and
  // the view's first home.
  void make_window();
  void set_window_frame();
  void set_window_icon();
  void connect_window();
  void trace_first_show();
  void place_view();
  Result<> open_window();
};

}  // namespace velmor::shell
