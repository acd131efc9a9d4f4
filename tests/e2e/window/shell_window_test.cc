// The real window on a private X display, showing the test page (tests/e2e/window/page), with a
// command handler of the test's own. The page reports what it could and could not do.
// gtest first: the X11 headers define macros (None, Bool) that its templates use as names.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/request.h"
#include "app/startup.h"
#include "e2e/window/window_support.h"
#include "e2e/window/x_session.h"
#include "shell/gtk/gtk_shell.h"
#include "support/files.h"
#include "support/fixtures.h"

namespace velmor::shell {
namespace {

namespace fs = std::filesystem;
using test::window::pump;
using test::x::wait_until;

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::window::ensure_display(&why)) << why;
    const fs::path icon = fs::path(VELMOR_SOURCE_DIR) / "icons/32x32.png";
    data = tmp.path() / "data root";
    exe = tmp.path() / "exe";
    outside = tmp.path() / "outside";
    for (const auto& d : {data / "sub", exe, outside / "launcher/skin"}) fs::create_directories(d);
    for (const auto& f : {data / "in.png", data / "sub/in.png", exe / "exe.png", outside / "out.png",
                          outside / "launcher/skin/skin.png"}) {
      fs::copy_file(icon, f);
    }
    fs::create_symlink(outside / "out.png", data / "link.png");

    shell = std::make_unique<GtkShell>(ShellSetup{.context = app_context(),
                                                  .assets = page_assets(),
                                                  .roots = {.data_dir = data, .exe_dir = exe},
                                                  .console_to_stdout = true});
    shell->set_command_handler([this](app::Request& r) { return handle(r); });
    ASSERT_TRUE(shell->open_window());
    xid = gdk_x11_window_get_xid(gtk_widget_get_window(shell->window_widget()));
  }

  void TearDown() override {
    for (auto& t : workers) t.join();
    shell.reset();
    pump(50);
  }

  bool handle(app::Request& r) {
    const std::string& c = r.command;
    if (c == "loaded") {
      ++loaded;
      if (on_loaded) on_loaded();
      r.responder->resolve(setup.dump());
    } else if (c == "report") {
      report = r.args;
      r.responder->resolve("null");
    } else if (c == "echo") {
      r.responder->resolve(r.args.dump());
    } else if (c == "fail") {
      r.responder->reject(r.args["text"].get<std::string>());
    } else if (c == "later") {
      workers.emplace_back([responder = r.responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        responder->resolve(R"({"from":"worker"})");
      });
    } else if (c == "emit_soon") {
      r.responder->resolve("null");
      workers.emplace_back([this, event = r.args["event"].get<std::string>(), payload = r.args["payload"].dump()] {
        shell->emit(event, payload);
      });
    } else if (c == "ui_ready") {
      shell->show();
      shell->focus();
      r.responder->resolve("null");
    } else if (c == "window_close") {
      shell->close();
      r.responder->resolve("null");
    } else {
      return false;
    }
    return true;
  }

  void go(const nlohmann::json& step) { shell->emit("test:go", step.dump()); }

  bool wait(const std::function<bool()>& done, double seconds = 180) {
    return wait_until(done, seconds, [] { pump(); });
  }

  bool viewable() {
    auto info = test::x::window_info(xid);
    return info && info->viewable;
  }

  // The number that `expression` gives in the page, once the view answers; nothing when it is no
  // number or the view does not answer.
  std::optional<double> page_number(const char* expression) {
    struct Answer {
      bool done = false;
      std::optional<double> value;
    };
    auto answer = std::make_shared<Answer>();
    webkit_web_view_evaluate_javascript(
        shell->web_view(), expression, -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer held) {
          std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(held));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (value != nullptr && jsc_value_is_number(value)) (*answer)->value = jsc_value_to_double(value);
          if (value != nullptr) g_object_unref(value);
          (*answer)->done = true;
        },
        new std::shared_ptr<Answer>(answer));
    wait([&] { return answer->done; }, 60);
    return answer->value;
  }

  void show_window() {
    ASSERT_TRUE(wait([&] { return loaded > 0; })) << "the test page did not load";
    go({{"step", "show"}});
    ASSERT_TRUE(wait([&] { return viewable(); })) << "ui_ready did not map the window";
    pump(300);
  }

  test::TempDir tmp;
  fs::path data, exe, outside;
  std::unique_ptr<GtkShell> shell;
  unsigned long xid = 0;
  int loaded = 0;
  std::function<void()> on_loaded;
  nlohmann::json setup = nlohmann::json::object();
  nlohmann::json report;
  std::vector<std::thread> workers;
};

