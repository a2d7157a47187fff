/*
 * Runs the network commands end to end against fakes and checks their replies and what they leave
 * behind. Each test builds a NetRig: its shell passes a call to a real dispatcher, the commands
 * reach a NetFake through NetRelay clients, and settings, spend books and the catalog live in a
 * temporary directory. Tests then compare the reply, the settings file, the stored secrets and the
 * recorded requests. Most are tables with a new rig for each row, so rows share nothing but the
 * global CATALOG_REFRESHING flag, which the catalog tests wait on before they count requests.
 */
#include "shell/commands/network.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <expected>
#include <fstream>
#include <limits>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "providers/apiconfig.hpp"
#include "providers/catalog.hpp"
#include "providers/keychain.hpp"
#include "providers/spend.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"
#include "shell/routes.hpp"
#include "store/plan.hpp"
#include "store/provider.hpp"
#include "store/route.hpp"
#include "testkit/memory_secrets.hpp"
#include "testkit/tempdir.hpp"
#include "util/fileio.hpp"

namespace noxel_app {
namespace {

namespace connector = noxel_core::connector;
using noxel_core::spend::SpendBook;
using noxel_core::spend::Unit;

// Answers GETs by the start of their address; anything else is unreachable. Records every request.
class NetFake {
 public:
  // Setting the same prefix twice replaces the earlier answer. The lock is needed because a
  // catalog refresh runs in the background while the test thread uses the same fake.
  void answer(std::string prefix, std::uint16_t status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[std::move(prefix)] = connector::Response{status, std::move(body)};
  }
  std::expected<connector::Response, connector::TransportError> get(const connector::Request& request) {
    std::lock_guard lock(mu_);
    // The request is recorded before an answer is looked up, so an attempt that ends unreachable
    // still counts. The rows that expect one request from a service that is down depend on this.
    requests_.push_back(request);
    // The longest matching prefix wins. A request for ".../models/user" matches both ".../models"
    // and ".../models/user" when both are set and gets the second, whatever the order of the
    // answer calls. The pointer to the map's key stays valid because the lock is held until the
    // return.
    const std::string* best = nullptr;
    for (const auto& [prefix, response] : answers_) {
      if (request.url.starts_with(prefix) && (best == nullptr || prefix.size() > best->size())) best = &prefix;
    }
    if (best == nullptr) return std::unexpected(connector::TransportError::network("no route to host"));
    return answers_.at(*best);
  }
  // Returns a copy made under the lock, so a test can walk through it while a background request
  // is still being added.
  std::vector<connector::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Goes through requests(), which takes the lock itself. Locking here as well would deadlock,
  // since std::mutex is not recursive.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.url);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, connector::Response> answers_;
  std::vector<connector::Request> requests_;
};

// The commands take ownership of each client they ask for, while the fake must outlive them so
// that the test can read its record. So each client is a thin relay that shares the one fake. Its
// get is const, as Transport demands, and can still record because only the pointer is const, not
// the fake behind it.
class NetRelay final : public connector::Transport {
 public:
  explicit NetRelay(std::shared_ptr<NetFake> fake) : fake_(std::move(fake)) {}
  std::expected<connector::Response, connector::TransportError> get(const connector::Request& request) const override {
    return fake_->get(request);
  }

 private:
  std::shared_ptr<NetFake> fake_;
};

// Has to pass the shape check of save_key: its 24 characters hold no space, while the 15 of
// "sk-0123456789ab" are refused as too short.
constexpr std::string_view kNetTestKey = "sk-test-0123456789abcdef";

// Holds everything one command call touches. Members are destroyed in reverse order, so the
// dispatcher goes before the shell it points to and the temporary directory goes last; keep that
// order when adding members. The shell's handler captures this, so a rig must stay where it was
// built: its unique_ptr rules out copying and its own destructor keeps the compiler from adding a
// move.
struct NetRig {
  testkit::TempDir dir;
  std::shared_ptr<testkit::MemorySecrets> secrets = std::make_shared<testkit::MemorySecrets>();
  std::shared_ptr<NetFake> net = std::make_shared<NetFake>();
  // The commands' idea of now, fixed until a test changes it. Tests compute ages from it and
  // expect exactly this value in fetched_at and checked_at.
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000);
  std::shared_ptr<Shared> sh;
  std::shared_ptr<NetworkServices> services = std::make_shared<NetworkServices>();
  HeadlessShell shell;
  std::unique_ptr<Dispatcher> dispatcher;

  NetRig() {
    auto tokens = SpendBook::open_unit(dir.path() / "token-spend.json", Unit::Tokens);
    auto dollars = SpendBook::open_unit(dir.path() / "spend.json", Unit::Dollars);
    // Dollars come before tokens here. Both are SpendBooks, so swapping them would still compile
    // and give each unit the other's book.
    sh = make_shared_state(dir.path(), std::move(*dollars), std::move(*tokens), {}, {});
    // The service functions capture shared pointers by value, not the rig, so each keeps what it
    // needs alive by itself.
    services->keychain = [s = secrets] { return noxel_core::keychain::Keychain(s); };
    auto relay = [n = net] { return std::make_unique<NetRelay>(n); };
    // The return type is written out because relay() gives a unique_ptr to NetRelay, while the
    // three client functions have to return one to the Transport base. All of them lead to the
    // same fake, so one record covers every service.
    services->provider_client = [relay](noxel_core::provider::Provider) -> std::unique_ptr<connector::Transport> { return relay(); };
    services->own_client = [relay](const noxel_core::custom_ai::Address&) -> std::unique_ptr<connector::Transport> { return relay(); };
    services->openrouter_client = [relay]() -> std::unique_ptr<connector::Transport> { return relay(); };
    services->now = [c = clock] { return c->load(); };
    dispatcher = std::make_unique<Dispatcher>(sh, &shell);
    register_network_commands(*dispatcher, services);
    shell.on_invoke([this](Call call) { return dispatcher->invoke(std::move(call)); });
  }
  // The destructor's body runs before any member is destroyed, so the drain happens while the
  // shell, the state and the directory still exist.
  ~NetRig() { dispatcher->drain(); }

