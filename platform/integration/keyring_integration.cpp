// The keyring against a real Secret Service.
//
// Runs under `dbus-run-session` on a private session bus that starts nothing by itself. The run
// points HOME and the XDG folders at a fresh temporary folder, starts GNOME Keyring there (secrets
// component only, unlocked with a throw-away password passed on its standard input), and at the end
// stops the daemon and removes the folder, so nothing is left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/keyring.hpp"
#include "testkit/tempdir.hpp"
#include "util/fd.hpp"
#include "util/spawn.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// How long the keyring daemon may take to come up on the bus or to end: minutes, since it is
// another program, which a loaded machine may run late. Each wait ends as soon as it has.
constexpr std::chrono::minutes kPatience{5};

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  for (std::size_t got = 0; got < bytes;) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : raw) {
    static constexpr char hexdig[] = "0123456789abcdef";
    out.push_back(hexdig[b >> 4]);
    out.push_back(hexdig[b & 15]);
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);  // shared; never unreffed
  if (!bus) {
    ADD_FAILURE() << "no session bus: " << error->message;
    g_clear_error(&error);
  }
  return bus;
}

// Calls a method and gives its reply, or none with a test failure.
GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
               const GVariantType* reply) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(session_bus(), dest, path, iface, method, args, reply,
                                              G_DBUS_CALL_FLAGS_NONE,
                                              static_cast<gint>(std::chrono::milliseconds(kPatience).count()), nullptr,
                                              &error);
  if (!out) {
    ADD_FAILURE() << method << ": " << error->message;
    g_clear_error(&error);
  }
  return out;
}

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";

// ---- The throw-away home and the keyring daemon of this run ----

class Session : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run this under dbus-run-session";
    home_ = std::make_unique<testkit::TempDir>();
    fs::path home = home_->path();
    for (const char* sub : {"data", "run", "cache", "config"}) fs::create_directory(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }

  void TearDown() override {
    stop_daemon();
    if (!home_) return;
    fs::path home = home_->path();
    home_.reset();
    EXPECT_FALSE(fs::exists(home)) << "the temporary home was not removed";
  }

  const fs::path& home() const { return home_->path(); }
  bool started() const { return daemon_.pid() > 0; }
  const std::string& password() const { return password_; }

  // Starts the daemon once and waits until it serves the Secret Service on the bus.
  void start_daemon() {
    if (daemon_.pid() > 0) return;
    password_ = random_hex(16);

    int log = open((home() / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    noxel_core::spawn::Command command{FERNHIVE_GNOME_KEYRING_DAEMON,
                                       {"--foreground", "--unlock", "--components=secrets"},
                                       {},
                                       {},
                                       noxel_core::spawn::Stream::pipe(),
                                       noxel_core::spawn::Stream::to(log),
                                       noxel_core::spawn::Stream::to(log)};
    for (char** e = environ; *e; ++e) command.environment.emplace_back(*e);
    auto started = noxel_core::spawn::start(command);
    close(log);
    ASSERT_TRUE(started) << "cannot start " << FERNHIVE_GNOME_KEYRING_DAEMON << ": " << started.error();
    daemon_ = std::move(*started);
    ASSERT_TRUE(noxel_core::fd::write_all(daemon_.input().get(), password_));
    daemon_.input().reset();

    using namespace std::chrono;
    auto deadline = steady_clock::now() + kPatience;
    while (true) {
      ASSERT_FALSE(daemon_.ended()) << "the keyring daemon ended: " << slurp(home() / "daemon.log");
      GVariant* owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             g_variant_new("(s)", kSecrets), G_VARIANT_TYPE("(b)"));
      ASSERT_TRUE(owned);
      gboolean has_owner = false;
      g_variant_get(owned, "(b)", &has_owner);
      g_variant_unref(owned);
      if (has_owner) break;
      ASSERT_LT(steady_clock::now(), deadline) << "the keyring daemon did not come up";
      std::this_thread::sleep_for(milliseconds(50));
    }
    // The service on the bus is the daemon started here, not one started some other way.
    GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", kSecrets), G_VARIANT_TYPE("(u)"));
    ASSERT_TRUE(owner);
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    ASSERT_EQ(static_cast<pid_t>(owner_pid), daemon_.pid());
  }

  void stop_daemon() {
    if (daemon_.pid() <= 0) return;
    daemon_.signal(SIGTERM);
    using namespace std::chrono;
    auto deadline = steady_clock::now() + kPatience;
    while (!daemon_.ended()) {
      if (steady_clock::now() > deadline) {
        ADD_FAILURE() << "the keyring daemon did not stop on SIGTERM";
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    daemon_.kill();
  }

 private:
  std::unique_ptr<testkit::TempDir> home_;
  noxel_core::spawn::Child daemon_;
  std::string password_;
};

Session* const session = static_cast<Session*>(testing::AddGlobalTestEnvironment(new Session));

// ---- Direct access to the Secret Service, as another program (such as secret-tool) would ----

using Attrs = std::vector<std::pair<std::string, std::string>>;

// The table owns copies of the texts, so it may outlive the attributes it was made from.
GHashTable* table_of(const Attrs& attrs) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& [k, v] : attrs) g_hash_table_insert(t, g_strdup(k.c_str()), g_strdup(v.c_str()));
  return t;
}

