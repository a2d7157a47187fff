// The desktop window on a virtual X display with a session bus of its own: the program's own
// set-up, handlers and command table over a temporary HOME, the small test front end, and script
// evaluated in the page. The tests share one window and run in order; the last one quits it.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/commands/commands.hpp"
#include "shell/context.hpp"
#include "shell/dispatch.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/startup.hpp"
#include "shell/gtk/integration/page_driver.hpp"
#include "testkit/tempdir.hpp"

// Last: Xlib's macros (Status, None, True, ...) would clash with the names above.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

namespace noxel_app::assets {
const Table& window_fixture_table();
}

namespace {

using noxel_app::GtkWindowShell;

constexpr const char* kSecondLaunch = "--second-launch";
constexpr const char* kDragSource = "--drag-source";
// Where the drag source's window sits: right of the main window (at the display's origin).
constexpr int kSourceX = 1150;
constexpr int kSourceY = 10;
namespace json = noxel_core::json;

struct WindowUnderTest {
  std::unique_ptr<testkit::TempDir> home;
  noxel_app::AppContext context;
  std::shared_ptr<GtkWindowShell> shell;
  std::shared_ptr<noxel_app::Dispatcher> dispatcher;
  // Calls that reached the program's invoke handler.
  std::atomic<int> calls{0};
};

WindowUnderTest& under_test() {
  static WindowUnderTest held;
  return held;
}

GtkWindow* main_window() { return GTK_WINDOW(under_test().shell->window()); }
WebKitWebView* main_view() { return WEBKIT_WEB_VIEW(under_test().shell->web_view()); }

using noxel_window_driver::kPatienceSeconds;
using noxel_window_driver::pump_until;

void pump_for(double seconds) {
  pump_until([] { return false; }, seconds);
}

std::string in_page(const std::string& body) {
  auto text = noxel_window_driver::run_in_page(main_view(), body);
  EXPECT_TRUE(text.has_value()) << body;
  return text.value_or("");
}

std::string in_view(WebKitWebView* view, const std::string& body) {
  auto text = noxel_window_driver::run_in_page(view, body);
  EXPECT_TRUE(text.has_value()) << body;
  return text.value_or("");
}

std::string page_uri() {
  const char* uri = webkit_web_view_get_uri(main_view());
  return uri != nullptr ? uri : "";
}

bool page_ready() {
  if (webkit_web_view_is_loading(main_view())) return false;
  return in_page("return typeof window.__FERNHIVE_BRIDGE__;") == "object";
}

// The sum of the raw-bytes test's bytes, as the page makes them.
std::uint64_t expected_byte_sum() {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < 3 * 1024 * 1024 + 7; ++i) sum = (sum + (i * 31 + 7) % 256) % 4294967296ull;
  return sum;
}

TEST(Window, MapsAsFernhiveAtItsSizeOnTheBackgroundColour) {
  ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(GTK_WIDGET(main_window())) != FALSE; }));
  EXPECT_STREQ(gtk_window_get_title(main_window()), "Fernhive");
  gint width = 0;
  gint height = 0;
  gtk_window_get_size(main_window(), &width, &height);
  EXPECT_EQ(width, 1120);
  EXPECT_EQ(height, 780);
  EXPECT_TRUE(gtk_window_get_decorated(main_window()));
  GdkRGBA background{};
  webkit_web_view_get_background_color(main_view(), &background);
  EXPECT_EQ(static_cast<int>(background.red * 255 + 0.5), 0xF7);
  EXPECT_EQ(static_cast<int>(background.green * 255 + 0.5), 0xF3);
  EXPECT_EQ(static_cast<int>(background.blue * 255 + 0.5), 0xEC);
  EXPECT_EQ(under_test().shell->is_visible("main"), true);
  ASSERT_TRUE(pump_until(page_ready));
  EXPECT_EQ(page_uri(), "app://localhost/");
  // The served page is the test front end, with the served marker.
  EXPECT_EQ(in_page("return document.title + '|' + "
                    "document.querySelector('meta[name=fernhive-served]').getAttribute('content');"),
            "Fixture|app");
}

