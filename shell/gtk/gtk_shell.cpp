#include "shell/gtk/gtk_shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "platform/notifier.hpp"
#include "platform/tray.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/gateway.hpp"
#include "util/hash.hpp"
#include "util/random.hpp"

namespace noxel_app {

namespace {

constexpr std::string_view kNoDisplay = "No display found. Start Fernhive with --browser to use it from a web browser.";
constexpr std::string_view kForeignCaller = "Commands are taken only from the Fernhive window";
// Where the bridge script holds the key of the window's own top frame.
constexpr std::string_view kWindowKeyMark = "__FERNHIVE_WINDOW_KEY__";
constexpr std::string_view kKeyHeader = "x-fernhive-token";
constexpr std::string_view kPageOrigin = "app://localhost";
constexpr std::string_view kIpcRoot = "ipc://localhost/";
constexpr std::string_view kUriList = "text/uri-list";

using Headers = std::vector<std::pair<std::string, std::string>>;

bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  if (!text.starts_with(kPageOrigin)) return false;
  text.remove_prefix(kPageOrigin.size());
  return text.empty() || text.front() == '/';
}

// Runs `work` on the GTK thread: at once when called there, else on its next turn.
template <typename F>
void gtk_post(F work) {
  auto* job = new F(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<F*>(data); });
}

