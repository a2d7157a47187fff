#include "platform/keyring.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace noxel_platform::keyring {

namespace {

using noxel_core::keychain::StoreError;
using noxel_core::keychain::StoredItem;

// The Secret Service on the session bus.
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kSecretsInterface = "org.freedesktop.Secret.Service";

// Items are stored under this schema name; look-ups ignore the name (SECRET_SCHEMA_DONT_MATCH_NAME).
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "fernhive.Key";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {"scopes", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Holds the error a call reports and frees it at the end of the scope.
struct ErrorSlot {
  GError* error = nullptr;
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { g_clear_error(&error); }
};

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The attributes that pick the items of one account. The table borrows `account`.
TablePtr attributes_of(const std::string& account) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>("fernhive"));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return TablePtr(table);
}

using BusPtr = std::unique_ptr<GDBusConnection, Unref>;

// A connection of our own to the session bus, kept between calls: a new connection and its
// handshake would cost more than the look-up itself. It is replaced when it was closed (the bus
// went away) or when the session bus's address changed. Being our own, its closing never ends
// the program, as closing the shared connection would.
BusPtr session_bus(GError** error) {
  static std::mutex mutex;
  static GDBusConnection* kept = nullptr;
  static std::string kept_address;
  gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (found == nullptr) return nullptr;
  std::string address(found);
  g_free(found);
  std::lock_guard held(mutex);
  if (kept != nullptr && (g_dbus_connection_is_closed(kept) || kept_address != address)) {
    g_object_unref(kept);
    kept = nullptr;
  }
  if (kept == nullptr) {
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    kept = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, error);
    if (kept == nullptr) return nullptr;
    kept_address = address;
  }
  return BusPtr(G_DBUS_CONNECTION(g_object_ref(kept)));
}

// A fresh connection to the Secret Service for each call: a daemon that restarted in between
// leaves nothing stale behind.
ServicePtr open_service(SecretServiceFlags flags, GError** error) {
  return ServicePtr(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, flags, nullptr, error));
}

// Errors that mean no keyring answered at all, as opposed to a keyring that refused.
bool means_unreachable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_BROKEN_PIPE:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Why items that exist could not be read.
constexpr std::string_view kLocked =
    "the keyring is locked, and it was not unlocked. Unlock it (your desktop asks for its password), then try again.";

// The keyring that scripts/with-keyring started for this program, when it did: the folder it keeps
// the keyring in, which it hands on in FERNHIVE_KEYRING. Nothing else asks that keyring for its
// password, and it stops only when its script or its daemons are ended, so what the person can do
// about it differs from a desktop's keyring.
std::optional<std::string> own_keyring() {
  const char* folder = std::getenv("FERNHIVE_KEYRING");
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  return std::string(folder);
}

constexpr std::string_view kOwnStopped =
    "the keyring that scripts/run started for Fernhive has stopped. Quit Fernhive (Ctrl+C in the terminal where it "
    "runs) and start it again with scripts/run: the keys saved in it are kept.";
constexpr std::string_view kOwnLocked =
    "the keyring that scripts/run started for Fernhive is locked: its password file did not unlock it. Quit Fernhive, "
    "move {} aside to start with an empty keyring, and start Fernhive again with scripts/run; Fernhive then asks for "
    "your keys again.";

std::string locked() {
  if (auto folder = own_keyring()) return fmt::format(fmt::runtime(kOwnLocked), *folder);
  return std::string(kLocked);
}

std::string message_of(const GError* e) { return e && e->message ? e->message : "unknown error"; }