// What the page paints reaches the screen (some renderers leave a view blank on a virtual display).
TEST(Window, PagePaintsOnTheScreen) {
  ASSERT_TRUE(pump_until(page_ready));
  in_page("const cover = document.createElement('div');"
          "cover.id = 'paint-check';"
          "cover.style.cssText = 'position:fixed;inset:0;background:rgb(10,20,30);z-index:99999';"
          "document.body.appendChild(cover);"
          "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
          "return '';");
  auto centre_is_painted = [] {
    GtkWidget* view = GTK_WIDGET(main_view());
    gint x = 0;
    gint y = 0;
    if (!gtk_widget_translate_coordinates(view, GTK_WIDGET(main_window()), gtk_widget_get_allocated_width(view) / 2,
                                          gtk_widget_get_allocated_height(view) / 2, &x, &y)) {
      return false;
    }
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(main_window())), x, y, 1, 1);
    if (pixels == nullptr) return false;
    const guchar* p = gdk_pixbuf_get_pixels(pixels);
    const bool painted = p[0] == 10 && p[1] == 20 && p[2] == 30;
    g_object_unref(pixels);
    return painted;
  };
  EXPECT_TRUE(pump_until(centre_is_painted));
  in_page("document.getElementById('paint-check').remove(); return '';");
}

TEST(Window, PageCallsCommandsAndRunsThroughTheBridge) {
  ASSERT_TRUE(pump_until(page_ready));
  EXPECT_EQ(in_page("const info = await window.__FERNHIVE_BRIDGE__.invoke('app_info', {});"
                    "return String(info.version) + '|' + String(info.api_only);"),
            "2.1.0|true");
  EXPECT_EQ(in_page("try { await window.__FERNHIVE_BRIDGE__.invoke('no_such_command', {}); return 'resolved'; }"
                    "catch (e) { return String(e); }"),
            "Command no_such_command not found");
  // A run: its channel's messages, sent from another thread, all reach the page in order before
  // the answer settles the call.
  EXPECT_EQ(in_page("const B = window.__FERNHIVE_BRIDGE__;"
                    "const seen = [];"
                    "const channel = new B.Channel();"
                    "channel.onmessage = (m) => seen.push(m);"
                    "const answer = await B.invoke('run_stage', {engine: 'api', stageId: 's1', onEvent: channel});"
                    "return JSON.stringify({answer, seen: seen.slice()});"),
            R"({"answer":"finished","seen":[1,{"line":"two"},"three",4,5,6,7,8,9,10]})");
}

// A file's raw bytes travel whole, every byte value and several megabytes of them, with the
// name header the page gives.
TEST(Window, RawBytesReachTheCommandWholeWithTheirName) {
  ASSERT_TRUE(pump_until(page_ready));
  EXPECT_EQ(in_page("const bytes = new Uint8Array(3 * 1024 * 1024 + 7);"
                    "let sum = 0;"
                    "for (let i = 0; i < bytes.length; i++) { bytes[i] = (i * 31 + 7) % 256; sum = (sum + bytes[i]) % 4294967296; }"
                    "const answer = await window.__FERNHIVE_BRIDGE__.invoke('add_source_bytes', bytes,"
                    " {headers: {name: encodeURIComponent('Q3 report (final).pdf')}});"
                    "return JSON.stringify(answer) + '|' + bytes.length + '|' + sum;"),
            R"({"name":"Q3%20report%20(final).pdf","size":3145735,"sum":)" + std::to_string(expected_byte_sum()) +
                "}|3145735|" + std::to_string(expected_byte_sum()));
}

// The ipc scheme as the page's fetch sees it: only the bridge of the window's own top frame holds
// the key a call needs; a fetch of the scheme without it is refused with a sentence the page can
// read across the two origins, and only POST carries a command.
TEST(Window, IpcSchemeTakesCallsOnlyFromTheBridge) {
  ASSERT_TRUE(pump_until(page_ready));
  const int calls_before = under_test().calls.load();
  EXPECT_EQ(in_page("const r = await fetch('ipc://localhost/app_info', {method: 'POST',"
                    " headers: {'content-type': 'application/json'}, body: '{}'});"
                    "return [r.status, r.headers.get('content-type'), await r.json()].join('|');"),
            "403|application/json|Commands are taken only from the Fernhive window");
  EXPECT_EQ(in_page("const r = await fetch('ipc://localhost/app_info', {method: 'POST',"
                    " headers: {'content-type': 'application/json', 'x-fernhive-token': '0123456789abcdef0123456789abcdef'},"
                    " body: '{}'});"
                    "return String(r.status);"),
            "403");
  EXPECT_EQ(in_page("const r = await fetch('ipc://localhost/app_info');"
                    "return String(r.status);"),
            "405");
  EXPECT_EQ(under_test().calls.load(), calls_before);
  EXPECT_EQ(in_page("return String((await window.__FERNHIVE_BRIDGE__.invoke('app_info', {})).version);"), "2.1.0");
}