// Runs `work` once the GTK main loop turns, never at once.
template <typename F>
void gtk_idle(F work) {
  auto* job = new F(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<F*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                    const Headers& headers) {
  const gsize size = body.size();
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  // The headers given here are all the answer has: the content type goes among them too.
  SoupMessageHeaders* answer_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty()) soup_message_headers_append(answer_headers, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(answer_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, answer_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

std::string json_text(std::string_view sentence) {
  return json::Value(std::string(sentence)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::optional<std::string> read_all(GInputStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  char chunk[64 * 1024];
  for (;;) {
    GError* error = nullptr;
    gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
    if (got < 0) {
      g_clear_error(&error);
      g_object_unref(stream);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  g_object_unref(stream);
  return out;
}

// "CmdOrCtrl+Shift+Q" as GTK writes it ("<Control><Shift>q").
std::string gtk_accelerator(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t plus = text.find('+');
    std::string_view part = text.substr(0, plus);
    text = plus == std::string_view::npos || plus + 1 == text.size() ? std::string_view() : text.substr(plus + 1);
    if (plus == std::string_view::npos || text.empty()) {
      if (plus != std::string_view::npos && text.empty()) part = "+";
      if (part.size() == 1) {
        char key = part[0];
        if (key >= 'A' && key <= 'Z') key = static_cast<char>(key - 'A' + 'a');
        out.push_back(key);
      } else {
        out.append(part);
      }
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" || part == "Cmd" ||
        part == "Command") {
      out += "<Control>";
    } else if (part == "Shift") {
      out += "<Shift>";
    } else if (part == "Alt" || part == "Option") {
      out += "<Alt>";
    } else if (part == "Super" || part == "Meta") {
      out += "<Super>";
    }
  }
  return out;
}

GdkPixbuf* icon_pixbuf(std::span<const std::uint8_t> rgba) {
  if (rgba.size() != 32 * 32 * 4) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

std::string png_of(GdkPixbuf* pixbuf) {
  if (pixbuf == nullptr) return {};
  gchar* data = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr)) return {};
  std::string png(data, size);
  g_free(data);
  return png;
}

}  // namespace

struct GtkWindowShell::Impl : std::enable_shared_from_this<GtkWindowShell::Impl> {
  GtkWindowShell* self = nullptr;
  std::thread::id gtk_thread;
  std::string program;

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;

  const assets::Table* table = nullptr;
  std::string policy;
  std::string version;
  std::string page_uri;
  // The key that only the bridge of the window's own top frame holds: a call without it (from a
  // sub-frame, or any script that fetches the scheme itself) is refused.
  std::string page_key;
  GdkPixbuf* icon = nullptr;
  std::string icon_png;

  acl::Authority authority;
  std::unique_ptr<Gateway> gateway;
  std::atomic<std::uint64_t> route{1};

  struct Queued {
    std::uint64_t route;
    std::uint64_t channel;
    std::uint64_t sequence;
    std::string text;
  };
  std::mutex queue_mutex;
  std::vector<Queued> queued;
  bool drain_scheduled = false;

  mutable std::mutex mutex;
  std::condition_variable changed;
  WindowHandler window_handler;
  RunHandler run_handler;
  MenuHandler menu_handler;
  MenuHandler tray_handler;
  std::function<void()> click_handler;
  std::shared_ptr<void> state;
  std::optional<int> exit_code;
  bool ending = false;
  std::vector<std::thread> threads;

  std::atomic<bool> visible{false};
  std::atomic<bool> focused{false};

  std::mutex tray_mutex;
  std::unique_ptr<noxel_platform::tray::Tray> tray;
  std::unique_ptr<noxel_platform::notices::Notifier> notifier;

  struct MenuLink {
    Impl* impl;
    std::string id;
  };
  std::vector<std::unique_ptr<MenuLink>> menu_links;

  drops::DropTracker drop;
  GdkDragContext* drop_context = nullptr;

  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

  // Runs `work` on the GTK thread and waits for its result.
  template <typename F>
  auto gtk_call(F work) -> decltype(work()) {
    if (on_gtk_thread()) return work();
    using Value = decltype(work());
    auto promise = std::make_shared<std::promise<Value>>();
    auto future = promise->get_future();
    gtk_post([promise, work = std::move(work)]() mutable {
      if constexpr (std::is_void_v<Value>) {
        work();
        promise->set_value();
      } else {
        promise->set_value(work());
      }
    });
    return future.get();
  }

  // Runs `work` with this shell on the GTK thread, unless the shell ended first.
  template <typename F>
  void post(F work) {
    gtk_post([weak = weak_from_this(), work = std::move(work)]() mutable {
      if (auto held = weak.lock()) work(*held);
    });
  }

  // ---- channels ----

  void enqueue(std::uint64_t from, std::uint64_t channel, std::uint64_t sequence, std::string text) {
    bool schedule = false;
    {
      std::lock_guard hold(queue_mutex);
      queued.push_back({from, channel, sequence, std::move(text)});
      schedule = !drain_scheduled;
      drain_scheduled = true;
    }
    if (schedule) {
      gtk_idle([weak = weak_from_this()] {
        if (auto held = weak.lock()) held->drain();
      });
    }
  }

  void drain() {
    std::vector<Queued> batch;
    {
      std::lock_guard hold(queue_mutex);
      batch.swap(queued);
      drain_scheduled = false;
    }
    const std::uint64_t current = route.load();
    json::Value messages = json::Value::array();
    for (auto& item : batch) {
      if (item.route != current) continue;
      messages.push_back(json::Value::array({item.channel, item.sequence, std::move(item.text)}));
    }
    if (messages.empty() || view == nullptr) return;
    std::string script = "window.__FERNHIVE_BRIDGE__.__deliver(" +
                         messages.dump(-1, ' ', false, json::Value::error_handler_t::replace) + ")";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // ---- events to the program ----

  void menu_event(std::string_view id) {
    MenuHandler handler;
    {
      std::lock_guard hold(mutex);
      handler = menu_handler;
    }
    if (handler) handler(*self, id);
  }

  void tray_event(std::string_view id) {
    MenuHandler handler;
    {
      std::lock_guard hold(mutex);
      handler = tray_handler;
    }
    if (handler) handler(*self, id);
  }

  bool run_event(const RunEvent& event) {
    RunHandler handler;
    {
      std::lock_guard hold(mutex);
      handler = run_handler;
    }
    return handler && handler(*self, event);
  }

  void quit_with(int code) {
    {
      std::lock_guard hold(mutex);
      if (!exit_code) exit_code = code;
    }
    changed.notify_all();
    post([](Impl& held) { g_application_quit(G_APPLICATION(held.app)); });
  }

  void close_requested() {
    WindowHandler handler;
    {
      std::lock_guard hold(mutex);
      handler = window_handler;
    }
    if (handler && handler(*self, "main", WindowEvent::CloseRequested)) return;
    // Not kept by the program: the window goes out of sight (its page stays), and this was its
    // last window.
    gtk_widget_hide(window);
    if (!run_event(RunEvent{RunEvent::Kind::ExitRequested, std::nullopt})) quit_with(0);
  }

  // ---- drops ----

  void apply_drop(const drops::DropStep& step, GtkWidget* widget, GdkDragContext* context, guint time) {
    if (step.fetch) gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList.data()), time);
    if (step.finish) gtk_drag_finish(context, TRUE, FALSE, time);
    if (step.settle) {
      gtk_idle([weak = weak_from_this()] {
        if (auto held = weak.lock()) held->apply_drop(held->drop.settle(), nullptr, nullptr, 0);
      });
    }
    if (step.event) self->emit_drop(*step.event);
    if (drop.idle()) drop_context = nullptr;
  }

  static bool offers_uri_list(GdkDragContext* context) {
    GdkAtom wanted = gdk_atom_intern_static_string(kUriList.data());
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
      if (GDK_POINTER_TO_ATOM(target->data) == wanted) return true;
    }
    return false;
  }

  // A drag from another program carrying a uri-list is ours; the page's own drags stay WebKit's.
  bool ours(GdkDragContext* context) {
    if (context == drop_context) return true;
    if (gtk_drag_get_source_widget(context) != nullptr || !offers_uri_list(context)) return false;
    drop = drops::DropTracker();
    drop_context = context;
    return true;
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->ours(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    impl->apply_drop(impl->drop.motion(), widget, context, time);
    return TRUE;
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->ours(context)) return FALSE;
    impl->apply_drop(impl->drop.drop(), widget, context, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (context != impl->drop_context) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    impl->apply_drop(impl->drop.leave(), widget, context, time);
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (context != impl->drop_context) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    std::string_view list;
    if (bytes != nullptr && length > 0) list = std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    impl->apply_drop(impl->drop.data(list), widget, context, time);
  }

  // ---- the page's schemes ----

  static void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::optional<assets::Response> served;
    if (is_page_uri(webkit_uri_scheme_request_get_uri(request))) {
      const char* path = webkit_uri_scheme_request_get_path(request);
      try {
        served = assets::serve(*impl->table, impl->policy, path != nullptr ? path : "/");
      } catch (const std::exception&) {
        served.reset();
      }
    }
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "There is no such page in Fernhive");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    Headers headers;
    if (served->policy) headers.emplace_back("Content-Security-Policy", *served->policy);
    finish_request(request, 200, served->content_type, std::move(served->body), headers);
  }

  static void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Headers headers{{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                    {"Access-Control-Expose-Headers", std::string(kEventsHeader)}};
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    SoupMessageHeaders* given = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = given != nullptr ? soup_message_headers_get_one(given, "Origin") : nullptr;
    if (from == nullptr || from != impl->view || !is_page_uri(webkit_web_view_get_uri(from)) ||
        (origin != nullptr && std::string_view(origin) != kPageOrigin)) {
      finish_request(request, 403, "application/json", json_text(kForeignCaller), headers);
      return;
    }
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    std::string_view method = method_text != nullptr ? method_text : "GET";
    if (method == "OPTIONS") {
      headers.emplace_back("Access-Control-Allow-Methods", "POST");
      headers.emplace_back("Access-Control-Allow-Headers", fmt::format("content-type, name, {}", kKeyHeader));
      finish_request(request, 204, "", "", headers);
      return;
    }
    if (method != "POST") {
      finish_request(request, 405, "application/json", json_text("Commands are sent with POST"), headers);
      return;
    }
    const char* key_given = given != nullptr ? soup_message_headers_get_one(given, std::string(kKeyHeader).c_str()) : nullptr;
    if (impl->page_key.empty() || key_given == nullptr || !noxel_core::hash::same_secret(key_given, impl->page_key)) {
      finish_request(request, 403, "application/json", json_text(kForeignCaller), headers);
      return;
    }
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> key;
    if (uri.starts_with(kIpcRoot)) {
      std::string_view rest = uri.substr(kIpcRoot.size());
      key = noxel_core::app::percent_decode(rest.substr(0, rest.find_first_of("?#")));
    }
    if (!key || key->empty()) {
      finish_request(request, 400, "application/json", json_text("The command name could not be read"), headers);
      return;
    }
    auto body = read_all(webkit_uri_scheme_request_get_http_body(request));
    if (!body) {
      finish_request(request, 400, "application/json", json_text("The command's body could not be read"), headers);
      return;
    }
    GatewayRequest call;
    call.key = std::move(*key);
    call.body = std::move(*body);
    if (given != nullptr) {
      soup_message_headers_foreach(
          given,
          [](const char* name, const char* value, gpointer out) {
            std::string lower(name);
            for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
            // The key stays here: no command sees it.
            if (lower != kKeyHeader) static_cast<Headers*>(out)->emplace_back(std::move(lower), value);
          },
          &call.headers);
    }
    call.window = "main";
    call.origin = acl::Origin::Local;
    call.route = impl->route.load();
    g_object_ref(request);
    impl->gateway->handle(std::move(call), [request, headers](GatewayAnswer answer) mutable {
      gtk_post([request, headers = std::move(headers), answer = std::move(answer)]() mutable {
        headers.emplace_back(std::string(kEventsHeader), std::to_string(answer.events));
        finish_request(request, answer.status, "application/json", std::move(answer.body), headers);
        g_object_unref(request);
      });
    });
  }

  // ---- the view's own signals ----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_page_uri(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // The window shows one document, the page in its top frame: no sub-frame loads anything.
        if (webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new page: the calls and listeners of the one before it end.
    const std::uint64_t before = impl->route.fetch_add(1);
    impl->gateway->forget_route(before);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->close_requested();
    return TRUE;
  }

  static void on_active(GObject* object, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->focused = gtk_window_is_active(GTK_WINDOW(object)) != FALSE;
  }

  static void on_visible(GObject* object, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->visible = gtk_widget_get_visible(GTK_WIDGET(object)) != FALSE;
    if (!impl->visible) impl->focused = false;
  }

  static void on_activate(GApplication*, gpointer data) {
    static_cast<Impl*>(data)->run_event(RunEvent{RunEvent::Kind::Reopen, std::nullopt});
  }

  // ---- building ----

  void build_view(const AppContext& context) {
    WebKitWebsiteDataManager* manager = nullptr;
    if (auto folder = data_folder()) {
      const fs::path kept = *folder / "webview";
      manager = webkit_website_data_manager_new("base-data-directory", kept.c_str(), "base-cache-directory",
                                                (kept / "cache").c_str(), nullptr);
    } else {
      manager = webkit_website_data_manager_new_ephemeral();
    }
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    for (const char* scheme : {"app", "ipc"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(web_context, "app", &Impl::serve_app, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context, "ipc", &Impl::serve_ipc, this, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The key goes into the bridge of the top frame only; a failed random source leaves it empty,
    // and then no call is taken.
    page_key = noxel_core::random::random_hex(16).value_or("");
    std::string bridge(bridge_script());
    if (const std::size_t mark = bridge.find(kWindowKeyMark); mark != std::string::npos) {
      bridge.replace(mark, kWindowKeyMark.size(), page_key);
    }
    const gchar* allowed[] = {"app://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, "default-content-security-policy",
                                        context.security.csp.c_str(), nullptr));
    g_object_unref(content);
    g_object_unref(settings);

    const WindowConfig& config = context.main_window();
    if (config.background_color) {
      const Rgba& c = *config.background_color;
      GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(view, &color);
    }

    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    if (config.drag_drop_enabled) {
      g_signal_connect(view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), this);
      g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
      g_signal_connect(view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), this);
      g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), this);
    }
  }

  void build_window(const AppContext& context) {
    const WindowConfig& config = context.main_window();
    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(config.width), static_cast<gint>(config.height));
    if (config.min_width || config.min_height) {
      GdkGeometry limits{};
      limits.min_width = static_cast<gint>(config.min_width.value_or(0));
      limits.min_height = static_cast<gint>(config.min_height.value_or(0));
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    if (icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), icon);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(&Impl::on_active), this);
    g_signal_connect(window, "notify::visible", G_CALLBACK(&Impl::on_visible), this);

    page_uri = config.url == "index.html" ? std::string(kPageOrigin) + "/" : fmt::format("{}/{}", kPageOrigin, config.url);
    webkit_web_view_load_uri(view, page_uri.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    if (config.visible) gtk_window_present(GTK_WINDOW(window));
  }

  void install_shell_commands() {
    gateway->on_shell_command("plugin:window|start_dragging", [this](const json::Value&, std::uint64_t) -> Reply {
      post([](Impl& held) {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(held.window));
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) return;
        gint x = 0;
        gint y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(held.window), 1, x, y, gtk_get_current_event_time());
      });
      return json::Value(nullptr);
    });
    gateway->on_shell_command("plugin:window|internal_toggle_maximize",
                              [this](const json::Value&, std::uint64_t) -> Reply {
                                post([](Impl& held) {
                                  if (gtk_window_is_maximized(GTK_WINDOW(held.window))) {
                                    gtk_window_unmaximize(GTK_WINDOW(held.window));
                                  } else {
                                    gtk_window_maximize(GTK_WINDOW(held.window));
                                  }
                                });
                                return json::Value(nullptr);
                              });
  }

  // ---- the menu ----

  GSimpleAction* add_action(const std::string& name, void (*activate)(GSimpleAction*, GVariant*, gpointer),
                            gpointer data) {
    g_action_map_remove_action(G_ACTION_MAP(app), name.c_str());
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(activate), data);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
    return action;
  }

  static void on_custom_item(GSimpleAction*, GVariant*, gpointer data) {
    auto* link = static_cast<MenuLink*>(data);
    link->impl->menu_event(link->id);
  }

  static void on_edit_item(GSimpleAction*, GVariant*, gpointer data) {
    auto* link = static_cast<MenuLink*>(data);
    if (link->impl->view != nullptr) webkit_web_view_execute_editing_command(link->impl->view, link->id.c_str());
  }

  static void on_about(GSimpleAction*, GVariant*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    gtk_show_about_dialog(GTK_WINDOW(impl->window), "program-name", "Fernhive", "version", impl->version.c_str(),
                          "logo", impl->icon, nullptr);
  }

  static void on_hide(GSimpleAction*, GVariant*, gpointer data) {
    gtk_widget_hide(static_cast<Impl*>(data)->window);
  }

  void install_menu(const MenuBar& bar) {
    using Kind = MenuItem::Kind;
    GMenu* model = g_menu_new();
    menu_links.clear();
    std::size_t custom = 0;
    for (const auto& submenu : bar) {
      GMenu* items = g_menu_new();
      GMenu* section = g_menu_new();
      auto close_section = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
      };
      for (const auto& item : submenu.items) {
        auto edit = [&](const char* label, const char* action, const char* command) {
          menu_links.push_back(std::make_unique<MenuLink>(MenuLink{this, command}));
          add_action(action, &Impl::on_edit_item, menu_links.back().get());
          g_menu_append(section, label, fmt::format("app.{}", action).c_str());
        };
        switch (item.kind) {
          case Kind::Separator:
            close_section();
            break;
          case Kind::About:
            add_action("about", &Impl::on_about, this);
            g_menu_append(section, "About Fernhive", "app.about");
            break;
          case Kind::Hide:
            add_action("hide", &Impl::on_hide, this);
            g_menu_append(section, "Hide Fernhive", "app.hide");
            break;
          case Kind::Undo:
            edit("Undo", "edit-undo", WEBKIT_EDITING_COMMAND_UNDO);
            break;
          case Kind::Redo:
            edit("Redo", "edit-redo", WEBKIT_EDITING_COMMAND_REDO);
            break;
          case Kind::Cut:
            edit("Cut", "edit-cut", WEBKIT_EDITING_COMMAND_CUT);
            break;
          case Kind::Copy:
            edit("Copy", "edit-copy", WEBKIT_EDITING_COMMAND_COPY);
            break;
          case Kind::Paste:
            edit("Paste", "edit-paste", WEBKIT_EDITING_COMMAND_PASTE);
            break;
          case Kind::SelectAll:
            edit("Select All", "edit-select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
          case Kind::Custom: {
            const std::string name = fmt::format("menu-{}", custom++);
            menu_links.push_back(std::make_unique<MenuLink>(MenuLink{this, item.id}));
            add_action(name, &Impl::on_custom_item, menu_links.back().get());
            const std::string detailed = "app." + name;
            g_menu_append(section, item.text.c_str(), detailed.c_str());
            if (!item.accelerator.empty()) {
              const std::string accel = gtk_accelerator(item.accelerator);
              const gchar* accels[] = {accel.c_str(), nullptr};
              gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
            }
            break;
          }
        }
      }
      close_section();
      g_object_unref(section);
      g_menu_append_submenu(model, submenu.title.c_str(), G_MENU_MODEL(items));
      g_object_unref(items);
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(model));
    g_object_unref(model);
  }

  ~Impl() {
    {
      std::lock_guard hold(mutex);
      ending = true;
    }
    changed.notify_all();
    for (auto& thread : threads) thread.join();
    std::shared_ptr<void> kept;
    {
      std::lock_guard hold(mutex);
      kept = std::move(state);
    }
    kept.reset();
    tray.reset();
    notifier.reset();
    if (window != nullptr) gtk_widget_destroy(window);
    if (web_context != nullptr) g_object_unref(web_context);
    if (app != nullptr) g_object_unref(app);
    if (icon != nullptr) g_object_unref(icon);
    g_main_context_release(g_main_context_default());
  }
};