TEST_F(ShellWindowTest, StaysUnmappedUntilUiReadyThenShowsCentredFramelessAtItsSize) {
  ASSERT_TRUE(wait([&] { return loaded > 0; })) << "the test page did not load";
  pump(500);
  EXPECT_FALSE(viewable());
  EXPECT_FALSE(shell->main_window().visible);
  EXPECT_TRUE(shell->main_window().exists);

  go({{"step", "show"}});
  ASSERT_TRUE(wait([&] { return viewable(); }));
  pump(300);
  EXPECT_TRUE(shell->main_window().visible);
  auto info = test::x::window_info(xid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 1220);
  EXPECT_EQ(info->height, 700);
  EXPECT_EQ(info->x, (1600 - 1220) / 2);
  EXPECT_EQ(info->y, (1000 - 700) / 2);
  EXPECT_NE(test::x::property(xid, "WM_NORMAL_HINTS").find("minimum size: 1220 by 700"), std::string::npos);
  // No frame from the window manager.
  EXPECT_EQ(test::x::property(xid, "_NET_FRAME_EXTENTS"), "0, 0, 0, 0\n");
  EXPECT_EQ(test::x::property(xid, "_NET_WM_NAME"), "\"Velmor Launcher\"\n");
  EXPECT_NE(test::x::property(xid, "_NET_WM_ICON").find("Icon (32 x 32)"), std::string::npos);

  // Shrinking stops at the minimum; growing works.
  test::x::run({"xdotool", "windowsize", std::to_string(xid), "800", "500"});
  pump(500);
  info = test::x::window_info(xid);
  EXPECT_EQ(info->width, 1220);
  EXPECT_EQ(info->height, 700);
  test::x::run({"xdotool", "windowsize", std::to_string(xid), "1300", "760"});
  EXPECT_TRUE(wait([&] { auto i = test::x::window_info(xid); return i && i->width == 1300 && i->height == 760; }));

  EXPECT_TRUE(test::x::screenshot(test::window::artifacts_dir() / "window-test-page.png"));

  // A maximise request that reaches the window manager is undone.
  gtk_window_maximize(GTK_WINDOW(shell->window_widget()));
  pump(1500);
  EXPECT_EQ(test::x::property(xid, "_NET_WM_STATE").find("MAXIMIZED"), std::string::npos);
  info = test::x::window_info(xid);
  EXPECT_EQ(info->width, 1300);
  EXPECT_EQ(info->height, 760);
}

// The first picture of the shown window is the page, whichever way the engine draws: as the shell
// chooses for this display, and composited by the engine's GPU renderer (here on llvmpipe), which
// draws no frame while the view is hidden. The player's own variable selects the latter.
// The colour at (x, y) on the screen as 0xRRGGBB.
guint32 screen_pixel(int x, int y) {
  GdkPixbuf* one = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (one == nullptr) return 0xffffffffu;
  const guchar* px = gdk_pixbuf_get_pixels(one);
  const guint32 rgb = (guint32{px[0]} << 16) | (guint32{px[1]} << 8) | px[2];
  g_object_unref(one);
  return rgb;
}

class FirstPictureTest : public ShellWindowTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (*GetParam() != '\0') ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", GetParam(), 1);
    ShellWindowTest::SetUp();
  }
  void TearDown() override {
    ShellWindowTest::TearDown();
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  }
};