TEST(Window, InlineScriptWithoutItsNonceDoesNotRun) {
  ASSERT_TRUE(pump_until(page_ready));
  // An inline script runs as it is added; one that is refused is reported to the page as a
  // violation of its content policy, which is waited for.
  EXPECT_EQ(in_page("const refused = new Promise((r) => document.addEventListener("
                    "'securitypolicyviolation', (e) => r(e.violatedDirective), {once: true}));"
                    "const s = document.createElement('script');"
                    "s.textContent = 'window.__inlineRan = true;';"
                    "document.head.appendChild(s);"
                    "if (window.__inlineRan === true) return 'ran';"
                    "return 'refused by ' + (await refused).split('-')[0];"),
            "refused by script");
}

// The navigations WebKit asked the window about, by address (the hook runs on the main loop's
// thread, in the same emission as the window's own decision).
std::vector<std::string> navigations_asked;

gboolean record_navigation(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 3) return TRUE;
  if (static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2])) !=
      WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return TRUE;
  }
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  navigations_asked.emplace_back(uri != nullptr ? uri : "");
  return TRUE;
}

TEST(Window, NavigationAwayNewWindowsAndForeignCallersAreRefused) {
  ASSERT_TRUE(pump_until(page_ready));
  in_page("window.__stayed = 'here'; return '';");
  const guint hook = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                                &record_navigation, nullptr, nullptr);
  // WebKit refuses a file itself; it asks the window about the others.
  const struct {
    const char* away;
    bool asked;
  } cases[] = {{"file:///etc/hostname", false}, {"https://example.com/", true}, {"about:blank", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.away);
    navigations_asked.clear();
    // The page's script ends once the navigation has been tried: a timer set after it fires later.
    in_page(std::string("location.href = '") + c.away + "';"
            "for (let i = 0; i < 2; i++) await new Promise((r) => setTimeout(r, 0));"
            "return '';");
    // Once the window has decided about the navigation, the page is still its own document.
    if (c.asked) {
      EXPECT_TRUE(pump_until([&] {
        return std::find(navigations_asked.begin(), navigations_asked.end(), c.away) != navigations_asked.end();
      }));
    }
    EXPECT_TRUE(pump_until([] { return !webkit_web_view_is_loading(main_view()); }));
    EXPECT_EQ(page_uri(), "app://localhost/");
    EXPECT_EQ(in_page("return location.href + '|' + String(window.__stayed);"), "app://localhost/|here");
  }
  g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook);
  EXPECT_EQ(in_page("return String(window.open('app://localhost/guide/'));"), "null");
  // Another view cannot reach the commands, even on the app's own page with the bridge: the
  // caller is judged by its view, whatever its origin says.
  WebKitWebView* other = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(main_view()));
  g_object_ref_sink(other);
  webkit_web_view_load_uri(other, "app://localhost/");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(other); }));
  const int calls_before = under_test().calls.load();
  EXPECT_EQ(in_view(other, "try { await window.__FERNHIVE_BRIDGE__.invoke('app_info', {}); return 'resolved'; }"
                           " catch (e) { return 'refused'; }"),
            "refused");
  EXPECT_EQ(under_test().calls.load(), calls_before);
  // The main view still calls.
  EXPECT_EQ(in_page("return String((await window.__FERNHIVE_BRIDGE__.invoke('app_info', {})).api_only);"), "true");
  EXPECT_EQ(under_test().calls.load(), calls_before + 1);
  // Nor can a page other than the app's own, in a view of its own.
  webkit_web_view_load_html(other, "<!doctype html><title>elsewhere</title>", "https://example.com/");
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(other);
    return !webkit_web_view_is_loading(other) && uri != nullptr && std::string_view(uri) == "https://example.com/";
  }));
  EXPECT_EQ(in_view(other, "if (window.__FERNHIVE_BRIDGE__) return 'bridge';"
                           "try { const r = await fetch('ipc://localhost/app_info', {method: 'POST', body: '{}'});"
                           " return String(r.status); } catch (e) { return 'refused'; }"),
            "refused");
  EXPECT_EQ(under_test().calls.load(), calls_before + 1);
  gtk_widget_destroy(GTK_WIDGET(other));
  g_object_unref(other);
}

