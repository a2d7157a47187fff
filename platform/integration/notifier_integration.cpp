// Desktop notices against a real D-Bus notification service: a small one of the test's own,
// which advertises actions, on the private session bus `dbus-run-session` gives the test (a bus
// that starts nothing by itself). It records every notice it is given and can send the "clicked"
// signal back, as a desktop does when the person clicks a notice.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifier.hpp"

namespace {

using namespace std::chrono_literals;

// How long a notice or a click may take to arrive before the test fails: minutes, since the
// service and the bus are other programs, which a loaded machine may run late. Each wait ends as
// soon as what it waits for has come.
constexpr auto kPatience = 5min;

// This description becomes the interface info that `run()` registers for the service object. GDBus
// checks incoming calls against it, so a call to an undeclared method, or one with other argument
// types, is answered with an error before `method()` sees it. The types declared for Notify must
// therefore agree with the format string that `method()` unpacks them with.
constexpr const char* kServiceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

struct Received {
  std::string app_name;
  // Zero asks for a new notice; any other value is the id of an earlier notice to take the place
  // of.
  std::uint32_t replaces = 0;
  std::string title;
  std::string body;
  std::vector<std::string> actions;
  std::uint32_t given = 0;  // the id the service answered
  // The unique bus name of the caller, which `invoke_action()` uses as the destination of its
  // signal.
  std::string sender;
};

// The notification service, on a thread and a connection of its own.
class NoticeService {
 public:
  // Returns only once `run()` has stored an outcome in `ready_`, good or bad. By then `context_`,
  // `loop_` and `connection_` are set, so the other methods can use them from the test's thread.
  // The caller must still check `ready()`.
  NoticeService() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [this] { return ready_.has_value(); });
  }
  ~NoticeService() {
    // The quit is queued on the service's context and not called from here: the thread publishes
    // `ready_` before it enters `g_main_loop_run()`, which would undo a quit that came earlier. A
    // queued one waits until the loop runs.
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
  }

  // Needs no lock: `ready_` is written once, before the constructor returns.
  bool ready() const { return ready_.value_or(false); }

  // Hands out a copy, since the service thread may append to `received_`, and so move its
  // elements, while the caller still reads.
  std::vector<Received> received() {
    std::lock_guard hold(mutex_);
    return received_;
  }

  // Waits until `count` notices came in.
  bool wait_for(std::size_t count) {
    std::unique_lock hold(mutex_);
    // The condition is tested before sleeping, so notices that came in before the call count too.
    // The result is false only if `kPatience` runs out first.
    return changed_.wait_for(hold, kPatience, [&] { return received_.size() >= count; });
  }

  // Call this only after `ready()` was true, since `connection_` is null when the bus could not be
  // reached. The signal goes to the notice's sender alone and carries the id the service answered
  // with.
  void invoke_action(const Received& notice, const char* action) {
    g_dbus_connection_emit_signal(connection_, notice.sender.c_str(), "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", notice.given, action), nullptr);
    // Emitting only queues the message; the flush blocks until it has been written to the bus.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  void run() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // GDBus delivers the calls for an object in the context that was the thread default when the
    // object was registered. This must come before the registration, or `method()` would not run
    // in this thread's loop.
    g_main_context_push_thread_default(context_);
    bool owned = false;
    GError* failure = nullptr;
    const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // Without an address there is no connection, the block below is skipped, and `ready_` becomes
    // false.
    connection_ = address == nullptr ? nullptr
                  : g_dbus_connection_new_for_address_sync(
                        address,
                        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                        nullptr, nullptr, &failure);
    if (connection_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kServiceXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&NoticeService::method, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that finds the name
      // owned also finds the object. Calls that arrive before the loop starts wait in the context.
      g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      // The registration holds its own reference to the interface info.
      g_dbus_node_info_unref(info);
      GVariant* answer = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          static_cast<gint>(std::chrono::milliseconds(kPatience).count()), nullptr, &failure);
      if (answer != nullptr) {
        guint32 code = 0;
        g_variant_get(answer, "(u)", &code);
        // Any reply code but 1 counts as not owning the name and leaves `ready()` false.
        owned = code == 1;
        g_variant_unref(answer);
      }
    }
    // At most one error can be held here, since the name is requested only if connecting
    // succeeded.
    if (failure != nullptr) g_error_free(failure);
    {
      std::lock_guard hold(mutex_);
      // Stored on failure as well: having a value is what releases the constructor, and the value
      // itself tells whether the service can be used.
      ready_ = owned;
    }
    changed_.notify_all();
    // Runs even when the setup failed, because the destructor stops this thread through the loop.
    g_main_loop_run(loop_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs on the service thread, from the loop in `run()`, and answers each call through
  // `invocation`. The last branch needs no test of the name: the interface declares four methods,
  // and the other three are handled before it.
  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NoticeService*>(data);
    const std::string_view called = name;
    if (called == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (called == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "fernhive", "1", "1.2"));
    } else if (called == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      Received notice;
      const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The `&s` strings point into `parameters` and are copied below, while the iterator and the
      // hints are owned here and must be released. Icon, hints and timeout are taken out only
      // because the format covers the whole argument tuple.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &notice.replaces, &icon, &title, &body, &actions, &hints,
                    &timeout);
      notice.app_name = app;
      notice.title = title;
      notice.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) notice.actions.emplace_back(action);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      notice.sender = sender;
      {
        std::lock_guard hold(self->mutex_);
        // A replacing notice keeps the id it names, and a new one gets the next number. The id is
        // set before the push because `received_` stores a copy.
        notice.given = notice.replaces != 0 ? notice.replaces : ++self->next_id_;
        self->received_.push_back(notice);
      }
      self->changed_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notice.given));
    }
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> ready_;
  std::vector<Received> received_;
  // Incremented before use, so the first new notice gets 41. The test's own ids, 200 to 202, thus
  // differ from those the service gives.
  std::uint32_t next_id_ = 40;
};