TEST_P(FirstPictureTest, IsThePageDrawn) {
  ASSERT_TRUE(wait([&] { return loaded > 0; })) << "the test page did not load";
  GtkWidget* window = shell->window_widget();
  // The colours in the window right after the first frame that painted it: the test page's drag
  // strip and its background, or whatever stood there instead.
  struct Seen {
    bool drawn = false, read = false;
    guint32 strip = 0, body = 0;
  } seen;
  g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer p) -> gboolean {
                           if (gtk_widget_get_mapped(w)) static_cast<Seen*>(p)->drawn = true;
                           return FALSE;
                         }), &seen);
  GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(window));
  const gulong after_paint = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer p) {
        auto* seen = static_cast<Seen*>(p);
        if (!seen->drawn || seen->read) return;
        seen->read = true;
        // The window is centred on the 1600x1000 screen at 1220x700.
        constexpr int kLeft = (1600 - 1220) / 2;
        constexpr int kTop = (1000 - 700) / 2;
        seen->strip = screen_pixel(kLeft + 150, kTop + 40);
        seen->body = screen_pixel(kLeft + 800, kTop + 500);
      }), &seen);

  go({{"step", "show"}});
  ASSERT_TRUE(wait([&] { return seen.read; })) << "the shown window was never painted";
  g_signal_handler_disconnect(clock, after_paint);
  g_signal_handlers_disconnect_by_data(window, &seen);
  EXPECT_EQ(seen.strip, 0x3ddc84u) << std::hex << seen.strip;
  EXPECT_EQ(seen.body, 0x123456u) << std::hex << seen.body;
  // And then the view goes on with frames of its own.
  pump(300);
  EXPECT_TRUE(shell->main_window().visible);
}

INSTANTIATE_TEST_SUITE_P(Drawing, FirstPictureTest, ::testing::Values("", "0"),
                         [](const auto& info) {
                           return std::string(*info.param ? "EngineGpuRenderer" : "AsTheShellChooses");
                         });