  // Sends a command through the shell and waits for its answer. If none comes, the test is marked
  // failed but goes on with the error "no answer", so the caller always has a Reply to look at. A
  // Reply carries JSON both as its value and as its error.
  Reply call(std::string name, json::Value args = json::Value::object()) {
    auto slot = shell.invoke(std::move(name), std::move(args));
    EXPECT_TRUE(shell.wait_answer(slot)) << "no answer";
    return slot->value_or(std::unexpected(json::Value("no answer")));
  }
  fs::path settings() const { return dir.path() / "api-routes.json"; }
  // None stands for a file that cannot be read, which is how the tests tell an absent file from an
  // empty one.
  std::optional<std::string> settings_text() const {
    auto text = noxel_core::fileio::read_file(settings());
    if (!text) return std::nullopt;
    return *text;
  }
  void write_settings(const std::string& text) const {
    // Binary mode keeps line ends as given, because tests compare the file byte for byte. The
    // temporary stream closes at the end of this statement, so the text is on disk when the
    // function returns.
    std::ofstream(settings(), std::ios::binary) << text;
  }
  // An empty list means that the account has no item, which lets a test tell a removed key from a
  // replaced one.
  std::vector<std::string> secrets_of(std::string_view account) const {
    std::vector<std::string> out;
    for (const auto& item : secrets->items(account)) out.push_back(item.secret);
    return out;
  }
  // Leaves the app lock broken, as a holder that failed would.
  void break_app_lock() {
    // The exception is caught here so that the test can go on; only the lock is left changed.
    // Commands that need the app afterwards answer with an error, such as "Settings are
    // unavailable" or "app lock".
    try {
      sh->app->with([](noxel_core::app::App&) -> int { throw std::runtime_error("failed holder"); });
    } catch (const std::runtime_error&) {
    }
  }
};

// Gives "missing" for a route without a row, so a comparison fails with a readable word instead of
// an exception.
std::string route_state_in(const json::Value& routes, std::string_view route) {
  for (const auto& row : routes) {
    if (row["route"] == route) return row["state"].get<std::string>();
  }
  return "missing";
}

// Settings with the own service as the only entry, built by the production writer so that their
// form matches what the commands read.
std::string r13_settings() {
  auto text = noxel_core::apiconfig::with_custom_ai(std::nullopt, "https://ai.example.com/v1", "llama-3");
  return *text;
}

// The rows follow the order in which save_key works: route, shape of the key, question to the
// provider, settings file, keyring. Each row stops at a later step and checks that nothing after
// that step has happened. The file comes before the keyring, so when the keyring fails a newly
// made entry stays.
TEST(SaveKey, AnswersAndStateFollowEachFailure) {
  const std::string r3_defaults = *noxel_core::apiconfig::with_key_defaults(std::nullopt, "R3");
  // The limit is a string where a number belongs. The entry is for R5 while the row saves a key
  // for R3, so a bad entry of another route is enough to stop the save.
  const std::string invalid = R"({"R5":{"max_input_tokens":"lots"}})";
  // Limits of 5 and 6, set apart from the defaults so that a save which overwrote an existing
  // entry with defaults would show.
  const std::string r3_small =
      *noxel_core::apiconfig::with_key_defaults(R"({"R3": {"max_input_tokens": 5, "max_output_tokens": 6}})", "R3");
  struct Case {
    std::string name;
    std::string route;
    std::string key;
    std::optional<std::string> file_before;
    int provider_status;  // 0: no answer
    bool keyring_fails;
    bool broken_lock;
    std::optional<std::string> error;  // none: success; a prefix of the sentence otherwise
    std::optional<std::string> file_after;
    std::vector<std::string> stored;
    bool checked_over_network;
  };
  const std::string key(kNetTestKey);
  const std::vector<Case> cases = {
      {"route without keys here", "R8", key, std::nullopt, 200, false, false, "Keys for that provider are not set here",
       std::nullopt, {}, false},
      {"own service route", "R13", key, std::nullopt, 200, false, false, "Keys for that provider are not set here",
       std::nullopt, {}, false},
      {"key too short", "R3", "sk-0123456789ab", std::nullopt, 200, false, false,
       "That does not look like an API key. Paste the whole key, with no spaces.", std::nullopt, {}, false},
      {"space inside", "R3", "sk-0123456 789abcdef", std::nullopt, 200, false, false,
       "That does not look like an API key. Paste the whole key, with no spaces.", std::nullopt, {}, false},
      {"provider refuses", "R3", key, std::nullopt, 401, false, false, "Anthropic", std::nullopt, {}, true},
      {"provider unreachable", "R3", key, std::nullopt, 0, false, false, "Anthropic", std::nullopt, {}, true},
      {"no file: created with defaults, trimmed key saved", "R3", "  " + key + "\n", std::nullopt, 200, false, false,
       std::nullopt, r3_defaults, {key}, true},
      {"existing entry left as it is", "R3", key, r3_small, 200, false, false, std::nullopt, r3_small, {key}, true},
      {"invalid entry stays: nothing written", "R3", key, invalid, 200, false, false, "", invalid, {}, true},
      {"keyring fails: new entry stays", "R3", key, std::nullopt, 200, true, false, "cannot reach the keyring",
       r3_defaults, {}, true},
      {"broken app lock", "R3", key, std::nullopt, 200, false, true, "Settings are unavailable", std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetRig rig;
    if (c.file_before) rig.write_settings(*c.file_before);
    // Status 0 sets no answer, which makes the fake report the host as unreachable. The body is
    // the same in each row, so only the status decides the outcome.
    if (c.provider_status != 0) rig.net.get()->answer("https://api.anthropic.com/", c.provider_status, "{}");
    if (c.keyring_fails) rig.secrets->store_fails = noxel_core::keychain::StoreError{};
    if (c.broken_lock) rig.break_app_lock();
    auto reply = rig.call("save_key", {{"route", c.route}, {"key", c.key}});
    if (c.error) {
      ASSERT_FALSE(reply);
      // An empty expected prefix matches any sentence; such rows only require that the command
      // fails with a text.
      EXPECT_TRUE(reply.error().get<std::string>().starts_with(*c.error)) << reply.error();
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(route_state_in(*reply, c.route), "ready");
    }
    EXPECT_EQ(rig.settings_text(), c.file_after);
    // A route for which for_route finds no provider has no key account. The name "x" then stands
    // for an account nothing was put under, which matches the empty list those rows expect.
    EXPECT_EQ(rig.secrets_of(noxel_core::provider::Provider::for_route(c.route) ? std::string(noxel_core::provider::Provider::for_route(c.route)->key_account()) : "x"),
              c.stored);
    EXPECT_EQ(!rig.net->requests().empty(), c.checked_over_network);
    // The count of running jobs must be back at zero after failures too, so each row checks it
    // whatever the reply was.
    EXPECT_EQ(*rig.sh->running, 0u);
  }
}

// An older key is planted before each call, so a row can tell whether it was kept, replaced or
// removed. Unlike save_key, this command undoes its change to the file when the keyring fails,
// since an address saved without its key change would leave the two out of step.
TEST(SaveOwnAi, ChecksTheServiceAndPutsTheSettingsBackWhenTheKeyringFails) {
  const std::string other = *noxel_core::apiconfig::with_key_defaults(std::nullopt, "R5");
  struct Case {
    std::string name;
    std::string address;
    std::string key;
    std::optional<std::string> file_before;
    bool service_answers;
    bool keyring_fails;
    std::optional<std::string> error;
    bool file_changed;
    std::vector<std::string> stored;
  };
  const std::string key(kNetTestKey);
  // A key of two spaces counts as empty, and saving it removes the old item. The last row adds a
  // line end to the file, so putting back parsed and rewritten settings instead of the original
  // bytes would be noticed.
  const std::vector<Case> cases = {
      {"bad address", "ftp://ai.example.com", "", std::nullopt, true, false, "", false, {"old-key-0123456789"}},
      {"bad key", "https://ai.example.com/v1", "not a key", std::nullopt, true, false,
       "That does not look like a key. Paste the whole key, with no spaces.", false, {"old-key-0123456789"}},
      {"service down", "https://ai.example.com/v1", key, std::nullopt, false, false, "", false, {"old-key-0123456789"}},
      {"empty key removes the item", "https://ai.example.com/v1", "  ", std::nullopt, true, false, std::nullopt, true, {}},
      {"key saved", "https://ai.example.com/v1", key, other, true, false, std::nullopt, true, {key}},
      {"keyring fails, no file before: absent again", "https://ai.example.com/v1", key, std::nullopt, true, true,
       "cannot reach the keyring", false, {}},
      {"keyring fails, file before: same bytes", "https://ai.example.com/v1", key, other + "\n", true, true,
       "cannot reach the keyring", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetRig rig;
    rig.secrets->plant("custom-ai-api", "old-key-0123456789");
    if (c.file_before) rig.write_settings(*c.file_before);
    // The command asks for the list at the given address plus "/models". The model sent below is
    // not in this list and is still accepted.
    if (c.service_answers) rig.net->answer("https://ai.example.com/v1/models", 200, R"({"data":[{"id":"m-one"},{"id":"m-two"}]})");
    if (c.keyring_fails) {
      // Both operations fail, so the row does not depend on whether the command clears or stores
      // first.
      rig.secrets->clear_fails = noxel_core::keychain::StoreError{};
      rig.secrets->store_fails = noxel_core::keychain::StoreError{};
    }
    auto reply = rig.call("save_own_ai", {{"address", c.address}, {"model", "not-listed"}, {"key", c.key}});
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().get<std::string>().starts_with(*c.error)) << reply.error();
      // Holds for each failing row: before the file step nothing was written, and after it the
      // change was put back, which for a file that did not exist means no file.
      EXPECT_EQ(rig.settings_text(), c.file_before);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["models"], (json::Value{"m-one", "m-two"}));
      // Row 7 is R13, the last of the eight rows; the ApiRoutes test fixes that position.
      auto r13 = (*reply)["routes"][7];
      EXPECT_EQ(r13["address"], "https://ai.example.com/v1");
      EXPECT_EQ(r13["model"], "not-listed");
      EXPECT_EQ(r13["has_key"], !c.stored.empty());
      auto settings = noxel_app::api_config(rig.dir.path());
      EXPECT_EQ(settings.count("R13"), 1u);
      // R5 is in the file beforehand only in rows that start with one, and it has to survive the
      // writing of R13.
      EXPECT_EQ(settings.count("R5"), c.file_before ? 1u : 0u);
    }
    // With a failing keyring the stored items are not compared; those rows are about the reply and
    // the file.
    if (!c.keyring_fails) {
      EXPECT_EQ(rig.secrets_of("custom-ai-api"), c.stored);
    }
    if (c.service_answers && !c.error) {
      auto requests = rig.net->requests();
      ASSERT_EQ(requests.size(), 1u);
      bool sent_key = false;
      // Looks for the exact bearer value among all headers, so the check does not depend on the
      // header's name or place.
      for (const auto& [name, value] : requests[0].headers) sent_key = sent_key || value == "Bearer " + key;
      EXPECT_EQ(sent_key, !c.stored.empty()) << "the key goes along only when there is one";
    }
    EXPECT_EQ(*rig.sh->running, 0u);
  }
}