GtkWindowShell::GtkWindowShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }
GtkWindowShell::~GtkWindowShell() = default;

void GtkWindowShell::on_invoke(InvokeHandler handler) { impl_->gateway->on_invoke(std::move(handler)); }

void GtkWindowShell::on_window(WindowHandler handler) {
  std::lock_guard hold(impl_->mutex);
  impl_->window_handler = std::move(handler);
}

void GtkWindowShell::on_run(RunHandler handler) {
  std::lock_guard hold(impl_->mutex);
  impl_->run_handler = std::move(handler);
}

void GtkWindowShell::on_menu(MenuHandler handler) {
  std::lock_guard hold(impl_->mutex);
  impl_->menu_handler = std::move(handler);
}

void GtkWindowShell::manage(std::shared_ptr<void> state) {
  std::lock_guard hold(impl_->mutex);
  impl_->state = std::move(state);
}

std::shared_ptr<void> GtkWindowShell::managed() const {
  std::lock_guard hold(impl_->mutex);
  return impl_->state;
}

bool GtkWindowShell::has_window(std::string_view label) const { return label == "main"; }

namespace {
Result<void> known_window(std::string_view label) {
  if (label != "main") return noxel_core::fail(fmt::format("there is no window {}", label));
  return {};
}
}  // namespace