// Whether a program of that name is on the PATH.
bool installed(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    if (!folder.empty() && noxel_core::fd::may_execute(std::filesystem::path(folder) / std::string(program))) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// What the person can do when no keyring runs: install what starting one needs, or start the
// program again the way that starts one (it runs: the person is reading this in it).
std::string keyring_advice() {
  std::vector<std::string_view> packages;
  if (!installed("gnome-keyring-daemon")) packages.emplace_back("gnome-keyring");
  if (!installed("dbus-daemon")) packages.emplace_back("dbus-daemon");
  if (packages.empty())
    return "Quit Fernhive and start it again with scripts/run, which starts GNOME Keyring for it when the session has "
           "none.";
  std::string names = packages.size() == 1 ? std::string(packages[0]) : fmt::format("{} and {}", packages[0], packages[1]);
  std::string listed = packages.size() == 1 ? std::string(packages[0]) : fmt::format("{} {}", packages[0], packages[1]);
  return fmt::format(
      "Fernhive can start GNOME Keyring for itself, but {} {} not installed. Install {} with: sudo apt-get install {}, "
      "then quit Fernhive and start it again with scripts/run.",
      names, packages.size() == 1 ? "is" : "are", packages.size() == 1 ? "it" : "them", listed);
}

// The session has no bus at all (none given, and none could be started on demand).
bool no_session_bus() {
  GError* probe = nullptr;
  BusPtr bus = session_bus(&probe);
  g_clear_error(&probe);
  return !bus;
}

// Why no keyring answered: in plain words when the cause is a missing bus or a missing Secret
// Service, with what to do about it; otherwise the library's own message. The keyring that
// scripts/run started is said to have stopped, whichever of its bus and its daemon went.
std::string out_of_reach(const GError* e) {
  const bool no_bus = no_session_bus();
  const bool no_service = e && e->domain == G_DBUS_ERROR &&
                          (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  if ((no_bus || no_service) && own_keyring()) return std::string(kOwnStopped);
  if (no_bus) return "no keyring is running, because this session has no D-Bus session bus. " + keyring_advice();
  if (no_service) return "no keyring is running in this session. " + keyring_advice();
  return message_of(e);
}

StoreError unreachable(const GError* e) { return {StoreError::Unreachable, e ? e->code : 0, out_of_reach(e)}; }

StoreError from_call(const GError* e) {
  if (!e || means_unreachable(e)) return unreachable(e);
  return {StoreError::Refused, e->code, message_of(e)};
}

}  // namespace

std::expected<bool, StoreError> SecretServiceStore::exists(std::string_view account) const {
  // One SearchItems call on the session bus: no service or item objects are made, which would
  // cost several round trips each. It matches on service and account only, as every look-up
  // does, and finds locked items without unlocking them.
  ErrorSlot error;
  BusPtr bus = session_bus(&error.error);
  if (!bus) return std::unexpected(unreachable(error.error));
  std::string name(account);
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", "fernhive");
  g_variant_builder_add(&attributes, "{ss}", "account", name.c_str());
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kSecretsName, kSecretsPath, kSecretsInterface, "SearchItems",
                                                g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error.error);
  if (!reply) return std::unexpected(from_call(error.error));
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  GVariant* locked = g_variant_get_child_value(reply, 1);
  const bool found = g_variant_n_children(unlocked) > 0 || g_variant_n_children(locked) > 0;
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return found;
}

std::expected<std::optional<StoredItem>, StoreError> SecretServiceStore::read(std::string_view account) const {
  ErrorSlot error;
  ServicePtr service = open_service(SECRET_SERVICE_OPEN_SESSION, &error.error);
  if (!service) return std::unexpected(unreachable(error.error));
  std::string name(account);
  TablePtr attributes = attributes_of(name);
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  ItemList found{secret_service_search_sync(service.get(), schema(), attributes.get(), flags, nullptr, &error.error)};
  // A search that failed found nothing: that is no answer, not "no item".
  if (found.items == nullptr && error.error != nullptr) return std::unexpected(from_call(error.error));
  for (GList* l = found.items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    StoredItem out{std::string(bytes ? bytes : "", bytes ? length : 0), std::nullopt};
    secret_value_unref(value);
    TablePtr item_attributes(secret_item_get_attributes(item));
    if (item_attributes) {
      if (auto* scopes = static_cast<const char*>(g_hash_table_lookup(item_attributes.get(), "scopes")))
        out.scopes = scopes;
    }
    return out;
  }
  if (found.items != nullptr) return std::unexpected(StoreError{StoreError::Locked, 0, locked()});
  return std::nullopt;
}

std::expected<void, StoreError> SecretServiceStore::clear(std::string_view account) {
  ErrorSlot error;
  ServicePtr service = open_service(SECRET_SERVICE_NONE, &error.error);
  if (!service) return std::unexpected(unreachable(error.error));
  std::string name(account);
  TablePtr attributes = attributes_of(name);
  // FALSE with no error means there was nothing to remove.
  if (!secret_service_clear_sync(service.get(), schema(), attributes.get(), nullptr, &error.error) && error.error)
    return std::unexpected(from_call(error.error));
  return {};
}

std::expected<void, StoreError> SecretServiceStore::store(std::string_view account, std::string_view secret) {
  ErrorSlot error;
  ServicePtr service = open_service(SECRET_SERVICE_OPEN_SESSION, &error.error);
  if (!service) return std::unexpected(unreachable(error.error));
  std::string name(account);
  TablePtr attributes = attributes_of(name);
  std::string label = "Fernhive: " + name;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  gboolean stored = secret_service_store_sync(service.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value, nullptr, &error.error);
  secret_value_unref(value);
  if (!stored) return std::unexpected(from_call(error.error));
  return {};
}

noxel_core::keychain::Keychain keychain() {
  return noxel_core::keychain::Keychain(std::make_shared<SecretServiceStore>());
}

}  // namespace noxel_platform::keyring
