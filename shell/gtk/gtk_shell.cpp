/*
 * Runs the program's GTK window with the web view in it, and lets other threads work with both.
 * Opening sets up GTK, the application and the gateway, then the view, the window and the menu;
 * `run` then enters the main loop and returns the exit code. Window calls are posted to the GTK
 * thread or wait for it through `gtk_call`, and the program's handlers are copied under a mutex
 * and called outside it. Quitting stores the code before it stops the loop, and the destructor
 * joins the timer threads before it takes the widgets apart.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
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

#include "platform/notifier.hpp"
#include "platform/tray.hpp"
#include "shell/gateway.hpp"
#include "shell/gtk/channels.hpp"
#include "shell/gtk/drop_target.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/menu.hpp"
#include "shell/gtk/schemes.hpp"
#include "util/random.hpp"

namespace noxel_app {

namespace {

constexpr std::string_view kNoDisplay = "No display found. Start Fernhive with --browser to use it from a web browser.";

// Takes 32 by 32 RGBA pixels of 4 bytes: 4096 bytes in rows of 128. Another size gives null, and
// the window then gets no icon. The pixbuf keeps its own reference to the bytes, so the local one
// is released.
GdkPixbuf* icon_pixbuf(std::span<const std::uint8_t> rgba) {
  if (rgba.size() != 32 * 32 * 4) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// A null pixbuf or a failed encoding gives an empty string. The encoded buffer belongs to the
// caller and may hold NUL bytes, so it is copied by length and then freed.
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

// GTK signal handlers get this object as a bare pointer, while posted work and the tray and
// notifier callbacks hold it weakly and do nothing once it is gone.
struct GtkWindowShell::Impl : std::enable_shared_from_this<GtkWindowShell::Impl> {
  // Set by the `GtkWindowShell` constructor, after the view and the window are built; the
  // program's handlers receive it as their shell.
  GtkWindowShell* self = nullptr;
  std::thread::id gtk_thread;
  std::string program;

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;

  std::string page_uri;
  GdkPixbuf* icon = nullptr;
  std::string icon_png;

  acl::Authority authority;
  std::unique_ptr<Gateway> gateway;
  PageChannels channels;
  PageSchemes schemes;
  AppMenu menu{[this](std::string_view id) { menu_event(id); }};
  DropTarget drop_target{[this](const drops::DropEvent& event) { self->emit_drop(event); }};

  // Guards the handlers, the managed state, `exit_code` and `ending`; `changed` is waited on with
  // it.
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

  // Copies of the window's state that any thread can read without entering GTK; the notify signals
  // keep them current.
  std::atomic<bool> visible{false};
  std::atomic<bool> focused{false};

  std::mutex tray_mutex;
  std::unique_ptr<noxel_platform::tray::Tray> tray;
  std::unique_ptr<noxel_platform::notices::Notifier> notifier;

  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

  // Runs `work` on the GTK thread and waits for its result.
  template <typename F>
  auto gtk_call(F work) -> decltype(work()) {
    // On the GTK thread the work has to run in place: waiting here for posted work would block the
    // very loop that runs it.
    if (on_gtk_thread()) return work();
    using Value = decltype(work());
    // Shared with the posted work, so the promise outlives `set_value` even when the woken caller
    // has already returned.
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

  // ---- events to the program ----

  void menu_event(std::string_view id) {
    // The handler is copied under the lock and called after its release, since it may call
    // `on_menu` or another method that takes the same mutex.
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

  // True means the program took the event. With no handler set it is false, and the caller goes on
  // with its default, such as quitting.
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
      // The first code stays: after a quit with 2, a later one with 0 still ends the program with
      // 2.
      if (!exit_code) exit_code = code;
    }
    changed.notify_all();
    // Posted after the code is stored, so `run` finds it when the main loop returns.
    post([](Impl& held) { g_application_quit(G_APPLICATION(held.app)); });
  }

  void close_requested() {
    WindowHandler handler;
    {
      std::lock_guard hold(mutex);
      handler = window_handler;
    }
    // A handler that returns true has dealt with the close, and the window stays as it is.
    if (handler && handler(*self, "main", WindowEvent::CloseRequested)) return;
    // Not kept by the program: the window goes out of sight (its page stays), and this was its
    // last window.
    gtk_widget_hide(window);
    // The request carries no code, unlike the one from `exit`. A program that takes it runs on
    // with its window hidden, and `show` brings the same page back.
    if (!run_event(RunEvent{RunEvent::Kind::ExitRequested, std::nullopt})) quit_with(0);
  }

  // ---- the view's own signals ----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // TRUE tells WebKit that the decision is made here; FALSE leaves it to the default handling.
    // Links and scripts can thus move the view to page addresses but to no others.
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

  // Null means no new view, so a page's request to open a window comes to nothing.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Until the commit the view still shows the old page, so a load that fails earlier leaves that
    // page's route and calls in force.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new page: the calls and listeners of the one before it end.
    const std::uint64_t before = impl->channels.next_page();
    // The route has already moved on, so messages queued for the old page are dropped even while
    // the gateway is still forgetting its calls.
    impl->gateway->forget_route(before);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->close_requested();
    // TRUE holds back GTK's default, which would destroy the window together with the page.
    return TRUE;
  }

  static void on_active(GObject* object, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->focused = gtk_window_is_active(GTK_WINDOW(object)) != FALSE;
  }

  static void on_visible(GObject* object, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->visible = gtk_widget_get_visible(GTK_WIDGET(object)) != FALSE;
    // A hidden window counts as unfocused at once, without waiting for the is-active notice.
    if (!impl->visible) impl->focused = false;
  }

  // A second launch activates this instance over D-Bus, and that arrives here. `g_application_run`
  // with no further arguments activates it too, so the program also gets a Reopen on its first
  // start.
  static void on_activate(GApplication*, gpointer data) {
    static_cast<Impl*>(data)->run_event(RunEvent{RunEvent::Kind::Reopen, std::nullopt});
  }

  // ---- building ----

  void build_view(const AppContext& context) {
    WebKitWebsiteDataManager* manager = nullptr;
    // With a data folder the site data and the cache last between runs under "webview"; without
    // one they are kept in memory.
    if (auto folder = data_folder()) {
      const fs::path kept = *folder / "webview";
      manager = webkit_website_data_manager_new("base-data-directory", kept.c_str(), "base-cache-directory",
                                                (kept / "cache").c_str(), nullptr);
    } else {
      manager = webkit_website_data_manager_new_ephemeral();
    }
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager. The content manager and the settings are
    // released the same way once the view has them.
    g_object_unref(manager);

    schemes.install(web_context);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The key goes into the bridge of the top frame only; a failed random source leaves it empty,
    // and then no call is taken.
    schemes.page_key = noxel_core::random::random_hex(16).value_or("");
    const std::string bridge = keyed_bridge(schemes.page_key);
    // The script runs on addresses that match this null-terminated list, and at document start, so
    // the bridge is there before the page's own scripts.
    const gchar* allowed[] = {"app://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The context, the content manager and the content security policy can be set at construction
    // only, so they are passed as properties here.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, "default-content-security-policy",
                                        context.security.csp.c_str(), nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    schemes.view = view;
    channels.attach(view);

    const WindowConfig& config = context.main_window();
    if (config.background_color) {
      const Rgba& c = *config.background_color;
      // Channels from 0 to 255 become fractions from 0 to 1: 255 gives 1.0 and 51 gives 0.2.
      GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(view, &color);
    }

    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    // Unconnected, the target sees no signals, and drags of files are left to WebKit.
    if (config.drag_drop_enabled) {
      drop_target.connect(GTK_WIDGET(view));
    }
  }

  void build_window(const AppContext& context) {
    const WindowConfig& config = context.main_window();
    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(config.width), static_cast<gint>(config.height));
    // A side without a limit gets 0: a minimum width of 400 alone asks for 400 by 0.
    if (config.min_width || config.min_height) {
      GdkGeometry limits{};
      limits.min_width = static_cast<gint>(config.min_width.value_or(0));
      limits.min_height = static_cast<gint>(config.min_height.value_or(0));
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    if (icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), icon);
    // The new view has a floating reference, which the window takes over here; destroying the
    // window later takes the view with it.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(&Impl::on_active), this);
    g_signal_connect(window, "notify::visible", G_CALLBACK(&Impl::on_visible), this);

    // The index page is loaded as the origin and a slash, without its file name; a url of
    // "about.html" would be put after that slash.
    const std::string_view page = config.url == "index.html" ? std::string_view() : std::string_view(config.url);
    page_uri = fmt::format("{}/{}", kPageOrigin, page);
    webkit_web_view_load_uri(view, page_uri.c_str());
    // Presenting the window does not show its children, so the view is shown separately. A window
    // configured as hidden still loads its page and waits for `show` or `focus`.
    gtk_widget_show(GTK_WIDGET(view));
    if (config.visible) gtk_window_present(GTK_WINDOW(window));
  }

  // Comes after `build_view` and `build_window`, because the menu is given the pointers they set.
  void build_menu(const AppContext& context) {
    menu.attach(AppMenu::Window{app, window, view, icon, context.version});
  }

  void install_shell_commands() {
    // The page gets its null reply at once, and the move starts when the posted work runs, from
    // where the pointer is by then. Without a seat or a pointer nothing moves.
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
                                // The state is read on the GTK thread just before it is changed,
                                // so the toggle follows what the window is at that moment and not
                                // when the page asked.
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

  // The order matters: the timer threads are joined first, as their turns may use the state, the
  // tray or the window; the managed state goes next, while the window still exists, and the GTK
  // objects go last.
  ~Impl() {
    {
      // Set under the lock, so a thread between its check of `ending` and its wait cannot miss the
      // wake-up.
      std::lock_guard hold(mutex);
      ending = true;
    }
    changed.notify_all();
    for (auto& thread : threads) thread.join();
    // Moved out under the lock and released after it, since a destructor of the program's state
    // that calls the shell would otherwise lock the mutex twice.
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
    // Undoes the acquire in `open_gtk_shell`. GLib wants this from the thread that acquired the
    // context, so the shell has to end on the GTK thread.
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

// The caller gets a share of the ownership, so the state stays alive while it is in use even if
// the shell lets go of it.
std::shared_ptr<void> GtkWindowShell::managed() const {
  std::lock_guard hold(impl_->mutex);
  return impl_->state;
}

bool GtkWindowShell::has_window(std::string_view label) const { return label == "main"; }

namespace {
// Rejects a wrong label before a flag is changed or work is posted, so a failed call leaves no
// trace.
Result<void> known_window(std::string_view label) {
  if (label != "main") return noxel_core::fail(fmt::format("there is no window {}", label));
  return {};
}
}  // namespace

Result<void> GtkWindowShell::show(std::string_view label) {
  if (auto known = known_window(label); !known) return known;
  // Set ahead of the posted work, so `is_visible` answers true right after this call although GTK
  // has yet to show the window.
  impl_->visible = true;
  impl_->post([](Impl& held) { gtk_widget_show(held.window); });
  return {};
}

Result<void> GtkWindowShell::hide(std::string_view label) {
  if (auto known = known_window(label); !known) return known;
  impl_->visible = false;
  // Hiding also takes the focus, so both flags change here before GTK catches up.
  impl_->focused = false;
  impl_->post([](Impl& held) { gtk_widget_hide(held.window); });
  return {};
}

Result<void> GtkWindowShell::focus(std::string_view label) {
  if (auto known = known_window(label); !known) return known;
  // Presenting also shows a hidden window. The flags are not set here and follow from the notify
  // signals.
  impl_->post([](Impl& held) { gtk_window_present(GTK_WINDOW(held.window)); });
  return {};
}

Result<void> GtkWindowShell::unminimize(std::string_view label) {
  if (auto known = known_window(label); !known) return known;
  impl_->post([](Impl& held) { gtk_window_deiconify(GTK_WINDOW(held.window)); });
  return {};
}

// An unknown label gives no value, which is distinct from false for a window without the focus.
std::optional<bool> GtkWindowShell::is_focused(std::string_view label) const {
  if (label != "main") return std::nullopt;
  return impl_->focused.load();
}

std::optional<bool> GtkWindowShell::is_visible(std::string_view label) const {
  if (label != "main") return std::nullopt;
  return impl_->visible.load();
}

void GtkWindowShell::send(std::uint64_t channel, json::Value message) { impl_->gateway->send(channel, message); }

void GtkWindowShell::emit(std::string_view event, json::Value payload) { impl_->gateway->emit(event, payload); }

Result<void> GtkWindowShell::set_menu(MenuBar menu) {
  // The work can refer to the local `menu`, because `gtk_call` returns after it has run.
  impl_->gtk_call([&] { impl_->menu.install(menu); });
  return {};
}

void GtkWindowShell::on_notice_click(std::function<void()> handler) {
  std::lock_guard hold(impl_->mutex);
  impl_->click_handler = std::move(handler);
}

// The icon is written first, as the tray is made from the result. A failure in either step is
// returned to the caller and leaves `tray` as it was.
Result<void> GtkWindowShell::start_tray(std::vector<TrayEntry> entries) {
  return impl_->gtk_call([&]() -> Result<void> {
    const char* runtime = g_get_user_runtime_dir();
    auto icon = noxel_platform::tray::write_icon(fs::path(runtime) / std::string(kIdentifier), impl_->icon_png);
    if (!icon) return std::unexpected(fmt::format("The tray icon could not be written: {}", icon.error()));
    // The shell owns the tray, so a strong reference in the tray's callback would keep both alive
    // for good.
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
  // Until `start_tray` has succeeded there is no tray, and the text is dropped.
  if (impl_->tray) impl_->tray->set_text(id, std::move(text));
}

// Runs `turn` at once on a new thread and again after each wait. The period counts from the end of
// a turn: with 1000 ms and a turn of 200 ms, the starts are about 1200 ms apart. The thread uses a
// plain reference to the implementation, which holds because the destructor joins it.
void GtkWindowShell::every(std::chrono::milliseconds period, std::function<void()> turn) {
  Impl& impl = *impl_;
  std::lock_guard hold(impl.mutex);
  impl.threads.emplace_back([&impl, period, turn = std::move(turn)] {
    std::unique_lock waiting(impl.mutex);
    while (!impl.ending) {
      // Released during the turn, so `turn` may call shell methods that take this mutex.
      waiting.unlock();
      turn();
      waiting.lock();
      // The predicate keeps a wake-up from `quit_with` from starting a turn early, and ends the
      // wait at once when the shell ends, so the join need not sit out the period.
      impl.changed.wait_for(waiting, period, [&impl] { return impl.ending; });
    }
  });
}

Result<void> GtkWindowShell::notify(std::uint32_t id, std::string_view title, std::string_view body) {
  return impl_->notifier->notify(id, title, body);
}

// Follows the link Linux keeps to the running executable and gives its folder, whatever the
// working directory is. A failed read gives an empty path.
fs::path GtkWindowShell::resource_folder() const {
  std::error_code failure;
  fs::path program = fs::read_symlink("/proc/self/exe", failure);
  return failure ? fs::path() : program.parent_path();
}

std::string GtkWindowShell::default_icon() const { return impl_->icon_png; }

void GtkWindowShell::exit(int code) {
  // The program sees the code before anything stops, and can stay running by taking the event.
  if (impl_->run_event(RunEvent{RunEvent::Kind::ExitRequested, code})) return;
  impl_->quit_with(code);
}

int GtkWindowShell::run() {
  // Just the program's name is passed on, so the application does not interpret this launch's own
  // arguments. The array ends with null, as GLib expects.
  char* arguments[] = {impl_->program.data(), nullptr};
  g_application_run(G_APPLICATION(impl_->app), 1, arguments);
  std::lock_guard hold(impl_->mutex);
  // A loop that ended without a stored code counts as success.
  return impl_->exit_code.value_or(0);
}

void GtkWindowShell::emit_drop(const drops::DropEvent& event) {
  impl_->gateway->emit("drag-drop", drops::drop_payload(event));
}

void* GtkWindowShell::application() const { return impl_->app; }
void* GtkWindowShell::window() const { return impl_->window; }
void* GtkWindowShell::web_view() const { return impl_->view; }

// The error value is the process's exit code, and the reason is printed first where GTK or the
// registration fails. `before_window` runs just for a launch that goes on to open a window.
std::expected<std::shared_ptr<GtkWindowShell>, int> open_gtk_shell(const AppContext& context, int argc, char** argv,
                                                                   const std::function<void()>& before_window) {
  // Returns false where there is no display; `gtk_init` would end the process instead.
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
    // Another Fernhive runs: it shows its window, and this launch ends with 1, as nothing was
    // started (a script can tell).
    g_application_activate(G_APPLICATION(app));
    // The activation travels over D-Bus, and this process ends without running a main loop, so the
    // message is flushed out here.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    // The application object is left to the process's end: GLib has no way to drop a registered
    // application without its main loop.
    return std::unexpected(1);
  }

  // This launch opens the window: the data folder is claimed before anything that may write in it.
  if (before_window) before_window();

  // This thread is the GTK thread from here on; holding the main context keeps other threads'
  // work queued for it, even before the main loop runs.
  g_main_context_acquire(g_main_context_default());

  auto impl = std::make_shared<GtkWindowShell::Impl>();
  impl->gtk_thread = std::this_thread::get_id();
  impl->program = argc > 0 && argv[0] != nullptr ? argv[0] : "fernhive";
  impl->app = app;
  impl->schemes.table = context.assets;
  impl->schemes.policy = context.security.csp;
  impl->icon = icon_pixbuf(context.default_icon);
  impl->icon_png = png_of(impl->icon);
  impl->authority = context.authority;
  std::weak_ptr<GtkWindowShell::Impl> weak = impl;
  impl->gateway = std::make_unique<Gateway>(
      impl->authority, [channels = &impl->channels](std::uint64_t route, std::uint64_t channel, std::uint64_t sequence,
                                                    std::string text) {
        channels->enqueue(route, channel, sequence, std::move(text));
      });
  // The schemes get their assets, policy, gateway and channels before `build_view` installs them,
  // and so before the first page load.
  impl->schemes.gateway = impl->gateway.get();
  impl->schemes.channels = &impl->channels;
  impl->install_shell_commands();
  impl->notifier = std::make_unique<noxel_platform::notices::Notifier>("Fernhive");
  // The handler is looked up and called on the GTK thread, whichever thread reports the click, and
  // one set after this point is found too. The weak reference avoids a cycle with the notifier the
  // shell owns.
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
  // The hold keeps the main loop running whatever becomes of the window; `g_application_quit` ends
  // it regardless of the hold.
  g_application_hold(G_APPLICATION(app));
  g_signal_connect(app, "activate", G_CALLBACK(&GtkWindowShell::Impl::on_activate), impl.get());

  // Each builder uses what the one before it made: the window takes in the view, and the menu gets
  // both.
  impl->build_view(context);
  impl->build_window(context);
  impl->build_menu(context);
  return std::shared_ptr<GtkWindowShell>(new GtkWindowShell(std::move(impl)));
}

std::expected<OpenedShell, int> open_window_shell(const AppContext& context, int argc, char** argv,
                                                  const std::function<void()>& claim) {
  auto shell = open_gtk_shell(context, argc, argv, claim);
  if (!shell) return std::unexpected(shell.error());
  OpenedShell opened;
  std::shared_ptr<GtkWindowShell> held = *shell;
  opened.shell = held;
  // `run` shares ownership, so the shell lives at least as long as that function. `quit` holds it
  // weakly and does nothing after the shell's end.
  opened.run = [held] { return held->run(); };
  opened.quit = [weak = std::weak_ptr<GtkWindowShell>(held)] {
    // The menu's Quit, taken on the GTK thread.
    gtk_post([weak] {
      // Goes through the menu handler, so the program's own way of quitting runs instead of the
      // loop being stopped directly.
      if (auto shell_now = weak.lock()) shell_now->impl_->menu_event("quit");
    });
  };
  return opened;
}

}  // namespace noxel_app