// Response decisions for documents of sub-frames, as WebKit asks the window for them.
std::atomic<int> subframe_decisions{0};

gboolean count_subframe_decision(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 3) return TRUE;
  auto* decision = static_cast<WebKitPolicyDecision*>(g_value_get_object(&values[1]));
  const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
      !webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
    subframe_decisions.fetch_add(1);
  }
  return TRUE;
}

TEST(Window, SubFramesLoadNothingAndTheirCallsAreRefused) {
  ASSERT_TRUE(pump_until(page_ready));
  const int calls_before = under_test().calls.load();
  const guint hook = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                                &count_subframe_decision, nullptr, nullptr);
  // A frame of the app's own page: its document is refused once WebKit asks about it.
  in_page("const f = document.createElement('iframe'); f.id = 'own-frame'; f.src = 'app://localhost/';"
          "document.body.appendChild(f); return '';");
  EXPECT_TRUE(pump_until([] { return subframe_decisions.load() > 0; }));
  g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook);
  pump_for(0.2);
  EXPECT_EQ(in_page("const d = document.getElementById('own-frame').contentDocument;"
                    "return String(d === null || d.querySelector('meta[name=fernhive-served]') !== null"
                    " || document.getElementById('own-frame').contentWindow.__FERNHIVE_BRIDGE__ !== undefined);"),
            "false");
  // A frame the page made itself has no bridge, and its own fetch of the scheme is refused.
  EXPECT_EQ(in_page("const f = document.createElement('iframe'); document.body.appendChild(f);"
                    "if (f.contentWindow.__FERNHIVE_BRIDGE__) return 'bridge';"
                    "try { const r = await f.contentWindow.fetch('ipc://localhost/app_info', {method: 'POST',"
                    " headers: {'content-type': 'application/json'}, body: '{}'});"
                    " return String(r.status); } catch (e) { return 'refused'; }"),
            "403");
  EXPECT_EQ(under_test().calls.load(), calls_before);
  in_page("for (const f of document.querySelectorAll('iframe')) f.remove(); return '';");
}

TEST(Window, DropsReachTheListenersAndNeverNavigate) {
  ASSERT_TRUE(pump_until(page_ready));
  for (const char* signal : {"drag-motion", "drag-drop", "drag-leave", "drag-data-received"}) {
    EXPECT_TRUE(g_signal_has_handler_pending(main_view(), g_signal_lookup(signal, GTK_TYPE_WIDGET), 0, FALSE)) << signal;
  }
  EXPECT_EQ(in_page("window.__drops = [];"
                    "window.__unlisten = await window.__FERNHIVE_BRIDGE__.listenDragDrop((e) => window.__drops.push(e));"
                    "return typeof window.__unlisten;"),
            "function");
  under_test().shell->emit_drop({"enter", {"/tmp/a b.txt"}});
  under_test().shell->emit_drop({"drop", {"/tmp/a b.txt", "/tmp/c.pdf"}});
  std::string seen;
  ASSERT_TRUE(pump_until([&] {
    seen = in_page("return JSON.stringify(window.__drops);");
    return seen != "[]" && seen.find("drop\"") != std::string::npos;
  }));
  EXPECT_EQ(seen, R"([{"paths":["/tmp/a b.txt"],"type":"enter"},{"paths":["/tmp/a b.txt","/tmp/c.pdf"],"type":"drop"}])");
  EXPECT_EQ(page_uri(), "app://localhost/");
  in_page("await window.__unlisten(); return '';");
}

