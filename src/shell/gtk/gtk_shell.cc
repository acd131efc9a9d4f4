#include "shell/gtk/gtk_shell.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "app/request.h"
#include "core/encoding.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/page_assets.h"
#include "shell/gtk/start_trace.h"

namespace velmor::shell {
namespace {

// The tag of the start trace's handler of the view's first drawing.
char kTraceDraw = 0;

bool starts_with(const char* s, std::string_view prefix) { return std::string_view(s).starts_with(prefix); }

std::string scheme_of(std::string_view origin) {
  return std::string(origin.substr(0, origin.find(':')));
}

std::string run_key() {
  auto bytes = encoding::random_bytes(32);
  if (!bytes) {
    std::fputs("velmor: no random bytes for the page key\n", stderr);
    std::abort();
  }
  return encoding::hex_lower(*bytes);
}

// Work handed to the GTK thread, run in the order it was posted. Holders on other threads keep it
// alive; after close() nothing more runs.
class GuiQueue {
 public:
  bool post(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(f));
    if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GuiQueue::drain, this, nullptr);
    return true;
  }

  // GTK thread only.
  void close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }

 private:
  static gboolean drain(gpointer self) {
    auto* q = static_cast<GuiQueue*>(self);
    std::deque<std::function<void()>> items;
    {
      std::lock_guard lock(q->mutex_);
      items.swap(q->items_);
      q->source_ = 0;
    }
    for (auto& f : items) f();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  guint source_ = 0;
  bool closed_ = false;
};