// Covers three starts: a key without settings, settings with a failing keyring, and a broken app
// lock. The file is changed before the keyring here, and that change is not undone, in contrast to
// save_own_ai.
TEST(RemoveOwnAi, RemovesTheItemEvenWithoutSettingsAndKeepsOtherRoutes) {
  {
    NetRig rig;
    rig.secrets->plant("custom-ai-api", "old-key-0123456789");
    auto reply = rig.call("remove_own_ai");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(route_state_in(*reply, "R13"), "not_configured");
    EXPECT_FALSE((*reply)[7].contains("has_key"));
    EXPECT_TRUE(rig.secrets_of("custom-ai-api").empty());
    // Removing the entry must not create a settings file where there was none.
    EXPECT_FALSE(rig.settings_text());
  }
  {
    NetRig rig;
    // The inner call writes R5 and the outer one adds R13 to that text, so the test can see one
    // entry go and the other stay.
    auto both = *noxel_core::apiconfig::with_custom_ai(*noxel_core::apiconfig::with_key_defaults(std::nullopt, "R5"),
                                                       "https://ai.example.com/v1", "m");
    rig.write_settings(both);
    rig.secrets->clear_fails = noxel_core::keychain::StoreError{};
    auto reply = rig.call("remove_own_ai");
    ASSERT_FALSE(reply);
    auto settings = api_config(rig.dir.path());
    EXPECT_EQ(settings.count("R13"), 0u) << "the file change stays when the keyring fails";
    EXPECT_EQ(settings.count("R5"), 1u);
  }
  {
    NetRig rig;
    rig.break_app_lock();
    EXPECT_EQ(rig.call("remove_own_ai").error(), "Settings are unavailable");
  }
}