TEST_F(ShellWindowTest, PagePolicyAssetScopeCommandsAndEvents) {
  // A remote HTTPS server with the test build's certificate, which this web view is told to trust.
  const fs::path config = fs::path(VELMOR_BINARY_DIR) / "fixture-config";
  const fs::path www = tmp.path() / "www", log = tmp.path() / "requests.log";
  fs::create_directories(www);
  fs::copy_file(fs::path(VELMOR_SOURCE_DIR) / "icons/32x32.png", www / "pixel.png");
  std::ofstream(www / "frame.html") << "<p>frame</p>";
  std::ofstream(www / "remote.js") << "window.remoteRan = true;";
  const fs::path port_file = tmp.path() / "port";
  test::x::Child server({"/usr/bin/python3", VELMOR_SOURCE_DIR "/tests/e2e/window/https_server.py",
                         www.string(), (config / "server.pem").string(), (config / "server.key").string(),
                         log.string()},
                        {}, port_file);
  std::string port;
  ASSERT_TRUE(wait_until([&] {
    const std::string text = test::read_file(port_file);
    port = text.substr(0, text.find('\n'));
    return text.find('\n') != std::string::npos && !port.empty();
  }, 60)) << "the HTTPS fixture did not start";
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file((config / "server.pem").c_str(), &error);
  ASSERT_NE(cert, nullptr);
  webkit_web_context_allow_tls_certificate_for_host(shell->web_context(), cert, "127.0.0.1");
  g_object_unref(cert);

  auto asset = [](const fs::path& p) { return "asset://localhost" + p.string(); };
  const std::string encoded_data = "asset://localhost" + tmp.path().string() + "/data%20root";
  setup = {{"https", "https://127.0.0.1:" + port},
           {"assets",
            {{"inside", encoded_data + "/in.png"},
             {"insideSub", encoded_data + "/sub/in.png"},
             {"insideDotDot", encoded_data + "/sub/../in.png"},
             {"exeDir", asset(exe / "exe.png")},
             {"skin", asset(outside / "launcher/skin/skin.png")},
             {"outside", asset(outside / "out.png")},
             {"dotDotOut", encoded_data + "/../outside/out.png"},
             {"encodedDotDotOut", encoded_data + "/..%2Foutside%2Fout.png"},
             {"linkOut", encoded_data + "/link.png"},
             {"missing", encoded_data + "/none.png"},
             {"folder", encoded_data + "/sub"}}}};

  ASSERT_TRUE(wait([&] { return loaded > 0; }));
  go({{"step", "checks"}});
  ASSERT_TRUE(wait([&] { return !report.is_null(); })) << "the page did not report";
  SCOPED_TRACE(report.dump(2));

  EXPECT_EQ(report["module"], true);
  EXPECT_EQ(report["builtInline"], true) << "an inline script of the built page carries its digest";
  EXPECT_EQ(report["injectedRan"], false);
  EXPECT_EQ(report["handlerRan"], false);
  EXPECT_EQ(report["httpsImage"], true);
  const std::string requests = test::read_file(log);
  EXPECT_NE(requests.find("/pixel.png"), std::string::npos);
  EXPECT_EQ(requests.find("/frame.html"), std::string::npos) << "a frame must not even be requested";
  EXPECT_EQ(requests.find("/remote.js"), std::string::npos) << "a remote script must not be requested";
  const std::string violations = report["violations"].dump();
  EXPECT_NE(violations.find("frame-src"), std::string::npos);
  EXPECT_NE(violations.find("script-src"), std::string::npos);

  const nlohmann::json expected_assets = {
      {"inside", true},   {"insideSub", true},         {"insideDotDot", true},
      {"exeDir", true},   {"skin", true},              {"outside", false},
      {"dotDotOut", false}, {"encodedDotDotOut", false}, {"linkOut", false},
      {"missing", false}, {"folder", false}};
  EXPECT_EQ(report["assets"], expected_assets);

  EXPECT_EQ(report["echo"]["ok"], nlohmann::json::parse(R"({"a":[1,"x",{"b":null}],"u":"ü€"})"));
  EXPECT_EQ(report["fail"]["err"], "err.noSpace|1.2 GB|300.0 MB");
  EXPECT_EQ(report["unknown"]["err"], "command plugin:window|set_title not found");
  EXPECT_EQ(report["later"]["ok"], nlohmann::json::parse(R"({"from":"worker"})"));
  EXPECT_EQ(report["noArgs"]["ok"], nlohmann::json::object());
  const std::string raw = report["raw"].get<std::string>();
  EXPECT_EQ(raw.substr(0, 1), "e") << raw;
  EXPECT_NE(raw.find("refused"), std::string::npos) << raw;
  EXPECT_EQ(report["events"], nlohmann::json::parse(R"([{"n":1,"text":"\"</script>"}])"));
  EXPECT_EQ(shell->listener_count(), 1u) << "only the page's own test:go subscription is left";
  EXPECT_EQ(report["zoom"], 1);
}

TEST_F(ShellWindowTest, RefusesNavigationAwayNewWindowsAndZoom) {
  ASSERT_TRUE(wait([&] { return loaded > 0; }));
  WebKitWebView* view = shell->web_view();
  const std::string page = webkit_web_view_get_uri(view);
  auto toplevels = [] {
    GList* list = gtk_window_list_toplevels();
    const guint n = g_list_length(list);
    g_list_free(list);
    return n;
  };
  const guint windows = toplevels();
  go({{"step", "navigate"}, {"url", "https://elsewhere.invalid/"}});
  go({{"step", "open"}, {"url", "velmor://localhost/index.html"}});
  pump(1500);
  EXPECT_EQ(webkit_web_view_get_uri(view), page);
  EXPECT_EQ(loaded, 1) << "the page did not reload";
  EXPECT_EQ(toplevels(), windows);
  // The zoom stays at 1.
  webkit_web_view_set_zoom_level(view, 2.0);
  EXPECT_EQ(webkit_web_view_get_zoom_level(view), 1.0);
  // Navigating within the page's own origin is still allowed.
  go({{"step", "navigate"}, {"url", "velmor://localhost/index.html"}});
  EXPECT_TRUE(wait([&] { return loaded == 2; }));
}