// A real drag from another program: a small window of a second process offers a file, and the
// pointer, driven through the display's test extension, carries it onto the page.
TEST(Window, FileDraggedFromAnotherProgramReachesThePageAndDoesNotNavigate) {
  ASSERT_TRUE(pump_until(page_ready));
  EXPECT_EQ(in_page("window.__dragged = [];"
                    "window.__stopDragged = await window.__FERNHIVE_BRIDGE__.listenDragDrop("
                    "(e) => window.__dragged.push(e));"
                    "return 'listening';"),
            "listening");
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  gchar* arguments[] = {self.data(), const_cast<gchar*>(kDragSource), nullptr};
  GPid child = 0;
  gint ready_pipe = -1;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, arguments, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child,
                                       nullptr, &ready_pipe, nullptr, nullptr));
  // The source says "ready" once its window is on the screen, and "accepted" once the page's side
  // has answered a position of the drag with an action it takes.
  std::string said;
  const auto source_said = [&](std::string_view word) {
    pollfd ready{ready_pipe, POLLIN, 0};
    while (said.find(word) == std::string::npos && ::poll(&ready, 1, 0) > 0) {
      char chunk[64];
      const ssize_t got = read(ready_pipe, chunk, sizeof chunk);
      if (got <= 0) break;
      said.append(chunk, static_cast<std::size_t>(got));
    }
    return said.find(word) != std::string::npos;
  };
  ASSERT_TRUE(pump_until([&] { return source_said("ready\n"); })) << said;

  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  auto move = [&](int px, int py) {
    XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
    XFlush(x);
    pump_for(0.05);
  };
  move(kSourceX + 50, kSourceY + 50);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  pump_for(0.1);
  for (int step = 1; step <= 30; ++step) move(kSourceX + 50 + (560 - kSourceX - 50) * step / 30, 60 + 340 * step / 30);
  move(562, 402);
  // The button goes up once the page has seen the drag over it and the source knows the drop is
  // taken (a source without an answer would cancel the drag).
  std::string seen;
  ASSERT_TRUE(pump_until([&] {
    seen = in_page("return JSON.stringify(window.__dragged);");
    return seen.find(R"("type":"over")") != std::string::npos;
  })) << seen;
  ASSERT_TRUE(pump_until([&] { return source_said("accepted\n"); })) << said;
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);

  ASSERT_TRUE(pump_until([&] {
    seen = in_page("return JSON.stringify(window.__dragged);");
    return seen.find(R"("type":"drop")") != std::string::npos;
  })) << seen;
  EXPECT_EQ(seen.rfind(R"([{"paths":["/tmp/dragged file.txt"],"type":"enter"},)", 0), 0u) << seen;
  EXPECT_NE(seen.find(R"({"paths":["/tmp/dragged file.txt"],"type":"over"})"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with(R"({"paths":["/tmp/dragged file.txt"],"type":"drop"}])")) << seen;
  EXPECT_EQ(seen.find("leave"), std::string::npos) << seen;
  EXPECT_EQ(page_uri(), "app://localhost/");
  in_page("await window.__stopDragged(); return '';");
  close(ready_pipe);
  kill(child, SIGTERM);
  g_spawn_close_pid(child);
}

// The window's own commands: a move by the pointer and the maximize switch (after the real drag:
// with no window manager, GTK itself follows the pointer for a move until a button goes up). With no window
// manager on the virtual display neither visibly changes the window; both are the window's own
// (not the browser mode's no-ops) and answer null.
TEST(Window, WindowCommandsAnswerThroughTheGateway) {
  ASSERT_TRUE(pump_until(page_ready));
  for (const char* key : {"plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}) {
    EXPECT_EQ(in_page(std::string("try { return JSON.stringify(await window.__FERNHIVE_BRIDGE__.invoke('") + key +
                      "', {})); } catch (e) { return 'rejected: ' + String(e); }"),
              "null")
        << key;
  }
  pump_for(0.2);
  EXPECT_EQ(page_uri(), "app://localhost/");
}

TEST(Window, CloseHidesTheWindowAndKeepsItsPage) {
  ASSERT_TRUE(pump_until(page_ready));
  in_page("window.__kept = 'still here'; return '';");
  gtk_window_close(main_window());
  ASSERT_TRUE(pump_until([] { return gtk_widget_get_visible(GTK_WIDGET(main_window())) == FALSE; }));
  EXPECT_EQ(under_test().shell->is_visible("main"), false);
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(main_window())), GTK_WIDGET(main_view()));
  ASSERT_TRUE(under_test().shell->show("main").has_value());
  ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(GTK_WIDGET(main_window())) != FALSE; }));
  EXPECT_EQ(in_page("return String(window.__kept);"), "still here");
}