TEST(ApiRoutes, OwnServiceFieldsOnlyWithAnEntryAndTheKeyFromTheKeyring) {
  NetRig rig;
  auto plain = *rig.call("api_routes");
  // Other tests read rows by index and rely on this: eight rows, with R13 at 7.
  ASSERT_EQ(plain.size(), 8u);
  // Compares the whole row, so an extra field such as has_key or model would fail it too.
  EXPECT_EQ(plain[7], (json::Value{{"route", "R13"}, {"state", "not_configured"}}));
  rig.secrets->plant("custom-ai-api", "old-key-0123456789");
  EXPECT_EQ((*rig.call("api_routes"))[7].size(), 2u) << "a key alone adds nothing";

  rig.write_settings(r13_settings());
  auto with_entry = (*rig.call("api_routes"))[7];
  EXPECT_EQ(with_entry["has_key"], true);
  EXPECT_EQ(with_entry["model"], "llama-3");
  EXPECT_EQ(with_entry["state"], "ready");
  // The own service has its own remove command, so remove_key refuses R13. The item is therefore
  // cleared directly in the keyring to get an entry without a key.
  ASSERT_TRUE(rig.call("remove_key", {{"route", "R13"}}).error() == "Keys for that provider are not set here");
  (void)rig.secrets->clear("custom-ai-api");
  EXPECT_EQ((*rig.call("api_routes"))[7]["has_key"], false);
}

// Saved keys in a keyring this session cannot reach: Settings says so on each configured route,
// instead of "no key" (or the own service's "with no key"), and none of them is ready to run.
TEST(ApiRoutes, AKeyringThatCannotBeReadIsSaidOnEveryConfiguredRoute) {
  NetRig rig;
  rig.write_settings(*noxel_core::apiconfig::with_custom_ai(
      *noxel_core::apiconfig::with_key_defaults(std::nullopt, "R5"), "https://ai.example.com/v1", "m"));
  rig.secrets->plant("openai-api", "sk-0123456789abcdef0123");
  rig.secrets->plant("custom-ai-api", "old-key-0123456789");
  // The keys are planted first, so they exist but cannot be read. That is the state which must not
  // be reported as having no key.
  rig.secrets->unreachable = true;
  auto routes = *rig.call("api_routes");
  // Each key is named by its provider, as the person knows it, never by its account in the keyring.
  for (const auto& [index, provider] : {std::pair{1, "OpenAI"}, std::pair{7, "your own AI service"}}) {
    SCOPED_TRACE(provider);
    EXPECT_EQ(routes[index]["state"], "key_unreadable");
    EXPECT_EQ(routes[index]["key_error"],
              fmt::format("The keyring cannot be read, so a key saved for {} cannot be used: the session bus is not "
                          "running",
                          provider));
  }
  // Null means unknown. False would claim that no key is saved, which nobody can tell while the
  // keyring cannot be read.
  EXPECT_EQ(routes[7]["has_key"], nullptr);
  // R3 has no entry in the settings, so the keyring's trouble is not reported for it.
  EXPECT_EQ(route_state_in(routes, "R3"), "not_configured");
}