Result<void> GtkWindowShell::show(std::string_view label) {
  if (auto known = known_window(label); !known) return known;
  impl_->visible = true;
  impl_->post([](Impl& held) { gtk_widget_show(held.window); });
  return {};
}

Result<void> GtkWindowShell::hide(std::string_view label) {
  if (auto known = known_window(label); !known) return known;
  impl_->visible = false;
  impl_->focused = false;
  impl_->post([](Impl& held) { gtk_widget_hide(held.window); });
  return {};
}

Result<void> GtkWindowShell::focus(std::string_view label) {
  if (auto known = known_window(label); !known) return known;
  impl_->post([](Impl& held) { gtk_window_present(GTK_WINDOW(held.window)); });
  return {};
}

Result<void> GtkWindowShell::unminimize(std::string_view label) {
  if (auto known = known_window(label); !known) return known;
  impl_->post([](Impl& held) { gtk_window_deiconify(GTK_WINDOW(held.window)); });
  return {};
}

std::optional<bool> GtkWindowShell::is_focused(std::string_view label) const {
  if (label != "main") return std::nullopt;
  return impl_->focused.load();
}

std::optional<bool> GtkWindowShell::is_visible(std::string_view label) const {
  if (label != "main") return std::nullopt;
  return impl_->visible.load();
}

