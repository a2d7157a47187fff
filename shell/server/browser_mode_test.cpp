/*
 * Starts an HTTP server for browser mode on a local port and checks what comes back over real
 * connections. Each test builds a rig, which runs one server over a fixture page with fake
 * commands; the test then sends raw request text through peers and reads replies or stream events.
 * The rig counts the commands that run, so a test can tell a refusal at the door from one made
 * after the command started. Later tests put the server under load and tight limits, and the last
 * one puts the real command set behind it and searches the files it writes for the token.
 */
#include "shell/server/browser_mode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/commands/commands.hpp"
#include "shell/context.hpp"
#include "shell/dispatch.hpp"
#include "shell/headless_shell.hpp"
#include "shell/startup.hpp"
#include "testkit/http_peer.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_app::assets {
// Returned by reference and handed to the server as a bare pointer, so the table has to outlive
// each server a rig starts.
const Table& fixture_table();
}

namespace noxel_app {
namespace {

using namespace std::chrono_literals;
using testkit::http_request;
using testkit::HttpPeer;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The tests search replies and log files for this exact text. The refusal cases derive near misses
// from it: the same digits with only the last one changed, and the first 16 of its 32 digits.
constexpr std::string_view kBrowserToken = "0123456789abcdef0123456789abcdef";
// Has the form a stream id must have, 32 hex digits; another form, such as "xyz" in the path, is
// refused with 400. The streams and page calls in these tests share it, so a call's messages find
// the stream opened under it.
constexpr std::string_view kPageStream = "00112233445566778899aabbccddeeff";
// Compared whole with the body served at /__bridge.js, so the server has to pass it on unchanged.
constexpr std::string_view kFakeBridge = "window.__FERNHIVE_BRIDGE__ = {};";

// A server over the fixture page with a fake set of application commands:
//   app_info answers at once; run_stage sends `count` messages on its channel, answers, then
//   sends one more (too late); ask_step waits until the test lets it go.
class BrowserRig {
 public:
  // Failures are recorded with EXPECT because the ASSERT macros return from the function, which a
  // constructor cannot do.
  explicit BrowserRig(http::Limits limits = {}) {
    auto authority = acl::build_authority();
    EXPECT_TRUE(authority) << authority.error();
    // Kept on the heap under a member, because the server is started on this object and goes on
    // running after the constructor ends.
    authority_ = std::make_unique<acl::Authority>(std::move(*authority));
    browser::ServeOptions options;
    options.token = std::string(kBrowserToken);
    options.assets = &assets::fixture_table();
    options.policy = std::string(content_policy());
    options.bridge = std::string(kFakeBridge);
    options.limits = limits;
    auto started = browser::BrowserServer::start(*authority_, std::move(options));
    EXPECT_TRUE(started) << started.error();
    server = std::move(*started);
    // Set after the start, which is early enough: no test knows the port until the constructor has
    // returned, so no call can come in before this line.
    server->gateway().on_invoke([this](Call call) { return fake_command(std::move(call)); });
  }
  // The order matters. Waiting ask_step threads are let go first, as they would otherwise never
  // end and the joins below would hang; then the server stops, and only then are the threads
  // joined.
  ~BrowserRig() {
    release();
    // Stopped here by hand because members are destroyed in reverse order of declaration:
    // authority_ comes after server and so is gone before it.
    server->stop();
    std::vector<std::thread> ending;
    {
      // The list is emptied under the lock but joined without it. An ask_step thread needs mutex_
      // to wake from its wait, so joining while holding it would deadlock.
      std::lock_guard held(mutex_);
      ending.swap(workers_);
    }
    for (auto& worker : ending) worker.join();
  }

  std::uint16_t port() const { return server->port(); }
  // The Host value the server accepts, port included; the same address with another port gets 403.
  std::string host() const { return fmt::format("127.0.0.1:{}", port()); }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port()); }
  // The cookie an earlier build set, which no longer lets anything in.
  std::string old_cookie() const { return fmt::format("fernhive-{}={}", port(), kBrowserToken); }
  // A header name and value as a pair, so that it can stand directly in a braced list of fields.
  static std::pair<std::string, std::string> token() { return {"x-fernhive-token", std::string(kBrowserToken)}; }

  // The headers of a call the page makes: host, origin, token, its stream.
  Fields page_fields() const {
    return {{"Host", host()}, {"Origin", origin()}, token(), {"x-fernhive-stream", std::string(kPageStream)}};
  }