// The menu item showing `label` in or below `widget`, or null.
GtkWidget* item_labelled(GtkWidget* widget, std::string_view label) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text != nullptr && label == text) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = item_labelled(GTK_WIDGET(child->data), label);
  }
  g_list_free(children);
  return found;
}

// The tray's "Open Fernhive" brings the hidden window back.
TEST(Window, TrayOpenShowsTheWindow) {
  ASSERT_TRUE(under_test().shell->hide("main").has_value());
  ASSERT_TRUE(pump_until([] { return gtk_widget_get_visible(GTK_WIDGET(main_window())) == FALSE; }));
  GtkWidget* open = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* top = toplevels; top != nullptr && open == nullptr; top = top->next) {
    open = item_labelled(GTK_WIDGET(top->data), "Open Fernhive");
  }
  g_list_free(toplevels);
  ASSERT_NE(open, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(open));
  ASSERT_TRUE(pump_until([] { return gtk_widget_get_visible(GTK_WIDGET(main_window())) != FALSE; }));
  EXPECT_EQ(under_test().shell->is_visible("main"), true);
}

// A second launch finds this one on the session bus, has it show its window, and ends with 1 (it
// started nothing) before any set-up of its own.
TEST(Window, SecondLaunchShowsTheRunningWindowAndEnds) {
  ASSERT_TRUE(under_test().shell->hide("main").has_value());
  ASSERT_TRUE(pump_until([] { return gtk_widget_get_visible(GTK_WIDGET(main_window())) == FALSE; }));
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  gchar* arguments[] = {self.data(), const_cast<gchar*>(kSecondLaunch), nullptr};
  GPid child = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, arguments, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child, &error))
      << (error != nullptr ? error->message : "");
  struct Ended {
    bool done = false;
    gint status = -1;
  } ended;
  g_child_watch_add(
      child,
      [](GPid pid, gint status, gpointer data) {
        auto* out = static_cast<Ended*>(data);
        out->status = status;
        out->done = true;
        g_spawn_close_pid(pid);
      },
      &ended);
  ASSERT_TRUE(pump_until([&] { return ended.done && gtk_widget_get_visible(GTK_WIDGET(main_window())) != FALSE; }));
  ASSERT_TRUE(WIFEXITED(ended.status)) << ended.status;
  EXPECT_EQ(WEXITSTATUS(ended.status), 1);
  EXPECT_EQ(under_test().shell->is_visible("main"), true);
}

// A Ctrl+Q key press as GTK receives it from the display, handed to GTK's event handling (a
// virtual display without a window manager gives no window the keyboard focus).
void press_ctrl_q(GtkWidget* window) {
  GdkWindow* target = gtk_widget_get_window(window);
  GdkDisplay* display = gdk_window_get_display(target);
  GdkKeymapKey* keys = nullptr;
  gint found = 0;
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_q, &keys, &found));
  ASSERT_GT(found, 0);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = GDK_CONTROL_MASK;
    event->key.keyval = GDK_KEY_q;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