void GtkWindowShell::send(std::uint64_t channel, json::Value message) { impl_->gateway->send(channel, message); }

Result<void> GtkWindowShell::set_menu(MenuBar menu) {
  impl_->gtk_call([&] { impl_->install_menu(menu); });
  return {};
}

void GtkWindowShell::on_notice_click(std::function<void()> handler) {
  std::lock_guard hold(impl_->mutex);
  impl_->click_handler = std::move(handler);
}

Result<void> GtkWindowShell::start_tray(std::vector<TrayEntry> entries) {
  return impl_->gtk_call([&]() -> Result<void> {
    const char* runtime = g_get_user_runtime_dir();
    auto icon = noxel_platform::tray::write_icon(fs::path(runtime) / std::string(kIdentifier), impl_->icon_png);
    if (!icon) return std::unexpected(fmt::format("The tray icon could not be written: {}", icon.error()));
    std::weak_ptr<Impl> weak = impl_;
    auto made = noxel_platform::tray::Tray::make(entries, *icon, [weak](std::string_view id) {
      if (auto held = weak.lock()) held->tray_event(id);
    });
    if (!made) return std::unexpected(made.error());
    std::lock_guard hold(impl_->tray_mutex);
    impl_->tray = std::move(*made);
    return {};
  });
}