// The view follows the desktop's text scaling as the desktop's own windows do, while it runs: at
// twice the font resolution the page is laid out at half the window's width, and back. The
// player's own zoom stays refused.
TEST_F(ShellWindowTest, FollowsTheDesktopsTextScaling) {
  show_window();
  GtkSettings* settings = gtk_settings_get_default();
  gint dpi = 0;
  g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  const double width = gtk_widget_get_allocated_width(shell->window_widget());
  ASSERT_TRUE(wait([&] { return page_number("innerWidth") == width; }));
  g_object_set(settings, "gtk-xft-dpi", 2 * 96 * 1024, nullptr);
  EXPECT_TRUE(wait([&] { return page_number("innerWidth") == width / 2; }))
      << "the page's width stays " << page_number("innerWidth").value_or(-1);
  webkit_web_view_set_zoom_level(shell->web_view(), 2.0);
  EXPECT_EQ(webkit_web_view_get_zoom_level(shell->web_view()), 1.0);
  g_object_set(settings, "gtk-xft-dpi", dpi, nullptr);
  EXPECT_TRUE(wait([&] { return page_number("innerWidth") == width; }));
}

TEST_F(ShellWindowTest, DragRegionMovesTheWindowAndDoublePressesDoNothing) {
  show_window();
  auto before = test::x::window_info(xid);
  ASSERT_TRUE(before);
  // Presses at (x, y) of the window, moves the pointer by (dx, dy) with the button held, and lets go.
  auto press_and_move = [&](const test::x::WindowInfo& from, int x, int y, int dx, int dy) {
    test::x::run({"xdotool", "mousemove", "--sync", std::to_string(from.x + x), std::to_string(from.y + y)});
    pump(200);
    test::x::run({"xdotool", "mousedown", "1"});
    pump(500);
    for (int i = 1; i <= 5; ++i) {
      test::x::run({"xdotool", "mousemove", std::to_string(from.x + x + dx * i / 5),
                    std::to_string(from.y + y + dy * i / 5)});
      pump(50);
    }
    test::x::run({"xdotool", "mouseup", "1"});
    pump(500);
  };

  // A press on the child of the drag region does not move the window.
  press_and_move(*before, 350, 40, 120, 90);
  auto after_child = test::x::window_info(xid);
  EXPECT_EQ(after_child->x, before->x);
  EXPECT_EQ(after_child->y, before->y);

  // A press on the region itself does, as far as the pointer went. The move starts when the page's
  // message reaches the shell: on a busy machine that can come after the pointer moved, or after
  // the button went up, and the window then moves less or not at all; such a press is made again
  // from where the window is.
  std::optional<test::x::WindowInfo> from, moved;
  const auto followed_pointer = [&] {
    moved = test::x::window_info(xid);
    return moved && std::abs(moved->x - (from->x + 120)) <= 2 && std::abs(moved->y - (from->y + 90)) <= 2;
  };
  const bool followed = wait_until([&] {
    from = test::x::window_info(xid);
    if (!from) return false;
    press_and_move(*from, 100, 40, 120, 90);
    return wait(followed_pointer, 15);
  }, 180, [] { pump(); });
  ASSERT_TRUE(followed) << "a press on the drag region did not move the window with the pointer";

  // A double press leaves size and place alone.
  test::x::run({"xdotool", "mousemove", std::to_string(moved->x + 100), std::to_string(moved->y + 40)});
  pump(200);
  test::x::run({"xdotool", "click", "--repeat", "2", "--delay", "80", "1"});
  pump(800);
  auto after_double = test::x::window_info(xid);
  EXPECT_EQ(after_double->x, moved->x);
  EXPECT_EQ(after_double->y, moved->y);
  EXPECT_EQ(after_double->width, 1220);
  EXPECT_EQ(after_double->height, 700);
  EXPECT_EQ(test::x::property(xid, "_NET_WM_STATE").find("MAXIMIZED"), std::string::npos);
}

