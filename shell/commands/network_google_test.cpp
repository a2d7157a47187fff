#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "providers/http.hpp"
#include "providers/keychain.hpp"
#include "providers/spend.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"
#include "shell/commands/network.hpp"
#include "shell/shared.hpp"
#include "sources/connector.hpp"
#include "sources/google_docs.hpp"
#include "testkit/http_access.hpp"
#include "testkit/loopback_server.hpp"
#include "testkit/memory_secrets.hpp"
#include "testkit/recording_opener.hpp"
#include "testkit/tempdir.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace noxel_app {
namespace {

namespace connector = noxel_core::connector;
namespace gdocs = noxel_core::google_docs;
using noxel_core::Result;

// Compared word for word by the sign-in and the read tests, as both commands load the same client
// file.
constexpr std::string_view kNotSetUpSentence =
    "Google Docs is not set up on this computer. Add the OAuth client to google-oauth.json (see docs/GOOGLE.md)";
// Sits between "/d/" and "/edit" in `doc_link`; the read test expects exactly this part at the end
// of the address that is requested.
constexpr std::string_view kDocId = "1AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";
constexpr std::string_view kNotionPage = "0123456789abcdef0123456789abcdef";
// Cut off the front of an address by `LoopbackTokenForm`, and includes the slash, so what remains
// is a path without a leading one.
constexpr std::string_view kTokenPrefix = "https://oauth2.googleapis.com/";

std::string doc_link() { return "https://docs.google.com/document/d/" + std::string(kDocId) + "/edit"; }

// GETs answered by the longest matching start of their address (none: unreachable), and form posts
// answered from a script; every request is recorded.
class GoogleFakeWeb {
 public:
  // A second answer for the same prefix replaces the first.
  void answer(std::string prefix, std::uint16_t status, std::string body) {
    std::lock_guard lock(mu_);
    gets_[std::move(prefix)] = connector::Response{status, std::move(body)};
  }
  // One answer serves every form post until it is replaced. Before the first call a post fails as
  // unreachable.
  void answer_form(std::uint16_t status, std::string body) {
    std::lock_guard lock(mu_);
    form_ = gdocs::FormAnswer{status, std::move(body)};
  }
  // Called before each GET is answered, outside the fake's own lock.
  void on_get(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_get_ = std::move(hook);
  }
  // Takes the lock twice, with the hook run in between. A hook may therefore block for as long as
  // a test likes while other threads still read `requests()` or `posts()`.
  std::expected<connector::Response, connector::TransportError> get(const connector::Request& request) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_get_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    // Recorded before an answer is looked for, so a request to an unreachable address counts too.
    // While a hook is still waiting, its request is not yet in the list.
    requests_.push_back(request);
    const std::string* best = nullptr;
    for (const auto& [prefix, response] : gets_) {
      if (request.url.starts_with(prefix) && (best == nullptr || prefix.size() > best->size())) best = &prefix;
    }
    if (best == nullptr) return std::unexpected(connector::TransportError::network("no route to host"));
    return gets_.at(*best);
  }
  Result<gdocs::FormAnswer> post(std::string_view url, const std::vector<gdocs::FormField>& fields) {
    std::lock_guard lock(mu_);
    // Recorded even when no form answer is set, so a test can count attempts as well as successes.
    posts_.emplace_back(std::string(url), fields);
    if (!form_) return noxel_core::fail("no route to host");
    return *form_;
  }
  // Returns a copy, so the caller can look through it without the lock while further requests
  // arrive.
  std::vector<connector::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::pair<std::string, std::vector<gdocs::FormField>>> posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  // Mutable because the const readers lock it too. It guards every field below.
  mutable std::mutex mu_;
  std::function<void()> on_get_;
  std::map<std::string, connector::Response> gets_;
  std::optional<gdocs::FormAnswer> form_;
  std::vector<connector::Request> requests_;
  std::vector<std::pair<std::string, std::vector<gdocs::FormField>>> posts_;
};

// Plays both roles a service client needs. It holds no state of its own beyond the shared web, so
// requests made through different relays end up in one record.
class GoogleFakeRelay final : public connector::Transport, public gdocs::FormPost {
 public:
  explicit GoogleFakeRelay(std::shared_ptr<GoogleFakeWeb> web) : web_(std::move(web)) {}
  std::expected<connector::Response, connector::TransportError> get(const connector::Request& request) const override {
    return web_->get(request);
  }
  Result<gdocs::FormAnswer> post_form(std::string_view url, const std::vector<gdocs::FormField>& fields) const override {
    return web_->post(url, fields);
  }

 private:
  std::shared_ptr<GoogleFakeWeb> web_;
};

