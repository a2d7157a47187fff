// Showing an item through a file manager on a private session bus of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener.hpp"
#include "testkit/tempdir.hpp"
#include "util/spawn.hpp"

namespace noxel_platform::opener {
namespace {

// GDBus checks incoming calls against these argument types before on_call sees them, so on_call
// can unpack with a fixed format. ShowItems has no out arguments, hence the empty reply.
constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
    "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
    "</method></interface></node>";

// A bus daemon of its own, and a file manager on it that records what it was asked to show.
class FakeFileManager {
 public:
  // The order matters: the daemon must print its address before anything can connect, and the
  // object is registered before the name is requested, so whoever finds the name also finds the
  // object. The loop's thread comes last, when nothing is left to set up.
  FakeFileManager() {
    noxel_core::spawn::Command daemon{FERNHIVE_DBUS_DAEMON,
                                      {std::string("--config-file=") + FERNHIVE_SESSION_BUS_CONF, "--print-address=1",
                                       "--nofork"},
                                      {},
                                      {},
                                      noxel_core::spawn::Stream::null(),
                                      noxel_core::spawn::Stream::pipe(),
                                      noxel_core::spawn::Stream::null()};
    auto started = noxel_core::spawn::start(daemon);
    if (!started) throw std::runtime_error(started.error());
    daemon_ = std::move(*started);
    // Reading byte by byte stops right at the end of the address line and blocks until the daemon
    // has printed it, which also means that it is ready to be connected to. The newline is not
    // kept.
    char c = 0;
    while (::read(daemon_.output().get(), &c, 1) == 1 && c != '\n') address_ += c;

    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) throw std::runtime_error(error->message);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
    // Registration ties on_call to the context that is the thread's default at that moment. With
    // context_ pushed, calls are handled by thread_ once it runs the loop, not by the test's
    // thread, which is blocked inside reveal while it waits for the reply.
    g_main_context_push_thread_default(context_);
    registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (owned == nullptr) throw std::runtime_error(error->message);
    g_variant_unref(owned);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }

  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    // After the join no on_call can be running, so the object, the connection and the loop can be
    // taken down.
    thread_.join();
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  const std::string& address() const { return address_; }
  // A copy made under the lock, since on_call appends from the loop's thread.
  std::vector<std::pair<std::vector<std::string>, std::string>> shown() const {
    std::lock_guard held(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* manager = static_cast<FakeFileManager*>(self);
    if (std::string_view(method) == "ShowItems") {
      const gchar** uris = nullptr;
      const gchar* startup = nullptr;
      // This format allocates the array but borrows its strings from `parameters`. They are
      // therefore copied into `list`, and g_free below releases the array alone.
      g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
      std::vector<std::string> list;
      for (const gchar** at = uris; at != nullptr && *at != nullptr; ++at) list.emplace_back(*at);
      {
        std::lock_guard held(manager->mutex_);
        manager->shown_.emplace_back(std::move(list), startup);
      }
      g_free(uris);
    }
    // The reply goes out after the call is recorded, so a caller that has its answer will find the
    // call in shown().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  noxel_core::spawn::Child daemon_;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  // One entry for each ShowItems call: its addresses, then its startup id. Guarded by mutex_.
  std::vector<std::pair<std::vector<std::string>, std::string>> shown_;
};

// The environment names no display, so falling back to the parent folder would fail: a success can
// only come from the bus. The item is never created, as reveal does not look whether it exists. No
// waiting is needed before reading the calls, because reveal returns only after the reply.
TEST(OpenerFileManager, ShowsTheItemByItsFileAddressWithAStartupId) {
  FakeFileManager manager;
  testkit::TempDir dir;
  // No xdg-open anywhere on this PATH: showing must not need it.
  DesktopOpener opener({"PATH=" + (dir / "empty").string(), "DBUS_SESSION_BUS_ADDRESS=" + manager.address()});
  const fs::path item = dir / "made files" / "Report Q1.pdf";
  auto shown = opener.reveal(item);
  ASSERT_TRUE(shown) << shown.error();
  auto calls = manager.shown();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, std::vector<std::string>{"file://" + (dir / "made%20files" / "Report%20Q1.pdf").string()});
  EXPECT_TRUE(calls[0].second.starts_with("fernhive-")) << calls[0].second;
  EXPECT_NE(calls[0].second.find("_TIME"), std::string::npos) << calls[0].second;
}

}  // namespace
}  // namespace noxel_platform::opener