// Stores an item the way `secret-tool store` does: no schema, only the attributes given.
void plant(const Attrs& attrs, const std::string& secret) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_TRUE(service) << error->message;
  GHashTable* t = table_of(attrs);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  gboolean ok = secret_service_store_sync(service, nullptr, t, SECRET_COLLECTION_DEFAULT, "planted by hand", value,
                                          nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(t);
  g_object_unref(service);
  ASSERT_TRUE(ok) << error->message;
}

// How many items carry service=fernhive, locked or not.
int fernhive_items() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  EXPECT_TRUE(service);
  if (!service) return -1;
  GHashTable* t = table_of({{"service", "fernhive"}});
  GList* items = secret_service_search_sync(service, nullptr, t, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(t);
  g_object_unref(service);
  EXPECT_FALSE(error) << (error ? error->message : "");
  g_clear_error(&error);
  int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

std::string default_collection() {
  GVariant* r = call(kSecrets, kSecretsPath, kServiceIface, "ReadAlias", g_variant_new("(s)", "default"),
                     G_VARIANT_TYPE("(o)"));
  if (!r) return {};
  const char* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  std::string out = path;
  g_variant_unref(r);
  return out;
}

void lock_default_collection() {
  std::string collection = default_collection();
  ASSERT_NE(collection, "/");
  const char* objects[] = {collection.c_str()};
  GVariant* r = call(kSecrets, kSecretsPath, kServiceIface, "Lock",
                     g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), G_VARIANT_TYPE("(aoo)"));
  ASSERT_TRUE(r);
  g_variant_unref(r);
}

// Unlocks with the password through GNOME Keyring's own interface, which needs no prompt.
void unlock_default_collection(const std::string& password) {
  std::string collection = default_collection();
  GVariant* opened = call(kSecrets, kSecretsPath, kServiceIface, "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
  ASSERT_TRUE(opened);
  GVariant* output = nullptr;
  const char* session_path = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session_path);
  std::string session_object = session_path;
  g_variant_unref(output);
  g_variant_unref(opened);

  GVariant* secret = g_variant_new("(o@ay@ays)", session_object.c_str(),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                                   "text/plain");
  GVariant* r = call(kSecrets, kSecretsPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                     "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), secret), nullptr);
  if (r) g_variant_unref(r);
  GVariant* closed = call(kSecrets, session_object.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, nullptr);
  if (closed) g_variant_unref(closed);
}

// Counts the unlock requests and prompts this process sends to the Secret Service.
class UnlockWatch {
 public:
  UnlockWatch() { id_ = g_dbus_connection_add_filter(session_bus(), &UnlockWatch::filter, &count_, nullptr); }
  ~UnlockWatch() { g_dbus_connection_remove_filter(session_bus(), id_); }
  int count() const { return count_.load(); }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const char* member = g_dbus_message_get_member(message);
      if (member && (std::string_view(member) == "Unlock" || std::string_view(member) == "Prompt"))
        static_cast<std::atomic<int>*>(data)->fetch_add(1);
    }
    return message;
  }
  guint id_ = 0;
  std::atomic<int> count_{0};
};

// A key-shaped text built at run time.
std::string key_like(std::string_view prefix) { return std::string(prefix) + random_hex(20); }

// ---- Before the keyring daemon runs: the bus is there, the Secret Service is not ----