// Form posts to Google's token endpoint sent to a plain HTTP server on 127.0.0.1 instead.
class LoopbackTokenForm final : public gdocs::FormPost {
 public:
  explicit LoopbackTokenForm(const testkit::LoopbackServer& server)
      : client_(noxel_core::http::HttpClientTestAccess::make({server.host()}, false, std::chrono::seconds(20))),
        base_(server.url("/")) {}
  Result<gdocs::FormAnswer> post_form(std::string_view url, const std::vector<gdocs::FormField>& fields) const override {
    // An address outside the token endpoint fails here instead of being sent on, so a sign-in that
    // posted elsewhere would show up as an error in the reply.
    if (!url.starts_with(kTokenPrefix)) return noxel_core::fail("not the token endpoint: " + std::string(url));
    return client_.post_form(base_ + std::string(url.substr(kTokenPrefix.size())), fields);
  }

 private:
  noxel_core::http::HttpClient client_;
  std::string base_;
};

// An unexpected success becomes "answered ..." with the reply in it, so a failed comparison shows
// what came back. A string error is given without JSON quotes, so tests can compare plain
// sentences.
std::string error_of(const Reply& reply) {
  if (reply) return "answered " + reply->dump();
  return reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
}

// One whole application state per test case. The dispatcher holds a pointer to `shell`, and
// handlers reach the rig through captured pointers, so it stays where it was built; the order of
// the members matters, since the dispatcher is declared last and destroyed first.
struct GoogleRig {
  testkit::TempDir dir;
  std::shared_ptr<testkit::MemorySecrets> secrets = std::make_shared<testkit::MemorySecrets>();
  std::shared_ptr<testkit::RecordingOpener> opener = std::make_shared<testkit::RecordingOpener>();
  std::shared_ptr<GoogleFakeWeb> web = std::make_shared<GoogleFakeWeb>();
  // When set, form posts go to this server instead of the fake.
  std::shared_ptr<testkit::LoopbackServer> token_server;
  std::shared_ptr<std::mutex> asked_mu = std::make_shared<std::mutex>();
  // Gets one entry for each service client asked for, holding its hosts. An empty list proves that
  // a command ended before it wanted any service.
  std::shared_ptr<std::vector<std::vector<std::string>>> hosts_asked = std::make_shared<std::vector<std::vector<std::string>>>();
  std::shared_ptr<Shared> sh;
  std::shared_ptr<NetworkServices> services = std::make_shared<NetworkServices>();
  HeadlessShell shell;
  std::unique_ptr<Dispatcher> dispatcher;

  GoogleRig() {
    namespace spend = noxel_core::spend;
    sh = make_shared_state(dir.path(), spend::SpendBook::unreadable(spend::Unit::Dollars, "test"),
                           spend::SpendBook::unreadable(spend::Unit::Tokens, "test"), {},
                           connector::Connectors::builtin());
    sh->opener = opener;
    // Each call makes a new keychain over the same secrets, so what a test plants is what the
    // command finds, and what the command saves is what `stored` sees.
    services->keychain = [s = secrets] { return noxel_core::keychain::Keychain(s); };
    // `token_server` is looked at when a client is made, not when the rig is built. A test may set
    // it later, as long as it does so before sending the command.
    services->service_client = [this](std::vector<std::string> hosts) {
      {
        std::lock_guard lock(*asked_mu);
        hosts_asked->push_back(hosts);
      }
      // The same relay serves reads and form posts; only the form side is exchanged when there is
      // a token server.
      auto relay = std::make_shared<GoogleFakeRelay>(web);
      ServiceClient client{relay, relay};
      if (token_server) client.form = std::make_shared<LoopbackTokenForm>(*token_server);
      return client;
    };
    // The dispatcher shares this object, so a test can still shorten the limit after the rig is
    // built.
    services->sign_in_limit = std::chrono::seconds(30);
    dispatcher = std::make_unique<Dispatcher>(sh, &shell);
    register_network_commands(*dispatcher, services);
    shell.on_invoke([this](Call call) { return dispatcher->invoke(std::move(call)); });
  }
  // Runs before any member is destroyed. A command still at work could otherwise call
  // `service_client`, which uses the rig through `this`.
  ~GoogleRig() { dispatcher->drain(); }