// The one answer of a page call, delivered on the GTK thread whichever thread gives it.
class PageResponder final : public app::Responder {
 public:
  PageResponder(std::shared_ptr<GuiQueue> queue, WebKitScriptMessageReply* reply, JSCContext* js)
      : queue_(std::move(queue)), reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))) {}

  // Names the answer in the start trace.
  void trace_as(std::string command) { traced_ = std::move(command); }
  ~PageResponder() override { finish(reply_error("the command ended without an answer")); }

  void resolve(std::string json) override { finish(reply_ok(json)); }
  void reject(std::string text) override { finish(reply_error(text)); }

 private:
  void finish(std::string text) {
    if (done_.exchange(true)) return;
    queue_->post([reply = reply_, js = js_, text = std::move(text), traced = std::move(traced_)] {
      if (!traced.empty()) start_mark("answered " + traced);
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  std::shared_ptr<GuiQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::string traced_;
  std::atomic<bool> done_{false};
};

}  // namespace

struct GtkShell::Impl {
  explicit Impl(ShellSetup s) : setup(std::move(s)) {}

  ShellSetup setup;
  CommandHandler handler;
  std::thread::id gui_thread = std::this_thread::get_id();
  std::shared_ptr<GuiQueue> queue = std::make_shared<GuiQueue>();
  std::string key = run_key();
  std::string page_prefix, asset_prefix;

  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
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

  // --- the page scheme ---------------------------------------------------------------------

  static void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  static void respond(WebKitURISchemeRequest* request, GInputStream* body, gint64 size,
                      std::string_view media_type, const std::string* policy) {
    const std::string type(media_type);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!starts_with(webkit_uri_scheme_request_get_uri(request), impl->page_prefix)) {
      finish_error(request, G_IO_ERROR_NOT_FOUND, "not the page origin");
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageAsset& asset = resolve_asset(impl->setup.assets, path ? path : "");
    auto bytes = decompress(asset);
    if (!bytes) {
      finish_error(request, G_IO_ERROR_FAILED, error_to_string(bytes.error()).c_str());
      return;
    }
    const gint64 size = static_cast<gint64>(bytes->size());
    auto* owned = new std::string(std::move(*bytes));
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); },
                                              owned);
    GInputStream* body = g_memory_input_stream_new_from_bytes(data);
    const std::string policy =
        content_security_policy(impl->setup.context, impl->setup.assets, asset.key);
    respond(request, body, size, content_type_for(asset.key), &policy);
    g_object_unref(body);
    g_bytes_unref(data);
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!starts_with(webkit_uri_scheme_request_get_uri(request), impl->asset_prefix) || !path) {
      finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "outside the asset scope");
      return;
    }
    auto file = open_local_file(path, impl->setup.context.asset_scope, impl->setup.roots);
    if (!file) {
      finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "outside the asset scope");
      return;
    }
    GInputStream* body = g_unix_input_stream_new(file->release(), TRUE);
    respond(request, body, static_cast<gint64>(file->size()), content_type_for(file->path().string()),
            nullptr);
    g_object_unref(body);
  }

  // --- the bridge ------------------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    auto responder = std::make_shared<PageResponder>(impl->queue, reply, jsc_value_get_context(value));
    if (!impl->page_is_ours() || !jsc_value_is_string(value)) {
      responder->reject("refused: the message does not come from the launcher's page");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    const std::string text(raw ? raw : "");
    g_free(raw);
    auto message = parse_bridge_message(text, impl->key);
    if (!message) {
      responder->reject("refused: " + error_to_string(message.error()));
      return TRUE;
    }
    try {
      impl->handle(std::move(*message), responder);
    } catch (const std::exception& e) {
      responder->reject(std::string("internal error: ") + e.what());
    }
    return TRUE;
  }

  void handle(BridgeMessage message, const std::shared_ptr<PageResponder>& responder) {
    if (message.operation == "invoke") {
      if (start_trace_on()) {
        start_mark("asked " + message.command);
        responder->trace_as(message.command);
      }
      app::Request request;
      request.command = message.command;
      request.args = std::move(message.args);
      request.window = std::string(setup.context.window.label);
      request.responder = responder;
      if (!handler || !handler(request)) responder->reject(app::command_not_found_text(message.command));
      return;
    }
    if (!granted(message.operation)) {
      responder->reject("shell operation `" + message.operation + "` is not allowed");
      return;
    }
    if (message.operation == "event:listen") {
      listeners[message.event].insert(++last_listener);
      responder->resolve(std::to_string(last_listener));
    } else if (message.operation == "event:unlisten") {
      if (auto it = listeners.find(message.event); it != listeners.end()) {
        it->second.erase(message.id);
        if (it->second.empty()) listeners.erase(it);
      }
      responder->resolve("null");
    } else if (message.operation == "window:start-dragging") {
      start_drag();
      responder->resolve("null");
    } else {
      responder->reject("shell operation `" + message.operation + "` is not allowed");
    }
  }

  void deliver(const std::string& name, const std::string& payload) {
    auto it = listeners.find(name);
    if (view == nullptr || it == listeners.end() || !page_is_ours()) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "n", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(payload.c_str()));
    const std::string body = "window." + std::string(kEventDispatchFunction) + "(n, p);";
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }

  // A move of the window with the pointer, while the left button that started it is still down.
  void start_drag() {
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

  // --- window and view --------------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document starts without subscriptions.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(self)->listeners.clear();
    if (event == WEBKIT_LOAD_COMMITTED) start_mark("page committed");
    if (event == WEBKIT_LOAD_FINISHED) start_mark("page loaded");
  }

  static void on_zoom(GObject* view, GParamSpec*, gpointer) {
    if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0) {
      webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
    }
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // The window's functions as an explicit list: window managers read the "all but these" form
  // differently, an explicit list the same way.
  static void on_realize(GtkWidget* widget, gpointer self) {
    const WindowSettings& w = static_cast<Impl*>(self)->setup.context.window;
    unsigned functions = GDK_FUNC_MOVE;
    if (w.resizable) functions |= GDK_FUNC_RESIZE;
    if (w.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (w.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (w.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
  }

  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // Window managers that ignore the hints still get the window back.
    if (!impl->setup.context.window.maximizable &&
        (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
      gtk_window_unmaximize(GTK_WINDOW(widget));
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    return static_cast<Impl*>(self)->setup.context.window.closable ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->window = nullptr;
    impl->view = nullptr;
    impl->exists = impl->visible = impl->minimized = false;
    if (impl->loop != nullptr) g_main_loop_quit(impl->loop);
  }

  void present() {
    if (window == nullptr) return;
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
      time = gdk_x11_get_server_time(gdk_window);
    }
    gtk_window_present_with_time(GTK_WINDOW(window), time);
  }

  void make_context();
  Result<> make_view();
  void make_window();
  Result<> open_window();
};

// The web context with the page's scheme and the asset scheme, both secure and open to CORS.
void GtkShell::Impl::make_context() {
  const AppContext& ctx = setup.context;
  const std::string page_scheme = scheme_of(ctx.page_origin);
  const std::string asset_scheme = scheme_of(ctx.asset_origin);
  context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, page_scheme.c_str(), &Impl::on_page_request, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), &Impl::on_asset_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const std::string& scheme : {page_scheme, asset_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  if (start_trace_on()) {
    g_signal_connect(context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { start_mark("web process"); }),
                     nullptr);
  }
}

// The view: the bridge's message handler and script, the settings, and the refusals of
// navigation, new windows, zoom, permissions and the context menu.
Result<> GtkShell::Impl::make_view() {
  content = webkit_user_content_manager_new();
  const std::string handler_name(kMessageHandlerName);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, handler_name.c_str(), nullptr)) {
    return fail("cannot register the page's message handler");
  }
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(&Impl::on_message), this);
  const std::string script = bridge_script(key);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, setup.console_to_stdout);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, "settings", settings,
                                      nullptr));
  g_object_unref(settings);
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