TEST(Window, CtrlQQuitsWithCodeZero) {
  // Once the application runs, Ctrl+Q is pressed on the mapped window.
  g_timeout_add(
      200,
      [](gpointer) -> gboolean {
        if (!gtk_widget_get_mapped(GTK_WIDGET(main_window()))) return G_SOURCE_CONTINUE;
        press_ctrl_q(GTK_WIDGET(main_window()));
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Should the key not quit, the run ends with another code after a while.
  g_timeout_add_seconds(
      static_cast<guint>(kPatienceSeconds),
      [](gpointer) -> gboolean {
        under_test().shell->exit(7);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  EXPECT_EQ(under_test().shell->run(), 0);
}

void offer_dragged_file(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer) {
  gchar* uris[] = {const_cast<gchar*>("file:///tmp/dragged%20file.txt"), nullptr};
  gtk_selection_data_set_uris(selection, uris);
}

void say(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

// The second process of the drag test: a small window offering one file by its URI, until the
// drag ends (or the test has long given up). It says "ready" once its window is mapped and
// "accepted" once the other side has answered the drag with an action.
int drag_source(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  gtk_window_move(GTK_WINDOW(window), kSourceX, kSourceY);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry offered{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &offered, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(&offer_dragged_file), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { gtk_main_quit(); }), nullptr);
  g_signal_connect(area, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
                     g_signal_connect(context, "action-changed",
                                      G_CALLBACK(+[](GdkDragContext*, GdkDragAction action, gpointer) {
                                        static bool said = false;
                                        if (action != 0 && !said) {
                                          said = true;
                                          say("accepted");
                                        }
                                      }),
                                      nullptr);
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("ready");
                     return FALSE;
                   }),
                   nullptr);
  g_timeout_add_seconds(static_cast<guint>(4 * kPatienceSeconds), [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == kSecondLaunch) {
    // The second launch: gives the opener's exit code, or 2 when it opened a window of its own.
    auto context = noxel_app::make_context(noxel_app::assets::window_fixture_table(), noxel_app::default_icon());
    auto second = noxel_app::open_gtk_shell(context, 1, argv);
    return second ? 2 : second.error();
  }
  if (argc == 2 && std::string_view(argv[1]) == kDragSource) return drag_source(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  auto& held = under_test();
  held.home = std::make_unique<testkit::TempDir>();
  setenv("HOME", held.home->path().c_str(), 1);
  held.context = noxel_app::make_context(noxel_app::assets::window_fixture_table(), noxel_app::default_icon());
  auto opened = noxel_app::open_gtk_shell(held.context, argc, argv);
  if (!opened) {
    std::fprintf(stderr, "the window did not open (%d)\n", opened.error());
    return 1;
  }
  held.shell = *opened;

  // The program's own handlers and command table, with a stand-in for one run command whose
  // channel messages come from another thread.
  held.shell->on_invoke([](noxel_app::Call call) {
    under_test().calls.fetch_add(1);
    if (call.name == "add_source_bytes") {
      // Answers what arrived: the body's size and byte sum, and the name header.
      std::uint64_t sum = 0;
      const std::string body = call.body.value_or("");
      for (unsigned char byte : body) sum = (sum + byte) % 4294967296ull;
      std::string name;
      for (const auto& [header, value] : call.headers) {
        if (header == "name") name = value;
      }
      call.respond.answer(json::Value{{"size", body.size()}, {"sum", sum}, {"name", name}});
      return true;
    }
    if (call.name == "run_stage") {
      const auto channel = call.args.at("onEvent").get<std::uint64_t>();
      std::thread([channel, respond = call.respond] {
        auto& shell = *under_test().shell;
        shell.send(channel, json::Value(1));
        shell.send(channel, json::Value{{"line", "two"}});
        shell.send(channel, json::Value("three"));
        for (int i = 4; i <= 10; ++i) shell.send(channel, json::Value(i));
        respond.answer(json::Value("finished"));
        shell.send(channel, json::Value("too late"));
      }).detach();
      return true;
    }
    auto dispatcher = under_test().dispatcher;
    return dispatcher && dispatcher->invoke(std::move(call));
  });
  noxel_app::install_handlers(held.shell);
  noxel_app::SetupOptions options;
  options.warm_ocr = false;
  options.has_key = [](std::string_view) { return false; };
  auto shared = noxel_app::setup(*held.shell, options);
  if (!shared) {
    std::fprintf(stderr, "set-up failed: %s\n", shared.error().c_str());
    return 1;
  }
  held.dispatcher = std::make_shared<noxel_app::Dispatcher>(*shared, held.shell.get());
  noxel_app::register_commands(*held.dispatcher);

  const int failed = RUN_ALL_TESTS();
  held.dispatcher.reset();
  held.shell.reset();
  return failed;
}