// The bus is there and no Secret Service answers on it: in a session of its own that is a keyring
// not running, which starting Fernhive again through scripts/run mends; under the keyring that
// scripts/run started for it (FERNHIVE_KEYRING names its folder), that keyring's daemon has ended.
TEST(WithoutSecretService, ReadsAndChangesSayTheKeyringIsOutOfReach) {
  if (session->started()) GTEST_SKIP() << "the keyring daemon is already running";
  struct Case {
    const char* own;  // FERNHIVE_KEYRING, if set
    std::string why;
  };
  const Case cases[] = {
      {nullptr,
       "no keyring is running in this session. Quit Fernhive and start it again with scripts/run, which starts GNOME "
       "Keyring for it when the session has none."},
      {"/home/you/.local/share/app.fernhive.mac/keyring",
       "the keyring that scripts/run started for Fernhive has stopped. Quit Fernhive (Ctrl+C in the terminal where it "
       "runs) and start it again with scripts/run: the keys saved in it are kept."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own ? c.own : "a session of its own");
    if (c.own) setenv("FERNHIVE_KEYRING", c.own, 1);
    else unsetenv("FERNHIVE_KEYRING");
    auto keys = noxel_platform::keyring::keychain();
    const std::string unreadable = "The keyring cannot be read, so a key saved for Anthropic cannot be used: " + c.why;
    EXPECT_EQ(keys.present("anthropic-api"), std::unexpected(unreadable));
    EXPECT_EQ(keys.get("anthropic-api"), std::unexpected(unreadable));
    EXPECT_EQ(keys.declared_scopes("anthropic-api"), std::unexpected(unreadable));
    auto saved = keys.save("anthropic-api", key_like("sk-"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "cannot reach the keyring: " + c.why);
    auto removed = keys.remove("anthropic-api");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "cannot reach the keyring: " + c.why);
  }
  unsetenv("FERNHIVE_KEYRING");
}

// ---- With GNOME Keyring running ----

class RealKeyring : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(session->start_daemon());
    ASSERT_EQ(fernhive_items(), 0);
  }
  // Each test removes what it stored.
  void TearDown() override { EXPECT_EQ(fernhive_items(), 0); }

  noxel_core::keychain::Keychain keys = noxel_platform::keyring::keychain();
};

TEST_F(RealKeyring, SavesReadsReplacesAndRemovesAKey) {
  std::string first = key_like("sk-");
  std::string second = key_like("sk-");
  EXPECT_EQ(keys.present("openai-api"), false);
  EXPECT_EQ(keys.get("openai-api"), std::nullopt);
  EXPECT_TRUE(keys.remove("openai-api"));  // nothing there is success

  ASSERT_TRUE(keys.save("openai-api", first));
  EXPECT_EQ(keys.present("openai-api"), true);
  EXPECT_EQ(keys.get("openai-api"), (noxel_core::connector::Credential{first, {}}));
  EXPECT_EQ(keys.declared_scopes("openai-api"), std::vector<std::string>{});

  ASSERT_TRUE(keys.save("openai-api", second));
  EXPECT_EQ(keys.get("openai-api"), (noxel_core::connector::Credential{second, {}}));
  EXPECT_EQ(fernhive_items(), 1);

  ASSERT_TRUE(keys.remove("openai-api"));
  EXPECT_EQ(keys.present("openai-api"), false);
  EXPECT_EQ(keys.get("openai-api"), std::nullopt);
  EXPECT_EQ(keys.declared_scopes("openai-api"), std::nullopt);
}

TEST_F(RealKeyring, FindsItemsAPersonAdded) {
  std::string token = key_like("gh-");
  ASSERT_NO_FATAL_FAILURE(
      plant({{"service", "fernhive"}, {"account", "github"}, {"scopes", " repo , read:org,, "}}, token + "\r\n"));
  ASSERT_NO_FATAL_FAILURE(plant({{"service", "fernhive"}, {"account", "notion"}}, key_like("ntn-") + "\n"));
  ASSERT_NO_FATAL_FAILURE(plant({{"service", "elsewhere"}, {"account", "github"}}, key_like("other-")));

  EXPECT_EQ(keys.present("github"), true);
  EXPECT_EQ(keys.get("github"), (noxel_core::connector::Credential{token, {"repo", "read:org"}}));
  EXPECT_EQ(keys.declared_scopes("github"), (std::vector<std::string>{"repo", "read:org"}));
  EXPECT_EQ(keys.declared_scopes("notion"), std::vector<std::string>{});

  // Saving over an item with scopes leaves one item, without them.
  std::string fresh = key_like("gh-");
  ASSERT_TRUE(keys.save("github", fresh));
  EXPECT_EQ(keys.get("github"), (noxel_core::connector::Credential{fresh, {}}));
  EXPECT_EQ(fernhive_items(), 2);

  ASSERT_TRUE(keys.remove("github"));
  ASSERT_TRUE(keys.remove("notion"));
  // The item of another service is not ours to touch; it goes with the temporary keyring.
}