void GtkWindowShell::on_tray(MenuHandler handler) {
  std::lock_guard hold(impl_->mutex);
  impl_->tray_handler = std::move(handler);
}

void GtkWindowShell::set_tray_text(std::string_view id, std::string text) {
  std::lock_guard hold(impl_->tray_mutex);
  if (impl_->tray) impl_->tray->set_text(id, std::move(text));
}

void GtkWindowShell::every(std::chrono::milliseconds period, std::function<void()> turn) {
  Impl& impl = *impl_;
  std::lock_guard hold(impl.mutex);
  impl.threads.emplace_back([&impl, period, turn = std::move(turn)] {
    std::unique_lock waiting(impl.mutex);
    while (!impl.ending) {
      waiting.unlock();
      turn();
      waiting.lock();
      impl.changed.wait_for(waiting, period, [&impl] { return impl.ending; });
    }
  });
}

Result<void> GtkWindowShell::notify(std::uint32_t id, std::string_view title, std::string_view body) {
  return impl_->notifier->notify(id, title, body);
}

fs::path GtkWindowShell::resource_folder() const {
  std::error_code failure;
  fs::path program = fs::read_symlink("/proc/self/exe", failure);
  return failure ? fs::path() : program.parent_path();
}

std::string GtkWindowShell::default_icon() const { return impl_->icon_png; }