  // Returns at once with a slot that is empty until the answer arrives, so a test can act as the
  // browser or release a lock in between.
  std::shared_ptr<std::optional<Reply>> start(std::string name, json::Value args = json::Value::object()) {
    return shell.invoke(std::move(name), std::move(args));
  }
  // A missing answer is recorded as a failure but does not end the test, so an error reply stands
  // in for the empty slot instead of reading a value that is not there.
  Reply finish(const std::shared_ptr<std::optional<Reply>>& slot) {
    EXPECT_TRUE(shell.wait_answer(slot, 60)) << "no answer";
    return slot->value_or(std::unexpected(json::Value("no answer")));
  }
  Reply call(std::string name, json::Value args = json::Value::object()) {
    return finish(start(std::move(name), std::move(args)));
  }
  std::vector<std::vector<std::string>> asked() const {
    std::lock_guard lock(*asked_mu);
    return *hosts_asked;
  }
  void write_client() const {
    testkit::write_file(dir / "google-oauth.json",
                        R"({"client_id": "777777777777-qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq.apps.example",)"
                        R"( "client_secret": "XYZ-wwwwwwwwwwwwwwwwwwwwwwwwwwww"})");
  }
  // The assertion sits in a lambda that returns nothing, so a failure leaves only the lambda; the
  // test goes on without a project.
  void open_project() const {
    sh->app->with([](noxel_core::app::App& a) {
      auto made = a.create_project("Alpha", "A brief.", 1'700'000'000);
      ASSERT_TRUE(made) << made.error();
    });
  }
  // Gives every item of the account, so comparing with a list of one also proves that no second
  // item was left beside it.
  std::vector<std::string> stored(std::string_view account) const {
    std::vector<std::string> out;
    for (const auto& item : secrets->items(account)) out.push_back(item.secret);
    return out;
  }
  // Counts the folders directly under "sources"; loose files do not count, and no project or no
  // such folder gives 0. It takes the app lock, so it must not be called while the test holds that
  // lock.
  std::size_t source_count() const {
    return sh->app->with([](noxel_core::app::App& a) -> std::size_t {
      auto root = a.project_root();
      if (!root || !fs::exists(*root / "sources")) return 0;
      std::size_t n = 0;
      for (const auto& entry : fs::directory_iterator(*root / "sources")) n += entry.is_directory() ? 1 : 0;
      return n;
    });
  }
  // After a read: no job is left counted, and a refused read kept nothing while a read kept one
  // source. True when the read gave its answer.
  bool check_read(const Reply& reply, const std::optional<std::string>& error) const {
    // The job count has to be back at zero by the time the reply is in, for refused reads and
    // finished ones alike.
    EXPECT_EQ(sh->running->load(), 0u);
    if (error) {
      EXPECT_EQ(error_of(reply), *error);
      EXPECT_EQ(source_count(), 0u);
      // An expected refusal also gives false, so callers skip the checks on the document's
      // contents.
      return false;
    }
    EXPECT_TRUE(reply) << error_of(reply);
    // The expectation above does not stop the test, so this keeps an error reply from being read
    // as a document.
    if (!reply) return false;
    EXPECT_TRUE((*reply)["source"].is_string());
    EXPECT_EQ(source_count(), 1u);
    return true;
  }
  // Leaves the app lock broken, as a holder that failed would.
  void break_app_lock() const {
    // An exception that leaves the step while the lock is held is what breaks it. It then comes
    // out of `with` and is swallowed here, as only the broken lock is wanted.
    try {
      sh->app->with([](noxel_core::app::App&) -> int { throw std::runtime_error("failed holder"); });
    } catch (const std::runtime_error&) {
    }
  }
};

// Has no `key_error`, and tests compare whole values, so a status that carried an unexpected error
// would not match.
json::Value status_of(bool connected) { return json::Value{{"available", true}, {"connected", connected}}; }

// ---- the browser's side of a sign-in ----

// The decoded value of `key` in the query of an address.
std::string query_value(std::string_view url, std::string_view key) {
  // Without a question mark the search gives npos, and adding one wraps to 0, so the whole text is
  // taken as the query.
  std::string_view query = url.substr(url.find('?') + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The equals sign is part of the comparison, so asking for "code" does not stop at
    // "code_challenge=...".
    if (pair.starts_with(std::string(key) + "=")) return gdocs::decode(pair.substr(key.size() + 1));
    // The last pair has no "&" after it. Removing its length plus one would go past the end of the
    // view.
    if (pair.size() == query.size()) break;
    query.remove_prefix(pair.size() + 1);
  }
  // A missing key and a key with an empty value look the same to the caller.
  return {};
}

// The port of "http://127.0.0.1:PORT".
std::uint16_t redirect_port(const std::string& redirect) {
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
}

// What the sign-in listener answers a browser's request for `target`.
std::string browser_visit(std::uint16_t port, const std::string& target) {
  // The empty line at the end closes the request headers; without it the listener could go on
  // waiting for more.
  return testkit::loopback_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The address the opener was asked to open, once it was.
std::optional<std::string> wait_for_opened(const testkit::RecordingOpener& opener) {
  // The command opens the browser on its own time, so this polls every 10 milliseconds for up to
  // 30 seconds. The steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto requests = opener.requests();
    if (!requests.empty()) return requests.front().target;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string field(const std::vector<gdocs::FormField>& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  // Differs from an empty string, so a field that was not sent is told apart from one sent empty.
  return "(absent)";
}

// ---- status and disconnecting ----

TEST(GoogleDocsCommands, StatusFollowsTheKeyringAndNeverFails) {
  // `item` is what the keyring holds beforehand, `unreachable` makes reading it fail. The last
  // case plants a good sign-in and still expects `connected` false, because the command cannot see
  // it.
  struct Case {
    std::string name;
    std::optional<std::string> item;
    bool unreachable;
    bool connected;
  };
  const std::vector<Case> cases = {
      {"no item", std::nullopt, false, false},
      {"stored sign-in", gdocs::to_store("1//refresh"), false, true},
      {"empty item", "", false, false},
      {"keyring out of reach", gdocs::to_store("1//refresh"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoogleRig rig;
    if (c.item) rig.secrets->plant("google-docs", *c.item);
    rig.secrets->unreachable = c.unreachable;
    auto reply = rig.call("google_docs_status");
    ASSERT_TRUE(reply) << error_of(reply);
    json::Value want = status_of(c.connected);
    // A sign-in that may be saved but cannot be read is said, not shown as "not connected" alone.
    if (c.unreachable)
      want["key_error"] =
          "The keyring cannot be read, so a key saved for Google Docs cannot be used: the session bus is not running";
    EXPECT_EQ(*reply, want);
  }
}

TEST(GoogleDocsCommands, DisconnectRemovesTheSignIn) {
  // Removing a sign-in that is not there counts as success. Where the keyring refuses, the command
  // must answer the error and the item must still be stored.
  struct Case {
    std::string name;
    bool connected_before;
    bool removal_fails;
    std::optional<std::string> error;
    bool connected_after;
  };
  const std::vector<Case> cases = {
      {"not connected", false, false, std::nullopt, false},
      {"connected", true, false, std::nullopt, false},
      {"keyring refuses", true, true, "The keyring could not remove the key (code 7).", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoogleRig rig;
    if (c.connected_before) rig.secrets->plant("google-docs", gdocs::to_store("1//refresh"));
    if (c.removal_fails) {
      // The 7 given here comes back in the sentence as "(code 7)", which shows that the store's
      // own code reaches the user.
      rig.secrets->clear_fails = noxel_core::keychain::StoreError{noxel_core::keychain::StoreError::Refused, 7, "no"};
    }
    auto reply = rig.call("disconnect_google_docs");
    if (c.error) {
      EXPECT_EQ(error_of(reply), *c.error);
    } else {
      ASSERT_TRUE(reply) << error_of(reply);
      EXPECT_EQ(*reply, status_of(false));
    }
    EXPECT_EQ(rig.stored("google-docs").empty(), !c.connected_after);
  }
}

// ---- signing in ----

TEST(GoogleDocsSignIn, WithoutTheClientFileNothingIsBoundOrOpened) {
  // A file whose identifier is only a blank is treated like no file at all: both cases expect the
  // same sentence.
  struct Case {
    std::string name;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt},
      {"empty identifier", R"({"client_id": " ", "client_secret": "XYZ-wwwwwwwwwwwwwwwwwwwwwwwwwwww"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoogleRig rig;
    if (c.file) testkit::write_file(rig.dir / "google-oauth.json", *c.file);
    auto reply = rig.call("connect_google_docs");
    EXPECT_EQ(error_of(reply), kNotSetUpSentence);
    // Neither the opener nor a service client was asked for, so the command stopped at loading the
    // client file.
    EXPECT_TRUE(rig.opener->requests().empty());
    EXPECT_TRUE(rig.asked().empty());
    EXPECT_EQ(rig.sh->running->load(), 0u);
  }
}

TEST(GoogleDocsSignIn, FullSignInOnLoopbackStoresTheRefreshToken) {
  GoogleRig rig;
  rig.write_client();
  const std::string refresh = "1//0gRefreshTokenFromTheLoopbackEndpoint-0123456789";
  rig.token_server = std::make_shared<testkit::LoopbackServer>([&](const testkit::Received&) {
    return testkit::answer(200, R"({"access_token": "ya29.short", "refresh_token": ")" + refresh + R"("})");
  });
  // Started without waiting for the answer: the command cannot finish until the test has made the
  // browser's visit below.
  auto slot = rig.start("connect_google_docs");

  auto opened = wait_for_opened(*rig.opener);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->starts_with("https://accounts.google.com/o/oauth2/v2/auth?")) << *opened;
  EXPECT_EQ(rig.opener->requests().front().environment, noxel_platform::opener::Environment::AllowList);
  EXPECT_EQ(query_value(*opened, "client_id"), "777777777777-qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq.apps.example");
  // These three are kept from the opened address because later steps must agree with them: the
  // port to visit, the state to send back and the challenge that the posted verifier has to match.
  const std::string redirect = query_value(*opened, "redirect_uri");
  const std::string state = query_value(*opened, "state");
  const std::string challenge = query_value(*opened, "code_challenge");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  ASSERT_EQ(state.size(), 43u);
  const auto port = redirect_port(redirect);

  // Another request first: turned away, and the wait goes on.
  EXPECT_TRUE(browser_visit(port, "/favicon.ico").starts_with("HTTP/1.1 404")) << "favicon";
  // A code that comes with another state must not be used. It gets the same 404 as an unrelated
  // path.
  EXPECT_TRUE(browser_visit(port, "/?state=someone-else&code=stolen").starts_with("HTTP/1.1 404")) << "wrong state";
  // After both wrong visits the command is still unanswered and no code has been posted to the
  // token server.
  EXPECT_FALSE(rig.shell.wait_answer(slot, 0.3));
  EXPECT_TRUE(rig.token_server->requests().empty());

  // The code is sent percent-encoded, "4%2F0AbCode", and must reach the token endpoint as
  // "4/0AbCode". The extra `scope` shows that other parameters do no harm.
  const std::string page = browser_visit(port, "/?state=" + state + "&code=4%2F0AbCode&scope=x");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_NE(page.find("Signed in to Google Docs."), std::string::npos) << page;

  auto reply = rig.finish(slot);
  ASSERT_TRUE(reply) << error_of(reply);
  EXPECT_EQ(*reply, status_of(true));
  // The stored item is the refresh token in its stored form; the short-lived access token from the
  // same answer is not kept.
  EXPECT_EQ(rig.stored("google-docs"), std::vector<std::string>{gdocs::to_store(refresh)});
  // Signing in asks for the token host alone. The Docs host belongs to reading.
  EXPECT_EQ(rig.asked(), (std::vector<std::vector<std::string>>{{"oauth2.googleapis.com"}}));

  auto posted = rig.token_server->requests();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].target, "/token");
  // A form body is written like a query, so a question mark in front lets `query_value` read it.
  EXPECT_EQ(query_value("?" + posted[0].body, "code"), "4/0AbCode");
  EXPECT_EQ(query_value("?" + posted[0].body, "redirect_uri"), redirect);
  // The verifier is seen only in this post, the challenge only in the opened address. Hashing the
  // first must give the second, or the token endpoint would refuse the code.
  EXPECT_EQ(gdocs::code_challenge(query_value("?" + posted[0].body, "code_verifier")), challenge);

  // A connection that fails shows that the listener was closed once the sign-in ended.
  EXPECT_EQ(testkit::loopback_exchange(port, ""), "connect failed") << "the listener is still open";
  EXPECT_EQ(rig.sh->running->load(), 0u);
}

TEST(GoogleDocsSignIn, FailedSignInKeepsTheEarlierOne) {
  // `token_requests` is 1 only where the browser brought back a code, since there is nothing to
  // exchange before that. `opener_fails` has a default, so only the case about the browser gives
  // it.
  struct Case {
    std::string name;
    std::optional<std::string> browser_query;  // none: the browser never comes back
    int token_status;
    std::string token_body;
    std::string error;
    std::size_t token_requests;
    std::optional<std::string> opener_fails = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"Google reports a failure", "error=server_error", 200, "{}", "Google sign-in did not finish (server_error)", 0},
      {"the person cancels", "error=access_denied", 200, "{}", "Google sign-in was cancelled", 0},
      {"the code is refused", "code=4%2Fx", 400, R"({"error": "invalid_grant"})",
       "Google did not accept the sign-in (invalid_grant)", 1},
      {"no lasting sign-in", "code=4%2Fx", 200, R"({"access_token": "ya29"})",
       "Google gave no lasting sign-in. Remove Fernhive's access in your Google account and sign in again", 1},
      {"time-out", std::nullopt, 200, "{}",
       "Google sign-in timed out. Try again, and finish it in the browser within three minutes", 0},
      {"no browser starts", std::nullopt, 200, "{}", "xdg-open: No such file or directory", 0,
       "xdg-open: No such file or directory"},
  };
  const std::string earlier = gdocs::to_store("1//earlier-sign-in");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoogleRig rig;
    rig.write_client();
    rig.secrets->plant("google-docs", earlier);
    rig.opener->fail_with(c.opener_fails);
    // Cases without a visit from the browser get 400 milliseconds, so the time-out comes quickly.
    // The others get 30 seconds, enough for the visit below.
    rig.services->sign_in_limit = c.browser_query ? std::chrono::milliseconds(30'000) : std::chrono::milliseconds(400);
    rig.token_server = std::make_shared<testkit::LoopbackServer>(
        [&](const testkit::Received&) { return testkit::answer(c.token_status, c.token_body); });
    auto slot = rig.start("connect_google_docs");
    // The fake opener records the request even when it is told to fail, so the port is known in
    // that case too.
    auto opened = wait_for_opened(*rig.opener);
    ASSERT_TRUE(opened);
    const auto port = redirect_port(query_value(*opened, "redirect_uri"));
    if (c.browser_query) {
      auto page = browser_visit(port, "/?state=" + query_value(*opened, "state") + "&" + *c.browser_query);
      // The visit carries the right state, so the browser gets a 200 page even when the sign-in
      // then fails; the reason is in the command's reply.
      EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
    }
    auto reply = rig.finish(slot);
    EXPECT_EQ(error_of(reply), c.error);
    // Exactly the earlier item remains, neither removed nor joined by another, whichever step
    // failed.
    EXPECT_EQ(rig.stored("google-docs"), std::vector<std::string>{earlier});
    EXPECT_EQ(rig.token_server->requests().size(), c.token_requests);
    EXPECT_EQ(testkit::loopback_exchange(port, ""), "connect failed") << "the listener is still open";
    EXPECT_EQ(rig.sh->running->load(), 0u);
  }
}

// ---- reading a document ----

TEST(GoogleDocsRead, NoProjectIsReportedBeforeTheLink) {
  GoogleRig rig;
  rig.write_client();
  // Both the project and the link are wrong here, and the reply must name the project. The empty
  // request lists show that nothing was sent either.
  auto reply = rig.call("read_google_doc", {{"link", "not a link"}});
  EXPECT_EQ(error_of(reply), "no project is open");
  EXPECT_TRUE(rig.web->requests().empty());
  EXPECT_TRUE(rig.web->posts().empty());
}

TEST(GoogleDocsRead, AnswersFollowEachStep) {
  const std::string document =
      R"({"title": "Quarterly / Plan: 2026!", "body": {"content": [{"paragraph": {"elements": [{"textRun": {"content": "Grow.\n"}}]}}]}})";
  // The defaults describe a connected user with a good link and a service that cannot be reached,
  // so a case names only what differs. Designated initialisers must keep the order of these
  // fields.
  struct Case {
    std::string name = {};
    bool client_file = true;
    std::optional<std::string> item = gdocs::to_store("1//refresh");
    std::optional<std::pair<int, std::string>> token = std::pair<int, std::string>{200, R"({"access_token": "ya29.tok"})"};
    std::optional<std::pair<int, std::string>> doc = std::nullopt;  // none: unreachable
    std::string link = doc_link();
    std::optional<std::string> error = std::nullopt;
    // How many document requests are expected: 0 when the read ends earlier, at the link, the
    // stored sign-in, the client file or the token.
    std::size_t gets = 1;
  };
  std::vector<Case> cases;
  cases.push_back({.name = "read", .doc = std::pair{200, document}});
  cases.push_back({.name = "not a Docs link", .link = "https://example.com/document/d/x", .error =
      "That is not a Google Docs link. Open the document and copy the address from the browser", .gets = 0});
  cases.push_back({.name = "not connected", .item = std::nullopt, .error = "Connect Google Docs in Settings first", .gets = 0});
  cases.push_back({.name = "stored sign-in unreadable", .item = "%%%%", .error =
      "The saved Google sign-in is not readable. Connect Google Docs again in Settings", .gets = 0});
  cases.push_back({.name = "no client file", .client_file = false, .error = std::string(kNotSetUpSentence), .gets = 0});
  cases.push_back({.name = "sign-in ended", .token = std::pair<int, std::string>{400, R"({"error": "invalid_grant"})"},
                   .error = "Your Google sign-in has ended. Connect Google Docs again in Settings", .gets = 0});
  // 403 and 404 share one sentence, so the user is not told whether the document exists.
  const std::string hidden =
      "Google Docs would not show that document. Check you can open it with the Google account you connected";
  cases.push_back({.name = "403", .doc = std::pair{403, "{}"}, .error = hidden});
  cases.push_back({.name = "404", .doc = std::pair{404, "{}"}, .error = hidden});
  cases.push_back({.name = "500", .doc = std::pair{500, "{}"}, .error = "Google Docs could not read the document (status 500)"});
  cases.push_back({.name = "not JSON", .doc = std::pair{200, "<html>"}, .error = "Google's answer was not readable"});
  // No document answer is set, so the fake reports a network error. The request was still
  // recorded, which is why `gets` stays at 1.
  cases.push_back({.name = "unreachable", .error = R"(Google Docs could not be reached: Network("no route to host"))"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoogleRig rig;
    if (c.client_file) rig.write_client();
    rig.open_project();
    if (c.item) rig.secrets->plant("google-docs", *c.item);
    if (c.token) rig.web->answer_form(static_cast<std::uint16_t>(c.token->first), c.token->second);
    if (c.doc) rig.web->answer("https://docs.googleapis.com/", static_cast<std::uint16_t>(c.doc->first), c.doc->second);

    auto reply = rig.call("read_google_doc", {{"link", c.link}});
    auto gets = rig.web->requests();
    EXPECT_EQ(gets.size(), c.gets);
    // Where a document was asked for, exactly one token post came with it. The bearer value is the
    // access token from that post, and the post carried the stored refresh token.
    if (!gets.empty()) {
      EXPECT_EQ(gets[0].url, "https://docs.googleapis.com/v1/documents/" + std::string(kDocId));
      EXPECT_EQ(gets[0].headers, (std::vector<connector::Header>{{"Authorization", "Bearer ya29.tok"}}));
      auto posts = rig.web->posts();
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(field(posts[0].second, "refresh_token"), "1//refresh");
    }
    // Expected in every case, also the refused ones, because the read makes its service client
    // before it checks anything.
    EXPECT_EQ(rig.asked(), (std::vector<std::vector<std::string>>{{"oauth2.googleapis.com", "docs.googleapis.com"}}));
    if (!rig.check_read(reply, c.error)) continue;
    EXPECT_EQ((*reply)["title"], "Quarterly / Plan: 2026!");
    // "Grow." and the line break after it make 6 characters.
    EXPECT_EQ((*reply)["chars"], 6);
  }
}

TEST(GoogleDocsRead, WaitsForTheAppLockBeforeAnyRequest) {
  GoogleRig rig;
  rig.write_client();
  rig.open_project();
  rig.secrets->plant("google-docs", gdocs::to_store("1//refresh"));
  rig.web->answer_form(200, R"({"access_token": "ya29.tok"})");
  rig.web->answer("https://docs.googleapis.com/", 200, R"({"title": "T"})");
  std::shared_ptr<std::optional<Reply>> slot;
  {
    // Held by the test until the end of this block. Waiting for the final reply inside the block
    // would never succeed, because the read needs this lock first.
    auto held = rig.sh->app->lock();
    slot = rig.start("read_google_doc", {{"link", doc_link()}});
    EXPECT_FALSE(rig.shell.wait_answer(slot, 0.3));
    // The token post is checked as well as the document request: neither may go out before the
    // open project is known.
    EXPECT_TRUE(rig.web->posts().empty());
    EXPECT_TRUE(rig.web->requests().empty());
  }
  auto reply = rig.finish(slot);
  ASSERT_TRUE(reply) << error_of(reply);
  EXPECT_EQ((*reply)["title"], "T");
}

// While a service answers a read, the app lock is free (every view answers) and the read counts
// as a project job (no other project is opened before it is kept).
TEST(ServiceReads, HoldNoAppLockWhileTheServiceAnswers) {
  const std::vector<std::pair<std::string, json::Value>> calls = {
      {"read_google_doc", {{"link", doc_link()}}},
      {"read_notion_page", {{"link", std::string(kNotionPage)}}},
      {"connector_read", {{"id", "github"}, {"path", "/repos/a/b"}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    GoogleRig rig;
    rig.write_client();
    rig.open_project();
    rig.secrets->plant("google-docs", gdocs::to_store("1//refresh"));
    rig.secrets->plant("github", "ghp_0123456789abcdef0123", "contents:read");
    rig.secrets->plant("notion", "secret_0123456789abcdef", "read_content");
    rig.web->answer_form(200, R"({"access_token": "ya29.tok"})");
    rig.web->answer("https://docs.googleapis.com/", 200, R"({"title": "T"})");
    // This short prefix covers both api.github.com and api.notion.com, so one answer serves the
    // two connector commands.
    rig.web->answer("https://api.", 200, R"({"results": []})");
    std::promise<void> asked;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // One read may send several requests, and a promise can be set only once: a second `set_value`
    // would throw. The shared future, on the other hand, may be waited on by each request.
    std::once_flag first;
    rig.web->on_get([&] {
      std::call_once(first, [&] { asked.set_value(); });
      released.wait();
    });
    auto slot = rig.start(command, args);
    // Returns once the first request is being answered, so from here until `release` the read is
    // known to be in the middle of its service call.
    asked.get_future().wait();
    EXPECT_TRUE(rig.sh->app->try_lock().has_value());
    // The document is neither read nor kept yet, so the job must still be counted. It drops to 0
    // only after the reply.
    EXPECT_EQ(rig.sh->project_jobs->load(), 1u);
    // Has to come before `finish`, since the hook keeps the request waiting until then.
    release.set_value();
    auto reply = rig.finish(slot);
    EXPECT_TRUE(reply) << error_of(reply);
    EXPECT_EQ(rig.source_count(), 1u);
    EXPECT_EQ(rig.sh->project_jobs->load(), 0u);
  }
}

// ---- Notion and the connectors ----

TEST(ConnectorCommands, UnknownConnectorIsRefusedBeforeAnyWork) {
  // Covers a difference in case, an unknown name, characters that need escaping and an empty id.
  for (std::string id : {"GitHub", "gitlab", "no\"tion\\", ""}) {
    SCOPED_TRACE(id);
    GoogleRig rig;
    rig.open_project();
    auto reply = rig.call("connector_read", {{"id", id}, {"path", "/repos/a/b"}});
    EXPECT_EQ(error_of(reply), noxel_core::text::debug_quote(id) + " is not a connector. Use github or notion");
    // A project is open, so the refusal comes from the name alone, and it comes before any service
    // client is made.
    EXPECT_TRUE(rig.asked().empty());
    EXPECT_TRUE(rig.web->requests().empty());
  }
  EXPECT_EQ(not_a_connector("a\"b"), R"("a\"b" is not a connector. Use github or notion)");
}

TEST(ConnectorCommands, ReadsKeepSources) {
  // `host` is the one host expected for the service client, also where the read is refused for a
  // missing project or a bad path.
  struct Case {
    std::string name;
    std::string command;
    json::Value args;
    bool project = true;
    std::optional<std::string> error;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"github", "connector_read", {{"id", "github"}, {"path", "/repos/a/b/readme"}}, true, std::nullopt, "api.github.com"},
      {"notion path", "connector_read", {{"id", "notion"}, {"path", "/v1/pages/abc"}}, true, std::nullopt, "api.notion.com"},
      {"notion page", "read_notion_page", {{"link", "https://www.notion.so/Launch-" + std::string(kNotionPage)}}, true,
       std::nullopt, "api.notion.com"},
      {"github, no project", "connector_read", {{"id", "github"}, {"path", "/repos/a/b"}}, false, "no project is open",
       "api.github.com"},
      {"notion page, no project", "read_notion_page", {{"link", std::string(kNotionPage)}}, false, "no project is open",
       "api.notion.com"},
      {"bad path", "connector_read", {{"id", "github"}, {"path", "/repos/../x"}}, true, R"(BadPath("/repos/../x"))",
       "api.github.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoogleRig rig;
    if (c.project) rig.open_project();
    rig.secrets->plant("github", "ghp_0123456789abcdef0123", "contents:read");
    rig.secrets->plant("notion", "secret_0123456789abcdef", "read_content");
    rig.web->answer("https://api.github.com/", 200, R"({"content": "hello"})");
    // A Notion page takes two kinds of request: the page gives the title through its properties,
    // the blocks give the text. `has_more` is false, so no further blocks are asked for.
    rig.web->answer("https://api.notion.com/v1/pages/", 200,
                    R"({"properties": {"Name": {"type": "title", "title": [{"plain_text": "Launch"}]}}})");
    rig.web->answer("https://api.notion.com/v1/blocks/", 200, R"({"results": [], "has_more": false})");
    auto reply = rig.call(c.command, c.args);
    EXPECT_EQ(rig.asked(), (std::vector<std::vector<std::string>>{{c.host}}));
    if (!rig.check_read(reply, c.error)) continue;
    // Checks each request, as a page read sends more than one and none may leave the connector's
    // host.
    for (const auto& request : rig.web->requests()) EXPECT_TRUE(request.url.starts_with("https://" + c.host + "/"));
  }
}

TEST(ConnectorCommands, ReadsTakeTheConnectorsLockBeforeTheAppLock) {
  const std::vector<std::pair<std::string, json::Value>> calls = {
      {"connector_read", {{"id", "github"}, {"path", "/repos/a/b"}}},
      {"read_notion_page", {{"link", std::string(kNotionPage)}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    GoogleRig rig;
    rig.open_project();
    rig.secrets->plant("github", "ghp_0123456789abcdef0123", "contents:read");
    rig.secrets->plant("notion", "secret_0123456789abcdef", "read_content");
    rig.web->answer("https://api.", 200, R"({"results": []})");
    // Declared outside the block, because the reply can only be collected after the connectors
    // lock is released at its end.
    std::shared_ptr<std::optional<Reply>> slot;
    {
      auto connectors = rig.sh->connectors->lock();
      slot = rig.start(command, args);
      // No answer may come while the test holds the connectors lock. Had the read taken the app
      // lock first, it would be sitting on it now and the next check would fail.
      EXPECT_FALSE(rig.shell.wait_answer(slot, 0.3));
      // The read waits on the connectors lock: the app lock is still free.
      EXPECT_TRUE(rig.sh->app->try_lock().has_value());
      EXPECT_TRUE(rig.web->requests().empty());
    }
    auto reply = rig.finish(slot);
    EXPECT_TRUE(reply) << error_of(reply);
  }
}

TEST(ConnectorCommands, BrokenAppLockLeavesTheConnectorsLockWhole) {
  GoogleRig rig;
  // Broken before the command is sent, and no project is open either. The lock's failure has to
  // win, as the project cannot be looked up without it.
  rig.break_app_lock();
  auto reply = rig.call("connector_read", {{"id", "github"}, {"path", "/repos/a/b"}});
  EXPECT_EQ(error_of(reply), "the background task failed: app lock");
  EXPECT_FALSE(rig.sh->connectors->broken());
  // Goes through the connectors lock, so an answer shows that the lock still works after the
  // failed read and is not merely unmarked.
  auto unblocked = rig.call("unblock_connector", {{"id", "github"}});
  ASSERT_TRUE(unblocked) << error_of(unblocked);
  EXPECT_EQ(*unblocked, true);
}

TEST(ConnectorCommands, UnblockAnswersWhetherTheNameIsAConnector) {
  // "github" is not blocked beforehand and still answers true, while names that differ in case or
  // are unknown answer false.
  struct Case {
    std::string id;
    bool blocked_before;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"github", false, true}, {"notion", true, true}, {"GitHub", false, false}, {"slack", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    GoogleRig rig;
    if (c.blocked_before) rig.sh->connectors->with([&](connector::Connectors& r) { r.block(c.id, "Revoked(401)"); });
    auto reply = rig.call("unblock_connector", {{"id", c.id}});
    ASSERT_TRUE(reply) << error_of(reply);
    EXPECT_EQ(*reply, c.answer);
    // Holds for unknown names too: asking to unblock them must not leave an entry behind.
    rig.sh->connectors->with([&](connector::Connectors& r) { EXPECT_FALSE(r.blocked(c.id).has_value()); });
  }
}

}  // namespace
}  // namespace noxel_app