// Removing a key leaves the route's entry and its limits in place, byte for byte, so the state
// falls back to "no_key" and not to "not_configured".
TEST(RemoveKey, OnlyTheFourRoutesAndTheFileIsNotTouched) {
  NetRig rig;
  const std::string text = *noxel_core::apiconfig::with_key_defaults(std::nullopt, "R12");
  rig.write_settings(text);
  rig.secrets->plant("openrouter-api", std::string(kNetTestKey));
  EXPECT_EQ(route_state_in(*rig.call("api_routes"), "R12"), "ready");
  auto reply = rig.call("remove_key", {{"route", "R12"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(route_state_in(*reply, "R12"), "no_key");
  EXPECT_EQ(rig.settings_text(), text);
  EXPECT_EQ(rig.call("remove_key", {{"route", "R8"}}).error(), "Keys for that provider are not set here");
}

// Writes a saved catalog made of free models at price zero and paid ones at 1.0 and 2.0. The
// ASSERT at the end needs a void function and leaves only this helper when it fails; the calling
// test goes on.
void store_catalog(const fs::path& dir, std::uint64_t fetched_at, std::vector<std::string> free_ids,
                   std::vector<std::string> paid_ids) {
  noxel_core::catalog::Saved saved;
  saved.fetched_at = fetched_at;
  // The part of the id before the slash fills the third field: "a/paid" gives "a". An id without a
  // slash would be used whole.
  for (auto& id : paid_ids) saved.models.push_back({id, id, id.substr(0, id.find('/')), 1000, 1.0, 2.0, false, false});
  for (auto& id : free_ids) saved.models.push_back({id, id, id.substr(0, id.find('/')), 1000, 0.0, 0.0, true, false});
  // Paid and free models are added in two groups, so they are sorted into one order by id. The
  // lists that RouteModels expects follow this order.
  std::sort(saved.models.begin(), saved.models.end(), [](auto& a, auto& b) { return a.id < b.id; });
  ASSERT_TRUE(noxel_core::catalog::store(dir, saved));
}

// R12 lists the free models of the saved catalog and leaves out the paid ones. "openrouter/free"
// keeps its sorted place when the catalog has it and is put first when it does not. R13 offers the
// model in its settings, and nothing without an entry. An empty or unlisted route gives an empty
// list, not an error.
TEST(RouteModels, EachRouteHasItsSource) {
  struct Case {
    std::string route;
    std::vector<std::string> free_ids;
    json::Value expected;
  };
  for (const auto& c : std::vector<Case>{
           {"R12", {"m/x:free", "openrouter/free", "z/z:free"}, {"m/x:free", "openrouter/free", "z/z:free"}},
           {"R12", {"z/z:free", "m/x:free"}, {"openrouter/free", "m/x:free", "z/z:free"}},
           {"R13", {}, json::Value::array()},
           {"R1", {}, json::Value::array()},
           {"R2", {}, json::Value::array()},
           {"", {}, json::Value::array()},
       }) {
    SCOPED_TRACE(c.route);
    NetRig rig;
    store_catalog(rig.dir.path(), rig.clock->load(), c.free_ids, {"a/paid", "n/paid"});
    EXPECT_EQ(*rig.call("route_models", {{"route", c.route}}), c.expected);
    // The models come from what is saved or built in; choosing a route must not cause a download.
    EXPECT_TRUE(rig.net->requests().empty());
  }
  NetRig rig;
  rig.write_settings(r13_settings());
  EXPECT_EQ(*rig.call("route_models", {{"route", "R13"}}), (json::Value{"llama-3"}));
  auto anthropic = *rig.call("route_models", {{"route", "R3"}});
  ASSERT_FALSE(anthropic.empty());
  // The non-empty check above keeps this from passing on two empty lists.
  EXPECT_EQ(anthropic.size(), noxel_core::route::models_for("R3").size());
}

// The expected values are route, model and effort. With R3 and R12 ready and R3 as author, R12 is
// chosen; with R3 alone, the author's own route; with none ready, R12 all the same.
TEST(DefaultReviewer, PrefersAnotherReadyRouteThenTheAuthorThenOpenRouter) {
  struct Case {
    std::vector<std::string> ready;
    std::string author;
    json::Value expected;
  };
  for (const auto& c : std::vector<Case>{
           {{"R3", "R12"}, "R3", {"R12", "mistralai/mistral-small-2603", "high"}},
           {{"R3"}, "R3", {"R3", "claude-sonnet-5-5", "high"}},
           {{}, "R3", {"R12", "mistralai/mistral-small-2603", "high"}},
           {{"R13"}, "R3", {"R13", "mistralai/mistral-small-2603", "high"}},
       }) {
    NetRig rig;
    std::optional<std::string> text;
    // The text is passed along, so each round adds its entry to those before it. It stays empty
    // when no route is ready, and then no file is written.
    for (const auto& route : c.ready) {
      if (route == "R13") {
        text = *noxel_core::apiconfig::with_custom_ai(text, "https://ai.example.com/v1", "m");
        // R13 counts as ready with its entry alone, so no key is planted for it. The other routes
        // need both an entry and a key.
        continue;
      }
      text = *noxel_core::apiconfig::with_key_defaults(text, route);
      rig.secrets->plant(noxel_core::provider::Provider::for_route(route)->key_account(), std::string(kNetTestKey));
    }
    if (text) rig.write_settings(*text);
    EXPECT_EQ(*rig.call("default_reviewer", {{"route", c.author}}), c.expected) << c.expected;
  }
}

// Waits until the background refresh has ended (a busy machine may take long to run it).
void wait_refresh_done() {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (CATALOG_REFRESHING.load() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // On a timeout this fails the test but returns only from the helper, so the caller still runs
  // its next lines.
  ASSERT_FALSE(CATALOG_REFRESHING.load());
}

// One model that can be told apart by its id from both the saved ones and the key's own list.
// Prices are strings, as OpenRouter sends them.
constexpr std::string_view kNetPublicList =
    R"({"data":[{"id":"p/public","name":"Public","pricing":{"prompt":"0","completion":"0"}}]})";

// A catalog aged exactly 86,400 is still fresh, and one second more starts a refresh. An age of
// -500 means it was fetched later than the clock says; it must count as fresh, although a plain
// unsigned subtraction would wrap to a huge age.
TEST(ModelCatalog, AgeBoundaryAndOneRefreshAtATime) {
  struct Case {
    std::int64_t age;
    bool refreshes;
  };
  for (const auto& c : std::vector<Case>{{86'400, false}, {86'401, true}, {-500, false}, {0, false}}) {
    SCOPED_TRACE(c.age);
    // The flag is global, so a refresh started by an earlier row or test must end before this row
    // begins.
    wait_refresh_done();
    NetRig rig;
    // Computed with signed numbers because the age may be negative: 1,800,000,000 minus -500 gives
    // 1,800,000,500, and an age of 86,401 gives 1,799,913,599.
    const std::uint64_t fetched = static_cast<std::uint64_t>(static_cast<std::int64_t>(rig.clock->load()) - c.age);
    store_catalog(rig.dir.path(), fetched, {"m/x:free"}, {});
    CATALOG_REFRESHING.store(false);
    auto reply = rig.call("model_catalog");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["fetched_at"], fetched) << "the saved catalog is answered at once";
    EXPECT_EQ((*reply)["offline"], false);
    EXPECT_EQ((*reply)["recommended"]["checking"][0], "mistralai/mistral-small-2603");
    // Counting is only right after the refresh has ended. This relies on the flag being raised
    // before model_catalog answers; raised later, the wait could return at once and the count
    // would be too low. No answer is set here, so the refresh fails, and it still has to clear the
    // flag.
    wait_refresh_done();
    EXPECT_EQ(rig.net->requests().size(), c.refreshes ? 1u : 0u);
  }
  // While one refresh runs no other starts.
  NetRig rig;
  // Fetched at 1, so old that the call would start a refresh if the raised flag did not stop it.
  store_catalog(rig.dir.path(), 1, {"m/x:free"}, {});
  CATALOG_REFRESHING.store(true);
  ASSERT_TRUE(rig.call("model_catalog"));
  CATALOG_REFRESHING.store(false);
  // A refresh stores what it fetched and clears the flag. It starts after the call above, so a
  // refresh that call had started would have asked by the time this one has ended: one request.
  rig.net->answer("https://openrouter.ai/api/v1/models", 200, std::string(kNetPublicList));
  ASSERT_TRUE(rig.call("model_catalog"));
  wait_refresh_done();
  EXPECT_EQ(rig.net->requests().size(), 1u) << "no refresh started while one ran";
  auto stored = noxel_core::catalog::load(rig.dir.path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fetched_at, rig.clock->load());
  // The fetched list replaces the saved one as a whole: "m/x:free" is no longer first.
  EXPECT_EQ(stored->models.at(0).id, "p/public");
}

// Without a saved catalog the command downloads before it answers, instead of in the background,
// so these tests need no wait. With no network it answers with the built-in list, marked as
// offline and without a fetch time.
TEST(ModelCatalog, DownloadsWhenNothingIsSavedAndFallsBackToTheBuiltInList) {
  {
    NetRig rig;
    auto reply = *rig.call("model_catalog");
    EXPECT_EQ(reply["offline"], true);
    EXPECT_TRUE(reply["fetched_at"].is_null());
    EXPECT_EQ(reply["models"].size(), noxel_core::catalog::offline().size());
    EXPECT_FALSE(fs::exists(rig.dir.path() / noxel_core::catalog::kFileName)) << "nothing is written";
    EXPECT_EQ(rig.net->urls(), (std::vector<std::string>{"https://openrouter.ai/api/v1/models"}));
  }
  struct Case {
    std::string name;
    bool key;
    std::optional<std::string> per_key_body;
    std::vector<std::string> urls;
    std::string first_id;
  };
  const std::string user_list = R"({"data":[{"id":"u/mine","pricing":{"prompt":"0.000001","completion":"0.000001"}}]})";
  for (const auto& c : std::vector<Case>{
           {"no key: public list only", false, user_list, {"https://openrouter.ai/api/v1/models"}, "p/public"},
           {"key: its own list wins", true, user_list, {"https://openrouter.ai/api/v1/models/user"}, "u/mine"},
           {"key with an empty list: public list",
            true,
            R"({"data":[]})",
            {"https://openrouter.ai/api/v1/models/user", "https://openrouter.ai/api/v1/models"},
            "p/public"},
           {"key with a failing list: public list",
            true,
            std::nullopt,
            {"https://openrouter.ai/api/v1/models/user", "https://openrouter.ai/api/v1/models"},
            "p/public"},
       }) {
    SCOPED_TRACE(c.name);
    NetRig rig;
    if (c.key) rig.secrets->plant("openrouter-api", std::string(kNetTestKey));
    rig.net->answer("https://openrouter.ai/api/v1/models", 200, std::string(kNetPublicList));
    // A missing body turns into status 500, the failing list. The public prefix above also matches
    // this address, but the longer one wins.
    rig.net->answer("https://openrouter.ai/api/v1/models/user", c.per_key_body ? 200 : 500,
                    c.per_key_body.value_or("oops"));
    auto reply = *rig.call("model_catalog");
    EXPECT_EQ(reply["offline"], false);
    EXPECT_EQ(reply["fetched_at"], rig.clock->load());
    EXPECT_EQ(reply["models"][0]["id"], c.first_id);
    EXPECT_EQ(rig.net->urls(), c.urls);
    auto requests = rig.net->requests();
    if (c.key) {
      // The key's own list is asked for first, and its request carries the key as its only header.
      EXPECT_EQ(requests[0].headers, (std::vector<connector::Header>{{"Authorization", "Bearer " + std::string(kNetTestKey)}}));
    }
    // Says something only for rows with two requests: the second one goes to the public list and
    // must not carry the key along.
    EXPECT_TRUE(requests.back().headers.empty() || c.urls.size() == 1);
    // A list that was really downloaded is saved, unlike the built-in one.
    EXPECT_TRUE(noxel_core::catalog::load(rig.dir.path()));
  }
}

TEST(PlanPreflight, NoProjectAnswersTheEstimateSentenceWithoutAsking) {
  NetRig rig;
  EXPECT_EQ(rig.call("plan_preflight").error(), "no project is open");
  EXPECT_TRUE(rig.net->requests().empty());
  EXPECT_EQ(*rig.sh->running, 0u);
}

// Opens a new project whose two steps run on the given writer and reviewer models.
void open_project_with_plan(NetRig& rig, const std::string& route, const std::string& writer, const std::string& reviewer) {
  noxel_core::plan::Plan p;
  p.brief = "Write the quarterly update.";
  // The second step names the first one, so the plan is a chain of two and not two separate steps.
  p.stages = {noxel_core::plan::Stage{"s1", "Draft", "writer", "", {}, std::nullopt},
              noxel_core::plan::Stage{"s2", "Review", "reviewer", "", {"s1"}, std::nullopt}};
  p.team = {{"writer", route, writer, "low"}, {"reviewer", route, reviewer, "low"}};
  // The ASSERT lines leave only the lambda when they fail. The failure is recorded, but the test
  // goes on without a saved plan.
  rig.sh->app->with([&](noxel_core::app::App& app) {
    ASSERT_TRUE(app.create_project("Quarterly", "Write the quarterly update.", 100));
    auto saved = app.save_plan(noxel_core::plan::to_value(p), 101);
    ASSERT_TRUE(saved) << saved.error().front();
  });
}

// Both steps run on the same model, yet a free model causes one request and not two. The key is
// planted in each row, so the first row shows that the model decides whether to ask, not the key.
// An allowance that cannot be learned becomes null and the estimate still succeeds.
TEST(PlanPreflight, AsksForTheAllowanceOnlyForFreeModelsAndNeverFailsOnIt) {
  struct Case {
    std::string name;
    std::string route;
    std::string model;
    std::optional<std::string> allowance;  // none: OpenRouter unreachable
    std::size_t requests;
    json::Value free_remaining;
  };
  const std::string daily = R"({"data":{"free_model_daily_requests":{"used":49,"limit":50,"remaining":1}}})";
  for (const auto& c : std::vector<Case>{
           {"no free model", "R3", "claude-sonnet-5-5", daily, 0, nullptr},
           {"free model, allowance known", "R12", "openrouter/free", daily, 1, 1},
           {"free model, allowance without counts", "R12", "openrouter/free", R"({"data":{}})", 1, nullptr},
           {"free model, OpenRouter down", "R12", "openrouter/free", std::nullopt, 1, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    NetRig rig;
    open_project_with_plan(rig, c.route, c.model, c.model);
    rig.secrets->plant("openrouter-api", std::string(kNetTestKey));
    if (c.allowance) rig.net->answer("https://openrouter.ai/api/v1/key", 200, *c.allowance);
    auto reply = rig.call("plan_preflight");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["steps"], 2);
    EXPECT_EQ((*reply)["free_remaining"], c.free_remaining);
    EXPECT_EQ(rig.net->requests().size(), c.requests);
    EXPECT_EQ(*rig.sh->running, 0u) << "the estimate is not a counted job";
  }
  NetRig rig;
  rig.break_app_lock();
  EXPECT_EQ(rig.call("plan_preflight").error(), "app lock");
}

// Without a key the command answers with a sentence that says what to do. With one, a reply
// without any counts is still a success, stamped with the current time.
TEST(OpenRouterLimits, AnswersTheAllowanceOrTheSentence) {
  NetRig rig;
  auto missing = rig.call("openrouter_limits");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Connect OpenRouter in AI connections first");
  rig.secrets->plant("openrouter-api", std::string(kNetTestKey));
  rig.net->answer("https://openrouter.ai/api/v1/key", 200, R"({"data":{}})");
  auto reply = rig.call("openrouter_limits");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["checked_at"], rig.clock->load());
  EXPECT_EQ(*rig.sh->running, 0u);
}

TEST(SpendStatus, DollarsOnlyWhenSomeRouteHasDollarPrices) {
  // The prices in dollars are what make this a dollar route; an entry made by with_key_defaults
  // for R3 has none.
  const std::string dollar_route =
      R"({"R5":{"input_per_mtok_usd":1,"output_per_mtok_usd":2,"tool_call_usd":0,"max_input_tokens":1000,)"
      R"("max_output_tokens":1000,"max_tool_calls":0,"max_request_usd":1,"allowance_usd":5}})";
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool dollars;
  };
  for (const auto& c : std::vector<Case>{
           {"no file", std::nullopt, false},
           {"not JSON", "{", false},
           {"token routes only", *noxel_core::apiconfig::with_key_defaults(std::nullopt, "R3"), false},
           {"a dollar route", dollar_route, true},
       }) {
    SCOPED_TRACE(c.name);
    NetRig rig;
    if (c.file) rig.write_settings(*c.file);
    // With no dollar route the spend lock is not taken: a broken one goes unnoticed.
    try {
      rig.sh->spend.with([](SpendBook&) -> int { throw std::runtime_error("failed holder"); });
    } catch (const std::runtime_error&) {
    }
    auto reply = rig.call("spend_status");
    if (c.dollars) {
      // The error proves the other half: with a dollar route the broken lock is taken and
      // reported.
      EXPECT_EQ(reply.error(), "spend lock");
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE((*reply)["dollars"].is_null());
    EXPECT_EQ((*reply)["tokens"]["cap"], noxel_core::spend::default_cap(Unit::Tokens));
  }
  // A new rig is needed because the loop broke the spend lock in each of its own.
  NetRig rig;
  rig.write_settings(dollar_route);
  auto reply = *rig.call("spend_status");
  EXPECT_EQ(reply["dollars"]["cap"], 5.0);
  // Checks the JSON types as well as the values: a dollar cap stays a float even when it is whole,
  // as 5.0, while token caps are unsigned integers.
  EXPECT_TRUE(reply["dollars"]["cap"].is_number_float());
  EXPECT_TRUE(reply["tokens"]["cap"].is_number_unsigned());
}

// The amount is checked before the unit, so "euros" with -5 gets the sentence about the number.
// Then the unit must match exactly, with case, and last the rounded cap must be higher than the
// current one.
TEST(SpendRaise, ChecksInOrderAndRoundsToTheBooksUnits) {
  struct Case {
    std::string unit;
    json::Value cap;
    std::optional<std::string> error;
    std::uint64_t dollar_cap;  // micro-dollars afterwards
    std::uint64_t token_cap;
  };
  const auto d0 = noxel_core::spend::default_cap(Unit::Dollars);
  const auto t0 = noxel_core::spend::default_cap(Unit::Tokens);
  const double inf = std::numeric_limits<double>::infinity();
  // 7.5 dollars become 7,500,000 micro-dollars. 0.0000004 dollars are 0.4 of a unit, round to 0
  // and are refused as not higher. 600,000.5 tokens round up to 600,001, and 1e30 stops at the
  // largest 64-bit number. A cap equal to the current one, as in the last row, is refused too. A
  // wrong unit is quoted back with its quotes, backslashes and line ends escaped.
  for (const auto& c : std::vector<Case>{
           {"Tokens", 0, "type a cap as a number, such as 1000000", d0, t0},
           {"euros", -5, "type a cap as a number, such as 1000000", d0, t0},
           {"dollars", inf, "type a cap as a number, such as 1000000", d0, t0},
           {"Tokens", 2'000'000, "\"Tokens\" is not a unit. Use tokens or dollars", d0, t0},
           {"a\"b\\c\n", 2'000'000, "\"a\\\"b\\\\c\\n\" is not a unit. Use tokens or dollars", d0, t0},
           {"dollars", 7.5, std::nullopt, 7'500'000, t0},
           {"dollars", 0.0000004, "the new cap", d0, t0},
           {"dollars", 5, "the new cap", d0, t0},
           {"tokens", 600'000.5, std::nullopt, d0, 600'001},
           {"tokens", 1e30, std::nullopt, d0, std::numeric_limits<std::uint64_t>::max()},
           {"tokens", static_cast<double>(t0), "the new cap", d0, t0},
       }) {
    SCOPED_TRACE(c.unit + " " + c.cap.dump());
    NetRig rig;
    auto reply = rig.call("spend_raise", {{"unit", c.unit}, {"newCap", c.cap}});
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().get<std::string>().starts_with(*c.error)) << reply.error();
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_TRUE((*reply)["dollars"].is_null()) << "no route has dollar prices";
    }
    // Both books are read in each row, so a refused cap that was stored anyway, or one stored in
    // the other unit's book, would show.
    EXPECT_EQ(rig.sh->spend.with([](SpendBook& b) { return b.cap; }), c.dollar_cap);
    EXPECT_EQ(rig.sh->tokens.with([](SpendBook& b) { return b.cap; }), c.token_cap);
  }
  NetRig rig;
  EXPECT_FALSE(rig.call("spend_raise", {{"unit", "tokens"}, {"newCap", "7"}})) << "a cap is a JSON number";

  // A hold that a cap put on all AI work goes with a higher cap of that unit; any other hold stays.
  {
    NetRig held;
    const std::string reached = "stopped: the API token cap of 500,000 tokens is reached (500,000 used, 0 held, and "
                                "this request could use up to 9,000). Approve a higher cap in Usage to continue";
    // The latch gets nothing but this sentence, so its wording is all the command has to tell
    // which cap caused the hold. Changing how the sentence is phrased can therefore break the
    // release.
    held.sh->latch.trip(reached);
    ASSERT_TRUE(held.call("spend_raise", {{"unit", "dollars"}, {"newCap", 9}}));
    EXPECT_EQ(held.sh->latch.reason(), reached) << "a dollar cap does not lift the token cap's hold";
    ASSERT_TRUE(held.call("spend_raise", {{"unit", "tokens"}, {"newCap", 2'000'000}}));
    EXPECT_EQ(held.sh->latch.reason(), std::nullopt);
    // An empty reason is not enough; check has to let work through again as well.
    EXPECT_TRUE(held.sh->latch.check());
  }
  {
    NetRig held;
    const std::string charged = "stopped: Fernhive cannot tell whether the request was charged";
    held.sh->latch.trip(charged);
    ASSERT_TRUE(held.call("spend_raise", {{"unit", "tokens"}, {"newCap", 2'000'000}}));
    // This hold was not caused by a cap, so a higher cap does not answer it and the reason stays
    // as it was.
    EXPECT_EQ(held.sh->latch.reason(), charged);
  }
  struct Rounding {
    double amount;
    double scale;
    std::uint64_t units;
  };
  // The amount is multiplied by the scale and rounded with halves going up: 0.5 gives 1, where
  // rounding to even would give 0. The last amount is 2 to the 64th, one more than the type can
  // hold, so it has to be limited before the conversion, which is undefined for values out of
  // range.
  for (const auto& r : std::vector<Rounding>{{2.5, 1e6, 2'500'000},
                                             {0.0000004, 1e6, 0},
                                             {0.5, 1, 1},
                                             {1.5, 1, 2},
                                             {1.49, 1, 1},
                                             {1.8446744073709552e19, 1, std::numeric_limits<std::uint64_t>::max()}}) {
    EXPECT_EQ(cap_units(r.amount, r.scale), r.units) << r.amount;
  }
}

}  // namespace
}  // namespace noxel_app