// The window "main" around the view, with the context's title, sizes, frame and icon; realized,
// not shown.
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
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<guchar*>(ctx.icon_rgba.data()),
                                                 GDK_COLORSPACE_RGB, TRUE, 8, icon, icon, icon * 4,
                                                 nullptr, nullptr);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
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
                             if (gtk_widget_get_mapped(v)) {
                               start_mark("view drawn");
                               g_signal_handlers_disconnect_by_data(v, &kTraceDraw);
                             }
                             return FALSE;
                           }), &kTraceDraw);
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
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
  if (w.visible) {
    gtk_widget_show(window);
    if (w.focus) present();
  }
  return {};
}

GtkShell::GtkShell(ShellSetup setup) : impl_(std::make_unique<Impl>(std::move(setup))) {
  start_mark("gtk ready");
}

GtkShell::~GtkShell() {
  impl_->queue->close();
  if (impl_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
  if (impl_->content != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
    g_object_unref(impl_->content);
  }
  if (impl_->context != nullptr) g_object_unref(impl_->context);
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

void GtkShell::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

Result<> GtkShell::open_window() { return impl_->open_window(); }

int GtkShell::run(std::function<void()> on_started) {
  if (impl_->loop == nullptr) impl_->loop = g_main_loop_new(nullptr, FALSE);
  if (impl_->window == nullptr) return impl_->exit_code;
  if (on_started) impl_->queue->post(std::move(on_started));
  impl_->running = true;
  g_main_loop_run(impl_->loop);
  impl_->running = false;
  return impl_->exit_code;
}

void GtkShell::bring_forward() {
  impl_->gui([impl = impl_.get()] {
    if (impl->window == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(impl->window));
    gtk_widget_show(impl->window);
    impl->present();
  });
}

app::WindowState GtkShell::main_window() {
  return {impl_->exists.load(), impl_->visible.load(), impl_->minimized.load()};
}

void GtkShell::show() {
  impl_->gui([impl = impl_.get()] {
    if (impl->window) gtk_widget_show(impl->window);
  });
}

void GtkShell::hide() {
  impl_->gui([impl = impl_.get()] {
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
  impl_->gui([impl = impl_.get()] { impl->present(); });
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

void GtkShell::exit(int code) {
  if (!impl_->running) {
    std::fflush(nullptr);
    ::_exit(code);
  }
  impl_->queue->post([impl = impl_.get(), code] {
    impl->exit_code = code;
    if (impl->loop) g_main_loop_quit(impl->loop);
  });
}

GtkWidget* GtkShell::window_widget() const { return impl_->window; }
WebKitWebContext* GtkShell::web_context() const { return impl_->context; }

std::size_t GtkShell::listener_count() const {
  std::size_t n = 0;
  for (const auto& [name, ids] : impl_->listeners) n += ids.size();
  return n;
}

}  // namespace velmor::shell