// A second start reports on the single-instance server's thread, which brings the window forward
// as the launcher does.
TEST_F(ShellWindowTest, WindowOperationsFromOtherThreads) {
  show_window();
  auto second_start = [this] { app::on_second_instance(*shell); };
  workers.emplace_back([this] { shell->minimize(); });
  EXPECT_TRUE(wait([&] { return shell->main_window().minimized; }));
  EXPECT_NE(test::x::property(xid, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos);
  workers.emplace_back(second_start);
  EXPECT_TRUE(wait([&] { return !shell->main_window().minimized && viewable(); }));
  workers.emplace_back([this] { shell->hide(); });
  EXPECT_TRUE(wait([&] { return !viewable() && !shell->main_window().visible; }));
  workers.emplace_back(second_start);
  EXPECT_TRUE(wait([&] { return viewable(); }));
}

TEST_F(ShellWindowTest, ClosingTheWindowEndsTheLoopWithZero) {
  on_loaded = [this] { go({{"step", "close"}}); };
  g_timeout_add_seconds(180, [](gpointer s) { static_cast<GtkShell*>(s)->exit(99); return G_SOURCE_REMOVE; },
                        shell.get());
  EXPECT_EQ(shell->run(), 0);
  EXPECT_FALSE(shell->main_window().exists);
}

TEST_F(ShellWindowTest, ExitEndsTheLoopWithItsCode) {
  on_loaded = [this] { workers.emplace_back([this] { shell->exit(7); }); };
  EXPECT_EQ(shell->run(), 7);
}

// Asked before the loop runs, from the GTK thread or another, exit() ends the loop as soon as it
// runs, with its code, and the process goes on: the shell is destroyed as usual.
TEST_F(ShellWindowTest, ExitBeforeTheLoopRunsEndsItWithItsCode) {
  for (const bool from_gui : {true, false}) {
    SCOPED_TRACE(from_gui ? "from the GTK thread" : "from another thread");
    if (!shell) {
      shell = std::make_unique<GtkShell>(ShellSetup{.context = app_context(), .assets = page_assets(),
                                                    .roots = {.data_dir = data, .exe_dir = exe}});
      ASSERT_TRUE(shell->open_window());
    }
    if (from_gui) {
      shell->exit(5);
    } else {
      std::thread([this] { shell->exit(5); }).join();
    }
    EXPECT_EQ(shell->run(), 5);
    shell.reset();
  }
}

TEST_F(ShellWindowTest, FolderPickerAnswersTheChosenFolderOrNothing) {
  show_window();
  const fs::path chosen = tmp.path() / "picked";
  fs::create_directories(chosen);
  // Asks from a task thread, as pick_game_dir does, and answers the dialog the way `act` says.
  auto pick = [&](const std::function<void(GtkWidget*)>& act) {
    std::optional<std::string> answer;
    std::atomic<bool> done{false};
    std::thread t([&] {
      answer = shell->pick_folder();
      done = true;
    });
    GtkWidget* dialog = nullptr;
    EXPECT_TRUE(wait([&] {
      GList* list = gtk_window_list_toplevels();
      for (GList* l = list; l; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
          dialog = GTK_WIDGET(l->data);
        }
      }
      g_list_free(list);
      return dialog != nullptr;
    })) << "no folder dialog on the screen";
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(shell->window_widget()));
    pump(300);
    if (dialog) act(dialog);
    EXPECT_TRUE(wait([&] { return done.load(); }));
    if (!done && dialog) gtk_widget_destroy(dialog);
    t.join();
    return answer;
  };
  EXPECT_EQ(pick([](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); }), std::nullopt);
  EXPECT_EQ(pick([](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }), std::nullopt);
  EXPECT_EQ(pick([&](GtkWidget* d) {
              gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), chosen.c_str());
              pump(500);
              gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
            }),
            chosen.string());
  EXPECT_EQ(shell->pick_folder(), std::nullopt) << "on the GTK thread it must not wait for itself";
}

}  // namespace
}  // namespace velmor::shell