// Counts the clicks the notifier reports.
struct Clicks {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  void add() {
    {
      std::lock_guard hold(mutex);
      ++count;
    }
    changed.notify_all();
  }
  // `wanted` is a total since the start, not a number of further clicks, and a higher total also
  // satisfies it.
  bool wait_for(int wanted) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, kPatience, [&] { return count >= wanted; });
  }
  int now() {
    std::lock_guard hold(mutex);
    return count;
  }
};

TEST(Notifier, NoticesReachTheServiceReplaceTheirNamesakeAndClicksComeBack) {
  ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  noxel_platform::notices::Notifier notifier("Fernhive");
  Clicks clicks;
  notifier.on_click([&clicks] { clicks.add(); });

  // No service on the bus yet: the request fails with a message and nothing waits for it.
  auto refused = notifier.notify(201, "Fernhive test notification", "first");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());

  NoticeService service;
  ASSERT_TRUE(service.ready());

  struct Case {
    std::uint32_t id;
    std::string title;
    std::string body;
    std::optional<std::size_t> replaces;  // the earlier notice on the screen it must replace
  };
  const std::vector<Case> cases = {
      {200, "Fernhive needs your input", "1 new item needs your input. Open the Decision inbox to review.", std::nullopt},
      {201, "Fernhive test notification", "Notifications open your Decision inbox. They never approve work.", std::nullopt},
      {200, "Fernhive needs your input", "2 new items need your input. Open the Decision inbox to review.", 0},
      {202, "Run finished", "The run ended.", std::nullopt},
      {201, "Fernhive test notification", "again", 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto shown = notifier.notify(c.id, c.title, c.body);
    ASSERT_TRUE(shown) << i << ": " << shown.error();
    // The refused notice never reached the service, so case `i` is the record at index `i`.
    ASSERT_TRUE(service.wait_for(i + 1)) << i;
    const auto got = service.received();
    const Received& notice = got[i];
    EXPECT_EQ(notice.app_name, "Fernhive") << i;
    EXPECT_EQ(notice.title, c.title) << i;
    EXPECT_EQ(notice.body, c.body) << i;
    // Actions travel as pairs of key and label: here the key is "default" and the label "Open".
    EXPECT_EQ(notice.actions, (std::vector<std::string>{"default", "Open"})) << i;
    // The service answers the five cases with 41, 42, 41, 43 and 42. Case 2 must therefore ask to
    // replace 41, case 4 must ask to replace 42, and the others must send 0.
    EXPECT_EQ(notice.replaces, c.replaces ? got[*c.replaces].given : 0u) << i;
  }

  // Only the "default" action is a click, on whichever notice it was.
  const auto got = service.received();
  // Sent ahead of both real clicks on the same connection, so it is also delivered ahead of them.
  service.invoke_action(got[1], "other");
  service.invoke_action(got[0], "default");
  ASSERT_TRUE(clicks.wait_for(1));
  service.invoke_action(got[3], "default");
  ASSERT_TRUE(clicks.wait_for(2));
  // `wait_for()` accepts any total of two or more, so the exact number is checked separately.
  EXPECT_EQ(clicks.now(), 2);
}

}  // namespace