  // A stream ticket, as the page asks for one.
  std::string ticket() {
    // Asking for a ticket takes the token and the page's own Origin. The ticket then stands in for
    // the token on one stream request, which can carry it in its query.
    auto reply = exchange(http_request("POST", "/ticket", {{"Host", host()}, {"Origin", origin()}, token()}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing; it
    // is no object, so the caller gets an empty string beside the failure recorded above.
    auto parsed = json::Value::parse(reply.body, nullptr, false);
    return parsed.is_object() && parsed["ticket"].is_string() ? parsed["ticket"].get<std::string>() : std::string();
  }

  // Uses a fresh connection for each request and closes it on return. If no reply comes within 20
  // seconds, the failure is recorded and a default reply returned, so callers can read its fields
  // without a check of their own.
  testkit::HttpReply exchange(const std::string& request) {
    HttpPeer peer(port());
    EXPECT_TRUE(peer.send(request));
    auto reply = peer.read_reply(20s);
    EXPECT_TRUE(reply.has_value()) << request;
    return reply.value_or(testkit::HttpReply{});
  }

  // The command goes into the path as it stands, without escaping. The request carries all the
  // fields the checks ask for, so a refusal here comes from the command or the server's limits.
  testkit::HttpReply call(const std::string& command, const std::string& body = "{}") {
    return exchange(http_request("POST", "/ipc/" + command, page_fields(), body));
  }

  // One way only: nothing sets released_ back, so later ask_step calls answer at once, and the
  // destructor may call this again. The flag changes under the mutex so that a thread between
  // testing it and going to sleep cannot miss the wake-up.
  void release() {
    std::lock_guard held(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::unique_ptr<browser::BrowserServer> server;
  // Counts each call that reaches the fake handler, even one whose name it doesn't know. Atomic
  // because the handler runs on the server's side while the test reads it.
  std::atomic<int> invoked{0};

 private:
  // Returns true when it has taken the call, even if the answer comes later from another thread,
  // and false for a name it doesn't know, which the page sees as a "not found" error.
  bool fake_command(Call call) {
    ++invoked;
    if (call.name == "app_info") {
      call.respond.answer(json::Value{{"version", "9.9.9"}});
      return true;
    }
    if (call.name == "run_stage") {
      // Needs the 64-bit type: a test passes 4503599627370495, which does not fit in 32 bits.
      const std::uint64_t channel = call.args["onEvent"].get<std::uint64_t>();
      const int count = call.args["count"].get<int>();
      // Calls can come in side by side, so adding to workers_ takes the lock.
      std::lock_guard adding(mutex_);
      // The work runs on its own thread so that the handler returns before the answer is given.
      // The thread takes its own copy of the responder, since the call itself ends with the
      // handler.
      workers_.emplace_back([this, channel, count, respond = call.respond] {
        for (int i = 1; i <= count; ++i) server->gateway().send(channel, json::Value{{"event", "progress"}, {"n", i}});
        // The answer goes between the counted messages and the late one, on the same thread, so
        // the last message is certain to be sent after the answer.
        respond.answer(json::Value{{"ok", true}});
        server->gateway().send(channel, json::Value{{"event", "late"}});
      });
      return true;
    }
    if (call.name == "ask_step") {
      std::lock_guard adding(mutex_);
      workers_.emplace_back([this, respond = call.respond] {
        std::unique_lock held(mutex_);
        // The predicate also covers a release that came before this thread got here: the wait then
        // returns at once instead of sleeping for good.
        changed_.wait(held, [&] { return released_; });
        respond.answer(json::Value("let go"));
      });
      return true;
    }
    return false;
  }

  std::unique_ptr<acl::Authority> authority_;
  std::vector<std::thread> workers_;
  // Guards workers_ and released_; changed_ waits on it too.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// The statuses sort the refusals: 401 for a missing or wrong token or ticket, 403 for a wrong Host
// or Origin, 405 for the method and 400 for a malformed id. The zero count at the end shows that
// none of these requests reached a command.
TEST(BrowserMode, RefusesRequestsThatFailTheChecksBeforeAnyCommandRuns) {
  BrowserRig rig;
  const std::string host = rig.host();
  const std::string origin = rig.origin();
  const auto token = BrowserRig::token();
  const std::string channel = fmt::format("/channel/{}", kPageStream);
  const std::string used = rig.ticket();
  // Spends the ticket. The stream has to open with it here, or the 401 expected later for the same
  // ticket would not show that it works only once.
  ASSERT_EQ(rig.exchange(http_request("GET", channel + "?ticket=" + used, {{"Host", host}})).status, 200);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Calls with a wrong Host or Origin carry the right token, so their 403 can only come from the
  // address. The reverse holds for the token cases, whose Host and Origin are both right.
  const std::vector<Case> cases = {
      {"no token", http_request("POST", "/ipc/app_info", {{"Host", host}, {"Origin", origin}}), 401},
      {"the token in the cookie an earlier build set",
       http_request("POST", "/ipc/app_info", {{"Host", host}, {"Origin", origin}, {"Cookie", rig.old_cookie()}}), 401},
      {"wrong token in the header",
       http_request("POST", "/ipc/app_info", {{"Host", host}, {"Origin", origin}, {"x-fernhive-token", "0123456789abcdef0123456789abcdee"}}), 401},
      {"a prefix of the token", http_request("POST", "/ipc/app_info", {{"Host", host}, {"Origin", origin}, {"x-fernhive-token", "0123456789abcdef"}}), 401},
      {"the token in the query of a call", http_request("POST", fmt::format("/ipc/app_info?token={}", kBrowserToken), {{"Host", host}, {"Origin", origin}}), 401},
      {"a rebinding name as Host",
       http_request("POST", "/ipc/app_info", {{"Host", fmt::format("attacker.example:{}", rig.port())}, {"Origin", origin}, token}), 403},
      {"another port in Host", http_request("POST", "/ipc/app_info", {{"Host", "127.0.0.1:1"}, {"Origin", origin}, token}), 403},
      {"no Host", http_request("POST", "/ipc/app_info", {{"Origin", origin}, token}), 403},
      {"a foreign Origin", http_request("POST", "/ipc/app_info", {{"Host", host}, {"Origin", "http://attacker.example"}, token}), 403},
      {"another local port's page as Origin",
       http_request("POST", "/ipc/app_info", {{"Host", host}, {"Origin", "http://127.0.0.1:1"}, token}), 403},
      {"the null Origin", http_request("POST", "/ipc/app_info", {{"Host", host}, {"Origin", "null"}, token}), 403},
      {"https Origin of the same host", http_request("POST", "/ipc/app_info", {{"Host", host}, {"Origin", "https://" + host}, token}), 403},
      {"a POST without Origin", http_request("POST", "/ipc/app_info", {{"Host", host}, token}), 403},
      {"GET of a command", http_request("GET", "/ipc/app_info", {{"Host", host}, token}), 405},
      {"PUT of a command", http_request("PUT", "/ipc/app_info", {{"Host", host}, {"Origin", origin}, token}, "{}"), 405},
      {"a ticket without token", http_request("POST", "/ticket", {{"Host", host}, {"Origin", origin}}), 401},
      {"a ticket with the old cookie", http_request("POST", "/ticket", {{"Host", host}, {"Origin", origin}, {"Cookie", rig.old_cookie()}}), 401},
      {"a ticket from a foreign Origin", http_request("POST", "/ticket", {{"Host", host}, {"Origin", "http://attacker.example"}, token}), 403},
      {"GET of a ticket", http_request("GET", "/ticket", {{"Host", host}, token}), 405},
      {"a stream without token or ticket", http_request("GET", channel, {{"Host", host}}), 401},
      {"a stream with the old cookie", http_request("GET", channel, {{"Host", host}, {"Cookie", rig.old_cookie()}}), 401},
      {"a stream with a ticket already used", http_request("GET", channel + "?ticket=" + used, {{"Host", host}}), 401},
      {"a stream with a made-up ticket", http_request("GET", channel + "?ticket=ffffffffffffffffffffffffffffffff", {{"Host", host}}), 401},
      {"a stream with the token as its ticket", http_request("GET", fmt::format("{}?ticket={}", channel, kBrowserToken), {{"Host", host}}), 401},
      {"a stream from a foreign Origin", http_request("GET", channel, {{"Host", host}, {"Origin", "http://attacker.example"}, token}), 403},
      {"POST to a stream", http_request("POST", channel, {{"Host", host}, {"Origin", origin}, token}), 405},
      {"a stream id that is not 32 hex digits", http_request("GET", "/channel/xyz", {{"Host", host}, token}), 400},
      {"a call with a bad stream id",
       http_request("POST", "/ipc/app_info", {{"Host", host}, {"Origin", origin}, token, {"x-fernhive-stream", "../x"}}), 400},
      {"a call with a bad call id",
       http_request("POST", "/ipc/app_info", {{"Host", host}, {"Origin", origin}, token, {"x-fernhive-call", "1; x"}}), 400},
      {"the page under a rebinding name", http_request("GET", "/", {{"Host", "attacker.example"}}), 403},
      {"the page fetched from a foreign Origin", http_request("GET", "/", {{"Host", host}, {"Origin", "http://attacker.example"}}), 403},
      {"POST to the page", http_request("POST", "/", {{"Host", host}, {"Origin", origin}}), 405},
  };
  for (const auto& entry : cases) {
    auto reply = rig.exchange(entry.request);
    EXPECT_EQ(reply.status, entry.status) << entry.name << ": " << reply.body;
    // Holds for requests that brought the token themselves, in a cookie or a query: the reply
    // neither stores it in the browser nor repeats it.
    EXPECT_FALSE(reply.header("set-cookie").has_value()) << entry.name;
    EXPECT_EQ(reply.body.find(kBrowserToken), std::string::npos) << entry.name;
  }
  EXPECT_EQ(rig.invoked.load(), 0);
}

// Follows calls that pass the door and shows how their outcomes look to the page: a result comes
// with 200, an error with 400 and its text as a JSON string.
TEST(BrowserMode, AGoodCallGoesThroughThePermissionCheckAsWindowMain) {
  BrowserRig rig;
  struct Case {
    std::string name;
    Fields fields;
    std::string command;
    int status;
    json::Value body;
  };
  const std::string localhost = fmt::format("localhost:{}", rig.port());
  // In the window commands %3A and %7C stand for ':' and '|', as the expected error text shows.
  // The last two get null with 200 although the fake handler doesn't know them, so they are
  // answered before a call would reach it.
  const std::vector<Case> cases = {
      {"the page's call", rig.page_fields(), "app_info", 200, json::Value{{"version", "9.9.9"}}},
      {"localhost, no stream", {{"Host", localhost}, {"Origin", "http://" + localhost}, BrowserRig::token()},
       "app_info", 200, json::Value{{"version", "9.9.9"}}},
      {"a command nobody knows", rig.page_fields(), "no_such_thing", 400, json::Value("Command no_such_thing not found")},
      {"a window command the page may not use", rig.page_fields(), "plugin%3Awindow%7Cset_title", 400,
       json::Value("Command plugin:window|set_title not allowed by ACL")},
      {"dragging, which a web browser has no window for", rig.page_fields(), "plugin%3Awindow%7Cstart_dragging", 200, json::Value(nullptr)},
      {"maximizing", rig.page_fields(), "plugin%3Awindow%7Cinternal_toggle_maximize", 200, json::Value(nullptr)},
  };
  for (const auto& entry : cases) {
    auto reply = rig.exchange(http_request("POST", "/ipc/" + entry.command, entry.fields, "{}"));
    EXPECT_EQ(reply.status, entry.status) << entry.name << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json") << entry.name;
    // None of these calls sends on a channel, yet the count is still present as 0, on errors too.
    EXPECT_EQ(reply.header("x-fernhive-events"), "0") << entry.name;
    EXPECT_EQ(json::Value::parse(reply.body, nullptr, false), entry.body) << entry.name << ": " << reply.body;
  }
}

// Runs both orders, since the page's stream may connect before a call or only after its answer. In
// the second order the server has to hold all 300 messages until the stream comes.
TEST(BrowserMode, AChannelsMessagesArriveInOrderWithTheirCountAndLateOnesAreDropped) {
  constexpr int kCount = 300;
  for (bool connect_first : {true, false}) {
    SCOPED_TRACE(connect_first ? "stream connected before the call" : "stream connected after the answer");
    BrowserRig rig;
    HttpPeer stream(rig.port());
    // The request carries a ticket and no token header, as a browser's EventSource cannot set
    // headers of its own. An ASSERT in here leaves only the lambda, not the test.
    auto open_stream = [&] {
      ASSERT_TRUE(stream.send(http_request("GET", fmt::format("/channel/{}?ticket={}", kPageStream, rig.ticket()), {{"Host", rig.host()}})));
      auto head = stream.read_head();
      ASSERT_TRUE(head);
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->header("content-type"), "text/event-stream; charset=utf-8");
    };
    if (connect_first) open_stream();
    // The doubled braces are format escapes, so the body sent is {"onEvent": 4503599627370495,
    // "count": 300}.
    auto reply = rig.call("run_stage", fmt::format(R"({{"onEvent": 4503599627370495, "count": {}}})", kCount));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Tells the page how many messages belong to the call. It is 300 and not 301, because the late
    // message is sent after the answer.
    EXPECT_EQ(reply.header("x-fernhive-events"), std::to_string(kCount));
    if (!connect_first) open_stream();
    for (int i = 1; i <= kCount; ++i) {
      auto event = stream.read_event();
      ASSERT_TRUE(event) << "message " << i;
      EXPECT_EQ(event->first, std::to_string(i));
      // An event's data is an array of the channel number, the message's place and the message
      // itself as a JSON string, which is why it is parsed twice. The second event has the id "2"
      // and the data [4503599627370495, 2, "..."], whose text holds "n": 2.
      auto data = json::Value::parse(event->second);
      ASSERT_EQ(data.size(), 3u) << event->second;
      EXPECT_EQ(data[0], 4503599627370495ull);
      EXPECT_EQ(data[1], i);
      EXPECT_EQ(json::Value::parse(data[2].get<std::string>()), (json::Value{{"event", "progress"}, {"n", i}}));
    }
    // Nothing should come, so this waits out its full 300 ms in each pass.
    EXPECT_FALSE(stream.read_event(300ms).has_value()) << "a message after the answer reached the page";
  }
}

TEST(BrowserMode, APagesNewerStreamTakesOverAndGetsWhatFollows) {
  BrowserRig rig;
  // Uses the token rather than a ticket so that the same text can be sent twice; a ticket would be
  // spent by the older stream.
  const std::string open = http_request("GET", fmt::format("/channel/{}", kPageStream), {{"Host", rig.host()}, BrowserRig::token()});
  HttpPeer older(rig.port());
  ASSERT_TRUE(older.send(open));
  ASSERT_TRUE(older.read_head());
  HttpPeer newer(rig.port());
  ASSERT_TRUE(newer.send(open));
  ASSERT_TRUE(newer.read_head());
  // Checked before the call is made, so its two messages can only go to the newer stream.
  EXPECT_TRUE(older.closed()) << "the older stream stays open";
  EXPECT_EQ(rig.call("run_stage", R"({"onEvent": 5, "count": 2})").header("x-fernhive-events"), "2");
  for (int i = 1; i <= 2; ++i) {
    auto event = newer.read_event();
    ASSERT_TRUE(event) << i;
    EXPECT_EQ(json::Value::parse(event->second)[1], i);
  }
}

// Event ids run on across connections and calls of one stream: the first run gives 1 to 3 and the
// second gives 4. The server keeps events it has already delivered, so a returning page can name
// its last one and get the rest.
TEST(BrowserMode, APageComingBackGetsTheEventsAfterTheLastOneItSaw) {
  BrowserRig rig;
  const std::string path = fmt::format("/channel/{}", kPageStream);
  // Stops at the first event that fails to come, so a shortfall shows up as a shorter list in the
  // comparison.
  auto read_ids = [](HttpPeer& peer, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      auto event = peer.read_event();
      if (!event) break;
      ids.push_back(event->first);
    }
    return ids;
  };
  {
    // The block ends this connection before the page comes back on the next one.
    HttpPeer first(rig.port());
    ASSERT_TRUE(first.send(http_request("GET", path, {{"Host", rig.host()}, BrowserRig::token()})));
    ASSERT_TRUE(first.read_head());
    EXPECT_EQ(rig.call("run_stage", R"({"onEvent": 9, "count": 3})").status, 200);
    EXPECT_EQ(read_ids(first, 3), (std::vector<std::string>{"1", "2", "3"}));
  }
  {
    // An EventSource coming back by itself names the last event in its header.
    HttpPeer again(rig.port());
    // Naming event 1 brings 2 and 3 again, although the first connection had read them. The same
    // stream then carries event 4 live.
    ASSERT_TRUE(again.send(http_request("GET", path, {{"Host", rig.host()}, BrowserRig::token(), {"Last-Event-ID", "1"}})));
    ASSERT_TRUE(again.read_head());
    EXPECT_EQ(read_ids(again, 2), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(rig.call("run_stage", R"({"onEvent": 10, "count": 1})").status, 200);
    EXPECT_EQ(read_ids(again, 1), (std::vector<std::string>{"4"}));
  }
  // The page opening a new one with a new ticket names it in the query.
  HttpPeer anew(rig.port());
  // With last=3 only event 4 is sent again, although the connection before this one had read it
  // already.
  ASSERT_TRUE(anew.send(http_request("GET", fmt::format("{}?ticket={}&last=3", path, rig.ticket()), {{"Host", rig.host()}})));
  ASSERT_TRUE(anew.read_head());
  EXPECT_EQ(read_ids(anew, 1), (std::vector<std::string>{"4"}));
}

TEST(BrowserMode, ALongCallDoesNotHoldUpOthers) {
  BrowserRig rig;
  HttpPeer waiting(rig.port());
  ASSERT_TRUE(waiting.send(http_request("POST", "/ipc/ask_step", rig.page_fields(), "{}")));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.call("app_info").status, 200);
  // Shows that the long call was still open while the three others were answered. The timed-out
  // read leaves the connection usable, and the read after the release gets the answer on it.
  EXPECT_FALSE(waiting.read_reply(100ms).has_value());
  rig.release();
  auto reply = waiting.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"("let go")");
}

// Browsers do not send the fragment to a server, so the token in the address stays out of the page
// request. An address with the token in its query is redirected to that form, but only if the
// token is right.
TEST(BrowserMode, TheAddressCarriesTheTokenInItsFragmentAndTheEarlierFormIsSentThere) {
  BrowserRig rig;
  EXPECT_EQ(rig.server->address(), fmt::format("http://127.0.0.1:{}/#token={}", rig.port(), kBrowserToken));

  auto moved = rig.exchange(http_request("GET", fmt::format("/?token={}", kBrowserToken), {{"Host", rig.host()}}));
  EXPECT_EQ(moved.status, 303);
  EXPECT_EQ(moved.header("location"), fmt::format("/#token={}", kBrowserToken));
  // Keeps the query, which holds the token, from being passed on in a Referer header.
  EXPECT_EQ(moved.header("referrer-policy"), "no-referrer");
  EXPECT_FALSE(moved.header("set-cookie").has_value());

  auto wrong = rig.exchange(http_request("GET", "/?token=ffffffffffffffffffffffffffffffff", {{"Host", rig.host()}}));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_FALSE(wrong.header("set-cookie").has_value());
  EXPECT_EQ(wrong.body.find(kBrowserToken), std::string::npos);

  // The page itself sets nothing either.
  auto page = rig.exchange(http_request("GET", "/", {{"Host", rig.host()}}));
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.header("set-cookie").has_value());
}

// The redirect target must not be built from the requested path. A Location beginning with
// "//other.example/" would lead a browser to another host, and a decoded %0D%0A would begin a
// header line of its own.
TEST(BrowserMode, TheEarlierFormIsSentToThePageItselfWhateverPathItCameWith) {
  BrowserRig rig;
  const std::string token(kBrowserToken);
  for (const std::string path : {"/", "//other.example/", "/\\other.example/", "/projects/alpha", "//other.example/%2F..",
                                 "/%2F%2Fother.example", "/x%0D%0ALocation:%20//other.example/"}) {
    auto moved = rig.exchange(http_request("GET", path + "?token=" + token, {{"Host", rig.host()}}));
    EXPECT_EQ(moved.status, 303) << path;
    EXPECT_EQ(moved.header("location"), "/#token=" + token) << path;
    EXPECT_EQ(moved.body, "") << path;
  }
}

// The page's call headers with a call id.
Fields with_call_id(Fields fields, std::string_view id) {
  // The list is taken by value, so the caller's fields stay as they were.
  fields.emplace_back("x-fernhive-call", std::string(id));
  return fields;
}

// An id ties repeats to one run of a command. A finished call is answered again from what was
// kept, a running one lets the repeat wait, and the count of commands run shows that no repeat
// started a second one.
TEST(BrowserMode, ACallSentAgainUnderItsIdIsAnsweredFromItsRecordAndNeverRunsTwice) {
  BrowserRig rig;
  // Pads with zeros to 32 hex digits, so 1 becomes 31 zeros and a 1.
  const std::string info_id = fmt::format("{:032x}", 1);
  auto send_call = [&](const std::string& command, std::string_view id, const std::string& body = "{}") {
    return rig.exchange(http_request("POST", "/ipc/" + command, with_call_id(rig.page_fields(), id), body));
  };
  auto first = send_call("app_info", info_id);
  auto again = send_call("app_info", info_id);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(rig.invoked.load(), 1);
  // The id is already bound to app_info, so using it for another command is a conflict and that
  // command does not run.
  EXPECT_EQ(send_call("run_stage", info_id).status, 409) << "an id belongs to one call";

  // A run's repeat gets the count of the events its first sending carried.
  const std::string run_id = fmt::format("{:032x}", 2);
  const std::string run = R"({"onEvent": 77, "count": 2})";
  EXPECT_EQ(send_call("run_stage", run_id, run).header("x-fernhive-events"), "2");
  EXPECT_EQ(send_call("run_stage", run_id, run).header("x-fernhive-events"), "2");
  // Two in all: app_info once and run_stage once. Neither the repeats nor the 409 added to it.
  EXPECT_EQ(rig.invoked.load(), 2);

  // A repeat that comes while its first sending still runs waits for that answer.
  const std::string held_id = fmt::format("{:032x}", 3);
  HttpPeer running(rig.port());
  ASSERT_TRUE(running.send(http_request("POST", "/ipc/ask_step", with_call_id(rig.page_fields(), held_id), "{}")));
  // Waits up to 100 seconds (20,000 times 5 ms) for the first sending to reach the command, so
  // that the request sent below is surely the repeat.
  for (int i = 0; i < 20'000 && rig.invoked.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rig.invoked.load(), 3);
  HttpPeer repeat(rig.port());
  ASSERT_TRUE(repeat.send(http_request("POST", "/ipc/ask_step", with_call_id(rig.page_fields(), held_id), "{}")));
  // Nothing waits for the server to read the repeat first. Whether it joins the running call or
  // finds it finished, it gets the same body and the count stays at 3.
  rig.release();
  for (HttpPeer* peer : {&running, &repeat}) {
    auto reply = peer->read_reply(120s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"("let go")");
  }
  EXPECT_EQ(rig.invoked.load(), 3);
}

TEST(BrowserMode, ASeatFloodOfSilentConnectionsLeavesEveryPageCallAnswered) {
  http::Limits limits = browser::call_limits();
  // Eight seats against a flood that holds up to 64 connections open, so the page's calls have to
  // compete for a place with connections that never speak.
  limits.seats = 8;
  BrowserRig rig(limits);
  // An upper bound on the flood, so that it ends by itself even if the calls below take long.
  constexpr int kFloodMost = 4000;
  std::atomic<bool> flooding{true};
  std::atomic<int> opened{0};
  // Connections opened without pause that never send a byte, at most 64 open at once.
  std::thread flood([&] {
    std::deque<std::unique_ptr<HttpPeer>> held;
    while (flooding && opened < kFloodMost) {
      held.push_back(std::make_unique<HttpPeer>(rig.port()));
      ++opened;
      if (held.size() > 64) held.pop_front();
    }
  });
  while (opened < 100) std::this_thread::yield();
  constexpr int kCalls = 60;
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = fmt::format("{:032x}", i + 1);
    // As the page does: a call whose connection closed unanswered is sent again under its id.
    std::optional<testkit::HttpReply> reply;
    // At most four sendings, each on a new connection, ending with the first reply. The id stays
    // the same, so a call that ran but lost its connection is not run again.
    for (int sent = 0; sent < 4 && !reply; ++sent) {
      HttpPeer peer(rig.port());
      if (peer.send(http_request("POST", "/ipc/app_info", with_call_id(rig.page_fields(), id), "{}"))) reply = peer.read_reply(120s);
    }
    ASSERT_TRUE(reply) << "call " << i;
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  flooding = false;
  flood.join();
  // Exactly one run for each id, however many times a call had to be sent again.
  EXPECT_EQ(rig.invoked.load(), kCalls);
}

// Leaves 64 connections with 16 answers each, 1,024 in all, unread while calls go on. The answers
// are read afterwards and must all be whole, so the server may neither block on a slow reader nor
// drop what it owes.
TEST(BrowserMode, PageFilesThatAreNotTakenHoldUpNoCall) {
  BrowserRig rig;
  const std::string script = http_request("GET", "/assets/app-Fx01.js", {{"Host", rig.host()}});
  // Read once in quiet to have the full body that each later answer is compared with.
  const auto expected = rig.exchange(script);
  ASSERT_EQ(expected.status, 200);
  // A burst of requests for a page file, none of whose answers is read yet.
  std::vector<std::unique_ptr<HttpPeer>> burst;
  for (int i = 0; i < 64; ++i) {
    burst.push_back(std::make_unique<HttpPeer>(rig.port()));
    std::string many;
    // The 16 requests go out back to back in one send, without waiting for an answer in between.
    for (int j = 0; j < 16; ++j) many += script;
    ASSERT_TRUE(burst.back()->send(many));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.call("app_info").status, 200);
  for (auto& peer : burst) {
    for (int j = 0; j < 16; ++j) {
      auto reply = peer->read_reply(120s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, expected.body);
    }
  }
}

TEST(BrowserMode, ThePageCarriesThePolicyTheMarkerAndTheBridgeBeforeItsModuleScript) {
  BrowserRig rig;
  // A path inside the app gets the same page as the root, so that reloading there works.
  for (const std::string path : {"/", "/projects/alpha"}) {
    auto page = rig.exchange(http_request("GET", path, {{"Host", rig.host()}}));
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_TRUE(page.header("content-type").value_or("").starts_with("text/html")) << path;
    auto policy = page.header("content-security-policy");
    ASSERT_TRUE(policy) << path;
    EXPECT_NE(policy->find("script-src 'self'"), std::string::npos) << *policy;
    EXPECT_NE(page.body.find(R"(<meta name="fernhive-served" content="app">)"), std::string::npos);
    const auto bridge = page.body.find(R"(<script src="/__bridge.js"></script>)");
    const auto module = page.body.find(R"(<script type="module")");
    ASSERT_NE(bridge, std::string::npos) << page.body;
    // A plain script runs as soon as the parser meets it, while a module script is deferred, so
    // the page's module finds the bridge already set.
    EXPECT_LT(bridge, module);
    EXPECT_EQ(page.body.find("__FERNHIVE_STYLE_NONCE__"), std::string::npos);
  }
  auto bridge = rig.exchange(http_request("GET", "/__bridge.js", {{"Host", rig.host()}}));
  EXPECT_EQ(bridge.status, 200);
  EXPECT_EQ(bridge.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(bridge.body, kFakeBridge);
  auto script = rig.exchange(http_request("GET", "/assets/app-Fx01.js", {{"Host", rig.host()}}));
  EXPECT_EQ(script.status, 200);
  // The policy header belongs to the page; a script file is served without it.
  EXPECT_FALSE(script.header("content-security-policy").has_value());
}

// Small limits make the refusals cheap to trigger: 2,048 bytes against a body limit of 1,024, and
// a head of over 8,000 against 4,096.
TEST(BrowserMode, TheServerRefusesMalformedAndOversizedRequestsAndKeepsConnectionsAlive) {
  http::Limits limits;
  limits.body_bytes = 1024;
  limits.head_bytes = 4096;
  BrowserRig rig(limits);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The chunked request and the one with two lengths carry neither Origin nor token, yet expect
  // 501 and 400 rather than 403 or 401: the form of a request is judged before its right to enter.
  const std::vector<Case> cases = {
      {"a body over the limit", http_request("POST", "/ipc/app_info", rig.page_fields(), std::string(2048, 'x')), 413},
      {"a head over the limit", http_request("GET", "/", {{"Host", rig.host()}, {"X-Filler", std::string(8000, 'x')}}), 431},
      {"a chunked body", "POST /ipc/app_info HTTP/1.1\r\nHost: " + rig.host() + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"two different lengths", "POST /ipc/app_info HTTP/1.1\r\nHost: " + rig.host() + "\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"a target that is not a path", "GET http://elsewhere/ HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n", 400},
  };
  for (const auto& entry : cases) EXPECT_EQ(rig.exchange(entry.request).status, entry.status) << entry.name;
  EXPECT_EQ(rig.invoked.load(), 0);

  // Two calls, one connection.
  HttpPeer peer(rig.port());
  // The second call goes out on the same peer, so it passes only if the server kept the connection
  // open after the first answer.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(peer.send(http_request("POST", "/ipc/app_info", rig.page_fields(), "{}")));
    auto reply = peer.read_reply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
  }
}

// A head only, declaring a body that is never sent.
std::string head_declaring(std::string_view method, std::string_view target, const Fields& fields, std::uint64_t length) {
  // Writes the fields in the order given and adds nothing but the length, so a caller that wants a
  // body has to append it and make the length match.
  std::string text = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  for (const auto& [name, value] : fields) text += fmt::format("{}: {}\r\n", name, value);
  return text + fmt::format("Content-Length: {}\r\n\r\n", length);
}

TEST(BrowserMode, RequestsAreAnsweredOnTheirHeadWithoutWaitingForTheirBody) {
  BrowserRig rig;
  // 300 MiB, or 314,572,800 bytes. Only the number is sent, so a server that waited for the body
  // would never answer.
  const std::uint64_t huge = std::uint64_t{300} << 20;
  const Fields own = {{"Host", rig.host()}, {"Origin", rig.origin()}};
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Fields fields;
    int status;
  };
  // Host, Origin, token and method are judged before the declared length, as those four cases get
  // 403, 401 or 405 despite the huge body. Only the case that passes them all gets 413.
  const std::vector<Case> cases = {
      {"a foreign Host", "POST", "/ipc/app_info", {{"Host", "attacker.example"}, {"Origin", rig.origin()}, BrowserRig::token()}, 403},
      {"a foreign Origin", "POST", "/ipc/app_info", {{"Host", rig.host()}, {"Origin", "http://attacker.example"}, BrowserRig::token()}, 403},
      {"no token", "POST", "/ipc/app_info", own, 401},
      {"a method the page does not take", "PUT", "/", own, 405},
      {"the token, but more than a call may carry", "POST", "/ipc/app_info", rig.page_fields(), 413},
  };
  for (const auto& entry : cases) {
    HttpPeer peer(rig.port());
    ASSERT_TRUE(peer.send(head_declaring(entry.method, entry.target, entry.fields, huge))) << entry.name;
    auto reply = peer.read_reply(20s);
    ASSERT_TRUE(reply) << entry.name << ": no answer before the body";
    EXPECT_EQ(reply->status, entry.status) << entry.name << ": " << reply->body;
    // Whatever of the body follows is dropped, and the connection ends.
    peer.send(std::string(64 * 1024, 'x'));
    EXPECT_TRUE(peer.closed(20s)) << entry.name;
  }
  EXPECT_EQ(rig.invoked.load(), 0);
}

// Tells a deadline for the whole head from an idle timer. Each byte comes well within 300 ms of
// the one before, so a timer restarted by each byte would never fire.
TEST(BrowserMode, AHeadHasOneDeadlineHoweverSlowlyItsBytesCome) {
  http::Limits limits = browser::call_limits();
  limits.head_time = 300ms;
  BrowserRig rig(limits);
  HttpPeer dripping(rig.port());
  // Ends inside a header value, without the blank line that would finish the head, so each byte
  // sent later still belongs to it.
  ASSERT_TRUE(dripping.send(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX-Drip: ", rig.host())));
  // One byte at a time, each well inside the deadline, for far longer than the deadline.
  bool cut = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    // The check for a closed connection waits up to 50 ms and so also paces the bytes. A failed
    // send counts as cut too, and the 30-second bound ends the loop if the server never cuts.
    if (!dripping.send("a") || dripping.closed(50ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "the head kept its connection while its bytes kept coming";
  // A head that comes whole is answered as before.
  EXPECT_EQ(rig.exchange(http_request("GET", "/", {{"Host", rig.host()}})).status, 200);
}

TEST(BrowserMode, EveryHeadIsAnsweredOnWhatArrivedHoweverItsReadingEnded) {
  http::Limits limits = browser::call_limits();
  limits.head_time = 300ms;
  BrowserRig rig(limits);
  // A call's head with its fields, and a filler field that makes the head exactly `total` bytes.
  auto call_head = [&](const Fields& extra, std::optional<std::size_t> total = std::nullopt) {
    Fields fields = rig.page_fields();
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::string head = head_declaring("POST", "/ipc/app_info", fields, 2);
    if (total) {
      // Builds the head once without the filler to measure it, then adds the 9 characters an empty
      // X-Pad line takes. A head of 400 bytes would give 409, and so 7,783 filler bytes for a
      // total of 8,192. The total must not be below that sum, as the subtraction is unsigned.
      const std::size_t around = head.size() + std::string_view("X-Pad: \r\n").size();
      fields.emplace_back("X-Pad", std::string(*total - around, 'p'));
      head = head_declaring("POST", "/ipc/app_info", fields, 2);
    }
    return head;
  };
  struct Case {
    std::string name;
    std::string sent;
    bool finish;  // the peer ends its sending after the bytes
    int status;   // 0: closed unanswered
  };
  const std::string begun = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n", rig.host());
  // What ends the reading decides the reply: 431 when the limit is reached, 400 when the peer
  // stops sending, 408 when time runs out after some bytes. A connection that sent nothing is
  // closed without a reply.
  const std::vector<Case> cases = {
      {"a call with a 9,000-byte Cookie", call_head({{"Cookie", std::string(9000, 'c')}}) + "{}", false, 200},
      {"a call whose head is exactly 8,192 bytes", call_head({}, 8192) + "{}", false, 200},
      {"a head cut at its limit", call_head({{"X-Filler", std::string(limits.head_bytes, 'f')}}), false, 431},
      {"half-closed before its blank line", begun, true, 400},
      {"timed out after part of its head", begun, false, 408},
      {"nothing before the deadline", "", false, 0},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    HttpPeer peer(rig.port());
    ASSERT_TRUE(peer.send(entry.sent));
    if (entry.finish) peer.finish_sending();
    auto reply = peer.read_reply(120s);
    // A missing reply is turned into 0, so the unanswered case can sit in the same table as the
    // statuses.
    EXPECT_EQ(reply ? reply->status : 0, entry.status) << (reply ? reply->body : "");
    if (entry.status == 200 && reply) {
      EXPECT_EQ(json::Value::parse(reply->body)["version"], "9.9.9");
    } else if (entry.status != 200) {
      EXPECT_TRUE(peer.closed(120s));
    }
  }
}

// Unlike silent connections, these have sent part of a head and never send the blank line. They
// stay open through the whole test while calls and the page are served on new connections.
TEST(BrowserMode, HalfSentHeadsNeverKeepThePagesOwnCallsOut) {
  BrowserRig rig;
  // More unfinished heads, without a token, than the server keeps at its door at once.
  std::vector<std::unique_ptr<HttpPeer>> waiting;
  for (int i = 0; i < 300; ++i) {
    auto peer = std::make_unique<HttpPeer>(rig.port());
    ASSERT_TRUE(peer->connected()) << i;
    ASSERT_TRUE(peer->send(fmt::format("POST /ipc/app_info HTTP/1.1\r\nHost: {}\r\nX-Wait: ", rig.host())));
    waiting.push_back(std::move(peer));
  }
  for (int i = 0; i < 3; ++i) {
    auto reply = rig.call("app_info");
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_EQ(rig.exchange(http_request("GET", "/", {{"Host", rig.host()}})).status, 200);
  // A long call holds its own worker only, and the rest still come in beside it.
  HttpPeer long_call(rig.port());
  ASSERT_TRUE(long_call.send(http_request("POST", "/ipc/ask_step", rig.page_fields(), "{}")));
  EXPECT_EQ(rig.call("app_info").status, 200);
  rig.release();
  auto reply = long_call.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// With a single worker, one ask_step call takes up the whole capacity for commands, and a further
// call is turned away with 503 instead of being queued.
TEST(BrowserMode, TheServerTakesAtMostItsWorkersAndTellsTheRestItIsBusy) {
  http::Limits limits = browser::call_limits();
  limits.workers = 1;
  BrowserRig rig(limits);
  HttpPeer long_call(rig.port());
  ASSERT_TRUE(long_call.send(http_request("POST", "/ipc/ask_step", rig.page_fields(), "{}")));
  // The long call is at work once it reached the command.
  for (int i = 0; i < 2000 && rig.invoked.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rig.invoked.load(), 1);
  EXPECT_EQ(rig.call("app_info").status, 503);
  // The page's files are answered at the door, whatever the workers do.
  EXPECT_EQ(rig.exchange(http_request("GET", "/", {{"Host", rig.host()}})).status, 200);
  rig.release();
  // The call that held the worker still gets its answer, so turning others away did not disturb
  // it.
  ASSERT_TRUE(long_call.read_reply());
}

TEST(BrowserMode, AKeptAliveConnectionCarriesCallsAndFilesWhetherItsWorkerKeepsItOrNot) {
  // Zero keeps no connection with its worker between requests, ten seconds keeps it for the whole
  // test. The page must not notice a difference.
  for (auto keep : {0ms, 10'000ms}) {
    SCOPED_TRACE(keep.count());
    http::Limits limits = browser::call_limits();
    limits.keep = keep;
    BrowserRig rig(limits);
    HttpPeer peer(rig.port());
    // Mixes calls with a page and a ticket request on one connection, so it has to pass between
    // workers and door without losing its place.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"call", http_request("POST", "/ipc/app_info", rig.page_fields(), "{}")},
        {"page", http_request("GET", "/", {{"Host", rig.host()}})},
        {"call", http_request("POST", "/ipc/app_info", rig.page_fields(), "{}")},
        {"ticket", http_request("POST", "/ticket", {{"Host", rig.host()}, {"Origin", rig.origin()}, BrowserRig::token()})},
        {"call", http_request("POST", "/ipc/app_info", rig.page_fields(), "{}")},
    };
    for (const auto& [what, request] : steps) {
      ASSERT_TRUE(peer.send(request)) << what;
      auto reply = peer.read_reply();
      ASSERT_TRUE(reply) << what;
      EXPECT_EQ(reply->status, 200) << what << ": " << reply->body;
    }
    // A refusal on it ends the connection, however it is kept.
    ASSERT_TRUE(peer.send(http_request("POST", "/ipc/app_info", {{"Host", rig.host()}, {"Origin", rig.origin()}}, "{}")));
    auto refused = peer.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(peer.closed());
    // Three for the three call steps; the page, the ticket and the refused call never reach a
    // command.
    EXPECT_EQ(rig.invoked.load(), 3);
  }
}

TEST(BrowserMode, SecretsCompareOnlyWhenEqual) {
  // Covers equal texts, a difference in the last character only, and a shorter text that is the
  // start of the longer one, where all shared characters match and only the length differs.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true}, {"abc", "", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(browser::same_secret(a, b), same) << a << " / " << b;
}

// Runs the application's own setup and commands behind the rig's server, brings the token in by
// header and by query, and then searches everything under the data folder for it.
TEST(BrowserMode, TheRealCommandsAnswerAndTheTokenNeverReachesTheAppLog) {
  testkit::TempDir home;
  const fs::path data = home.path() / "data";
  auto shell = std::make_shared<HeadlessShell>();
  SetupOptions options;
  options.data_folder = [data]() -> Result<fs::path> { return data; };
  options.has_key = [](std::string_view) { return false; };
  options.warm_ocr = false;
  auto shared = setup(*shell, options);
  ASSERT_TRUE(shared) << shared.error();
  auto dispatcher = std::make_shared<Dispatcher>(*shared, shell.get());
  register_commands(*dispatcher);
  // The handler shares ownership of the dispatcher and so keeps it alive. The dispatcher got the
  // shell only as a raw pointer, so the two do not keep each other alive in a ring.
  shell->on_invoke([dispatcher](Call call) { return dispatcher->invoke(std::move(call)); });

  BrowserRig rig;
  browser::connect(*rig.server, shell);
  auto info = rig.call("app_info");
  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_TRUE(json::Value::parse(info.body).contains("version")) << info.body;
  // A refused argument and the token's own paths, so that each has its chance to log.
  EXPECT_EQ(rig.call("open_project", R"({"name": 7})").status, 400);
  rig.exchange(http_request("GET", fmt::format("/?token={}", kBrowserToken), {{"Host", rig.host()}}));
  rig.ticket();
  rig.exchange(http_request("POST", "/ipc/app_info", {{"Host", rig.host()}, {"Origin", rig.origin()}, {"x-fernhive-token", "bad"}}));
  // Comes before the files are read, as a line written later would escape the search.
  dispatcher->drain();

  std::size_t files = 0;
  // Walks the whole data folder rather than one known log, so the token is also found if it lands
  // in another file there.
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(kBrowserToken), std::string::npos) << entry.path();
  }
  // Without this the test would pass on an empty folder, having searched nothing.
  EXPECT_GT(files, 0u);
  shell->send_to({});
}

}  // namespace
}  // namespace noxel_app