void GtkWindowShell::exit(int code) {
  if (impl_->run_event(RunEvent{RunEvent::Kind::ExitRequested, code})) return;
  impl_->quit_with(code);
}

int GtkWindowShell::run() {
  char* arguments[] = {impl_->program.data(), nullptr};
  g_application_run(G_APPLICATION(impl_->app), 1, arguments);
  std::lock_guard hold(impl_->mutex);
  return impl_->exit_code.value_or(0);
}

void GtkWindowShell::emit_drop(const drops::DropEvent& event) {
  impl_->gateway->emit("drag-drop", drops::drop_payload(event));
}

void* GtkWindowShell::application() const { return impl_->app; }
void* GtkWindowShell::window() const { return impl_->window; }
void* GtkWindowShell::web_view() const { return impl_->view; }

std::expected<std::shared_ptr<GtkWindowShell>, int> open_gtk_shell(const AppContext& context, int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoDisplay.size()), kNoDisplay.data());
    return std::unexpected(1);
  }
  const std::string identifier(kIdentifier);
  GtkApplication* app = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    std::fprintf(stderr, "Fernhive could not start: %s\n", error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(app);
    return std::unexpected(1);
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // Another Fernhive runs: it shows its window, and this launch ends.
    g_application_activate(G_APPLICATION(app));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    // The application object is left to the process's end: GLib has no way to drop a registered
    // application without its main loop.
    return std::unexpected(0);
  }

  // This thread is the GTK thread from here on; holding the main context keeps other threads'
  // work queued for it, even before the main loop runs.
  g_main_context_acquire(g_main_context_default());

  auto impl = std::make_shared<GtkWindowShell::Impl>();
  impl->gtk_thread = std::this_thread::get_id();
  impl->program = argc > 0 && argv[0] != nullptr ? argv[0] : "fernhive";
  impl->app = app;
  impl->table = context.assets;
  impl->policy = context.security.csp;
  impl->version = context.version;
  impl->icon = icon_pixbuf(context.default_icon);
  impl->icon_png = png_of(impl->icon);
  impl->authority = context.authority;
  std::weak_ptr<GtkWindowShell::Impl> weak = impl;
  impl->gateway = std::make_unique<Gateway>(
      impl->authority, [raw = impl.get()](std::uint64_t route, std::uint64_t channel, std::uint64_t sequence,
                                          std::string text) { raw->enqueue(route, channel, sequence, std::move(text)); });
  impl->install_shell_commands();
  impl->notifier = std::make_unique<noxel_platform::notices::Notifier>("Fernhive");
  impl->notifier->on_click([weak] {
    if (auto held = weak.lock()) {
      held->post([](GtkWindowShell::Impl& on_gtk) {
        std::function<void()> handler;
        {
          std::lock_guard hold(on_gtk.mutex);
          handler = on_gtk.click_handler;
        }
        if (handler) handler();
      });
    }
  });
  g_application_hold(G_APPLICATION(app));
  g_signal_connect(app, "activate", G_CALLBACK(&GtkWindowShell::Impl::on_activate), impl.get());

  impl->build_view(context);
  impl->build_window(context);
  return std::shared_ptr<GtkWindowShell>(new GtkWindowShell(std::move(impl)));
}

std::expected<OpenedShell, int> open_window_shell(const AppContext& context, int argc, char** argv) {
  auto shell = open_gtk_shell(context, argc, argv);
  if (!shell) return std::unexpected(shell.error());
  OpenedShell opened;
  std::shared_ptr<GtkWindowShell> held = *shell;
  opened.shell = held;
  opened.run = [held] { return held->run(); };
  opened.quit = [weak = std::weak_ptr<GtkWindowShell>(held)] {
    // The menu's Quit, taken on the GTK thread.
    gtk_post([weak] {
      if (auto shell_now = weak.lock()) shell_now->impl_->menu_event("quit");
    });
  };
  return opened;
}

}  // namespace noxel_app