TEST_F(RealKeyring, PresenceNeverAsksToUnlock) {
  std::string key = key_like("sk-");
  ASSERT_TRUE(keys.save("deepseek-api", key));
  ASSERT_NO_FATAL_FAILURE(lock_default_collection());
  {
    UnlockWatch watch;
    EXPECT_EQ(keys.present("deepseek-api"), true);
    EXPECT_EQ(keys.present("kimi-api"), false);
    EXPECT_EQ(watch.count(), 0);
    // Reading the key does ask; with no one to answer the prompt, the key cannot be read, which
    // is said as such (it is there: it must not read as no key).
    auto locked = keys.get("deepseek-api");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(),
              "The keyring cannot be read, so a key saved for DeepSeek cannot be used: the keyring is locked, and it "
              "was not unlocked. Unlock it (your desktop asks for its password), then try again.");
    EXPECT_GT(watch.count(), 0);
    // The keyring that scripts/run started has no desktop to ask: its password file is what
    // unlocks it, and what works is said instead.
    setenv("FERNHIVE_KEYRING", "/home/you/.local/share/app.fernhive.mac/keyring", 1);
    auto own = keys.get("deepseek-api");
    unsetenv("FERNHIVE_KEYRING");
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error(),
              "The keyring cannot be read, so a key saved for DeepSeek cannot be used: the keyring that scripts/run "
              "started for Fernhive is locked: its password file did not unlock it. Quit Fernhive, move "
              "/home/you/.local/share/app.fernhive.mac/keyring aside to start with an empty keyring, and start "
              "Fernhive again with scripts/run; Fernhive then asks for your keys again.");
  }
  ASSERT_NO_FATAL_FAILURE(unlock_default_collection(session->password()));
  EXPECT_EQ(keys.get("deepseek-api"), (noxel_core::connector::Credential{key, {}}));
  ASSERT_TRUE(keys.remove("deepseek-api"));
}

TEST_F(RealKeyring, ServesSeveralThreadsAtOnce) {
  std::string key = key_like("sk-");
  ASSERT_TRUE(keys.save("openrouter-api", key));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (keys.present("openrouter-api") != true) ++wrong;
        auto credential = keys.get("openrouter-api");
        if (!credential || !*credential || (*credential)->secret != key) ++wrong;
        if (keys.present("xai-api") != false) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(keys.remove("openrouter-api"));
}

TEST_F(RealKeyring, TheKeyNeverLeavesTheKeyring) {
  std::string marker = key_like("MARKER-");
  std::vector<std::string> messages;
  auto note = [&](const noxel_core::Result<void>& r) {
    if (!r) messages.push_back(r.error());
  };
  note(keys.save("Gemini-api", marker));
  note(keys.save("gemini-api", marker + " "));
  ASSERT_TRUE(keys.save("gemini-api", marker));
  ASSERT_EQ(keys.get("gemini-api"), (noxel_core::connector::Credential{marker, {}}));
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) EXPECT_EQ(m.find(marker), std::string::npos) << m;

  // Not in any process's arguments or environment (this one, the bus, the daemon).
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* file : {"cmdline", "environ"}) {
      std::ifstream in(entry.path() / file, std::ios::binary);
      if (!in) continue;
      std::ostringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str().find(marker), std::string::npos) << entry.path() / file;
    }
  }
  // Not in the daemon's output, and no file under the home holds it in clear.
  for (const auto& entry : fs::recursive_directory_iterator(session->home())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(slurp(entry.path()).find(marker), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(fs::exists(session->home() / "data" / "keyrings"));

  ASSERT_TRUE(keys.remove("gemini-api"));
}

}  // namespace
