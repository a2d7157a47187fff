/*
 * Exercises the HTTP client, first through its pure checks on addresses, PATCH targets and curl
 * codes, then through real calls to small servers on the loopback interface. A network test gives
 * its server a handler that returns the raw answer text, or nothing to stay silent. It then builds
 * a client whose host list names that server, makes calls, and compares what the client returned
 * with what the server recorded. Failures carry a message and a sent flag, and much of the file
 * pins that flag down: it is false when the request cannot have reached the server and true when
 * it may have. The later tests cover quitting, proxies, TLS trust and construction.
 */
#include "providers/http.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/custom_ai.hpp"
#include "testkit/http_access.hpp"
#include "testkit/loopback_server.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::http {

namespace {

using testkit::answer;
using testkit::LoopbackServer;
using testkit::Received;
using ::testing::HasSubstr;

// Tests that wait for the time limit to run out use kShort, so each costs under half a second. The
// others use kLong, which a loopback call should never come near, so a slow machine does not turn
// a success into a timeout.
constexpr std::chrono::milliseconds kShort{400};
constexpr std::chrono::milliseconds kLong{20000};

// The host list holds just this server's host and port, and https-only is off because the server
// speaks plain HTTP. Any other address is refused before a connection is opened.
HttpClient plain_client(const LoopbackServer& server, std::chrono::milliseconds timeout = kLong) {
  return HttpClientTestAccess::make({server.host()}, false, timeout);
}

// Sets an environment variable for the life of the value.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may stop being
  // valid once the environment changes. An unset variable leaves old_ empty, which keeps it
  // distinct from one set to an empty string.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Puts back the earlier value, or removes the variable if there was none, so later tests in the
  // same process see the environment they started with.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name must outlive this object. The string literals
  // used here do.
  const char* name_;
  std::optional<std::string> old_;
};

// ---- Address checks ----

TEST(HttpCheckedHost, Table) {
  const std::vector<std::string> hosts = {"api.openai.com", "127.0.0.1:8080"};
  struct Case {
    std::string url;
    bool https_only;
    std::string expected;  // the host, or the sentence
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1/responses", true, "api.openai.com"},
      {"https://api.openai.com", true, "api.openai.com"},
      {"https://api.openai.com?x=1#y", true, "api.openai.com"},
      {"https://api.openai.com/v1/models?limit=1", true, "api.openai.com"},
      {"http://127.0.0.1:8080/v1", false, "127.0.0.1:8080"},
      {"https://api.openai.com/v1 x", true, "the address has spaces or control characters"},
      {"https://api.openai.com/v1\t", true, "the address has spaces or control characters"},
      {"https://api.openai.com/\u00a0", true, "the address has spaces or control characters"},
      {"https://api.openai.com/\u0085", true, "the address has spaces or control characters"},
      {"HTTPS://api.openai.com/v1", true, "only https addresses are allowed"},
      {"HTTPS://api.openai.com/v1", false, "the address is not http or https"},
      {"http://api.openai.com/v1", true, "only https addresses are allowed"},
      {"ftp://api.openai.com/v1", false, "the address is not http or https"},
      {"https://api.openai.com:443/v1", true, "the host \"api.openai.com:443\" is not on this client's list"},
      {"https://API.openai.com/v1", true, "the host \"API.openai.com\" is not on this client's list"},
      {"https://evil.example\"x/v1", true, "the host \"evil.example\\\"x\" is not on this client's list"},
      {"https://127.0.0.1:8081/", false, "the host \"127.0.0.1:8081\" is not on this client's list"},
      {"https://user@api.openai.com/v1", true, "the address has no usable host"},
      {"https:///v1", true, "the address has no usable host"},
      {"https://", true, "the address has no usable host"},
      {"https://api.openai.com\\@evil.example/", true, "the address has no usable host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // One column serves both outcomes: the host on success, the refusal sentence on failure.
    auto got = checked_host(c.url, hosts, c.https_only);
    EXPECT_EQ(got ? *got : got.error(), c.expected);
  }
}

TEST(HttpPatchAllowed, Table) {
  const std::string base = "https://api.notion.com/v1/blocks/";
  // The mixed case is deliberate input: hex digits of either case are accepted in the 8-4-4-4-12
  // pattern.
  const std::string id = "0123abcd-4567-89ef-ABCD-0123456789ab";
  struct Case {
    std::string url;
    bool allowed;
  };
  // Several refused rows keep the full length of 78, so length alone cannot decide. The moved dash
  // gives groups of 8-4-4-5-11, and the last row drops the first digit and appends a 0, which
  // shifts each dash one place to the left.
  const std::vector<Case> cases = {
      {base + id + "/children", true},
      {base + "0123abcd-4567-89ef-abcd-0123456789ag" + "/children", false},  // a 'g'
      {base + "0123abcd-4567-89ef-abcd0-123456789ab" + "/children", false},  // dash moved
      {base + id + "/children/", false},
      {base + id, false},
      {"https://api.notion.com/v1/pages/" + id, false},
      {"http://api.notion.com/v1/blocks/" + id + "/children", false},
      {"https://api.notion.com:443/v1/blocks/" + id + "/children", false},
      {base + id.substr(1) + "0/children", false},
  };
  // The base has 33 characters, the id 36 and "/children" 9, which makes 78.
  EXPECT_EQ((base + id + "/children").size(), 78u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(patch_allowed(c.url), c.allowed);
  }
}

TEST(HttpSentFlag, CurlCodes) {
  struct Case {
    CURLcode code;
    bool connected;
    bool sent;
  };
  // Codes that arise before a connection exists give false. A timeout or a callback abort depends
  // on whether the connection was made, so both appear twice. Where the code leaves doubt the
  // answer is true: running out of memory counts as possibly sent even when not connected.
  const std::vector<Case> cases = {
      {CURLE_UNSUPPORTED_PROTOCOL, false, false},  {CURLE_URL_MALFORMAT, false, false},
      {CURLE_COULDNT_RESOLVE_HOST, false, false},  {CURLE_COULDNT_RESOLVE_PROXY, false, false},
      {CURLE_COULDNT_CONNECT, false, false},       {CURLE_BAD_FUNCTION_ARGUMENT, false, false},
      {CURLE_FAILED_INIT, false, false},           {CURLE_OPERATION_TIMEDOUT, false, false},
      {CURLE_OPERATION_TIMEDOUT, true, true},      {CURLE_SSL_CONNECT_ERROR, true, true},
      {CURLE_PEER_FAILED_VERIFICATION, true, true}, {CURLE_SEND_ERROR, true, true},
      {CURLE_RECV_ERROR, true, true},              {CURLE_GOT_NOTHING, true, true},
      {CURLE_WEIRD_SERVER_REPLY, true, true},      {CURLE_PARTIAL_FILE, true, true},
      {CURLE_HTTP2, true, true},                   {CURLE_OUT_OF_MEMORY, false, true},
      {CURLE_ABORTED_BY_CALLBACK, false, false},   {CURLE_ABORTED_BY_CALLBACK, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    EXPECT_EQ(may_have_reached_server(c.code, c.connected), c.sent);
  }
}

// ---- Refusals open no connection ----

TEST(HttpRefusals, NothingIsConnected) {
  // The handler would answer 200 to anything, so a request that slipped through would show up as a
  // success as well as in the connection count.
  LoopbackServer server([](const Received&) { return answer(200, "{}"); });
  auto client = plain_client(server);
  auto https_client = HttpClientTestAccess::make({server.host()}, true, kLong);
  const std::string url = server.url("/x");
  // This address has the shape that PATCH is allowed on, so its row shows that the host list still
  // applies after the method has been accepted.
  const std::string notion = "https://api.notion.com/v1/blocks/0123abcd-4567-89ef-abcd-0123456789ab/children";
  struct Case {
    const HttpClient* client;
    std::string url;
    std::string method;
    std::optional<std::string> body;
    std::vector<Header> headers;
    std::string message;
  };
  // Method names are case-sensitive, and POST and PUT need a body. A line break inside a header
  // value would start a second header line on the wire, so such a value is refused; the message
  // names the header but does not repeat the value.
  const std::vector<Case> cases = {
      {&client, url, "DELETE", std::nullopt, {}, "DELETE is not a request this client makes"},
      {&client, url, "post", "{}", {}, "post is not a request this client makes"},
      {&client, url, "POST", std::nullopt, {}, "POST is not a request this client makes"},
      {&client, url, "PUT", std::nullopt, {}, "PUT is not a request this client makes"},
      {&client, url, "PATCH", "{}", {}, "PATCH is not a request this client makes"},
      {&client, notion, "PATCH", "{}", {}, "the host \"api.notion.com\" is not on this client's list"},
      {&https_client, url, "GET", std::nullopt, {}, "only https addresses are allowed"},
      {&client, "http://127.0.0.1:1/x", "GET", std::nullopt, {}, "the host \"127.0.0.1:1\" is not on this client's list"},
      {&client, url, "GET", std::nullopt, {{"X-Ok", "a"}, {"Bad Name", "b"}},
       "the request failed: the header name \"Bad Name\" is not valid"},
      {&client, url, "GET", std::nullopt, {{"X-Evil", "a\r\nHost: elsewhere"}},
       "the request failed: the value of the header X-Evil is not valid"},
      {&client, url, "GET", std::nullopt, {{"", "a"}}, "the request failed: the header name \"\" is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto got = c.client->read_classified(c.url, c.method, c.headers, c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (SendFailure{c.message, false}));
  }
  // Connections are counted rather than requests, so even a connection that carried nothing would
  // fail the test.
  EXPECT_EQ(server.connections(), 0u);
}

// ---- Plain HTTP answers ----

TEST(HttpPlain, StatusesBodiesAndHints) {
  LoopbackServer server([](const Received& r) -> std::optional<std::string> {
    // The padded " 30 " must still read as 30, and the header names vary in case between this
    // answer and the next, so the lookup cannot depend on case.
    if (r.target == "/ok") return answer(200, "{\"a\":1}", {{"Retry-After", " 30 "}, {"x-ratelimit-limit", "20"}});
    if (r.target == "/busy") return answer(429, "slow down", {{"retry-after", "7"}, {"X-RateLimit-Reset", "99"}});
    if (r.target == "/broken") return answer(500, "<html>oops</html>");
    if (r.target == "/moved") return answer(302, "see elsewhere", {{"Location", "/ok"}});
    if (r.target == "/nojson") return answer(200, "plain");
    if (r.target == "/odd")
      return answer(200, "{}", {{"retry-after", "5"}, {"retry-after", "\x80\x81"}, {"x-ratelimit-limit", "\x01"}});
    return answer(404, "{\"error\":\"none\"}");
  });
  auto client = plain_client(server);

  auto ok = client.read_classified(server.url("/ok"), "GET", {}, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"a\":1}");
  // The hints are, in order, the retry-after, the limit and the reset. A header that is absent
  // leaves its place empty.
  EXPECT_EQ(ok->hints, (api_limits::Hints{30, 20, std::nullopt}));

  // An error status is still an answer: read_classified succeeds and leaves the judgement of the
  // 404 to the caller.
  auto missing = client.read_classified(server.url("/nothing"), "GET", {}, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // A redirect is an answer and is never followed.
  auto moved = client.read_classified(server.url("/moved"), "GET", {}, std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->body, "see elsewhere");

  // Header values that are not printable ASCII are not offered to the hints reader, so the
  // unreadable second retry-after does not clear the first.
  auto odd = client.read_classified(server.url("/odd"), "GET", {}, std::nullopt);
  ASSERT_TRUE(odd);
  // The limit was sent as a control character, so it is skipped as well and stays empty.
  EXPECT_EQ(odd->hints, (api_limits::Hints{5, std::nullopt, std::nullopt}));

  auto hinted = client.post_with_hints(server.url("/ok"), {{"Content-Type", "application/json"}}, json::Value{{"b", 2}});
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->status, 200);
  EXPECT_EQ(hinted->body, (json::Value{{"a", 1}}));

  // A 429 whose body is not JSON still counts as an answer, with a null body, so the caller gets
  // the status and the hints that say when to try again. The 500, 302 and 200 answers below fail
  // for the same kind of body.
  auto busy = client.post_with_hints(server.url("/busy"), {}, json::Value::object());
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 429);
  EXPECT_TRUE(busy->body.is_null());
  EXPECT_EQ(busy->hints, (api_limits::Hints{7, std::nullopt, 99}));

  auto plain = client.post(server.url("/busy"), {}, json::Value::object());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 429);

  struct NotJson {
    std::string path;
    std::string message;
  };
  for (const auto& c : std::vector<NotJson>{{"/broken", "the answer (status 500) was not JSON"},
                                            {"/moved", "the answer (status 302) was not JSON"},
                                            {"/nojson", "the answer (status 200) was not JSON"}}) {
    SCOPED_TRACE(c.path);
    auto got = client.post_with_hints(server.url(c.path), {}, json::Value::object());
    ASSERT_FALSE(got);
    // The flag is true because the server did answer; just the body could not be used.
    EXPECT_EQ(got.error(), (SendFailure{c.message, true}));
  }
  // Four reads, three posts that return an answer and three that fail on the body make ten.
  EXPECT_EQ(server.requests().size(), 10u);  // one request each: nothing followed, nothing retried
}

TEST(HttpPlain, WhatGoesOut) {
  LoopbackServer server([](const Received&) { return answer(200, "{}"); });
  auto client = plain_client(server);

  // The body passed with this GET must be dropped. X-Empty is here because libcurl takes "Name:"
  // with nothing after it as an order to remove the header, so an empty value needs its own form
  // to go out at all.
  ASSERT_TRUE(client.read_classified(server.url("/get?q=1"), "GET", {{"X-One", "1"}, {"X-Two", "2"}, {"X-Empty", ""}},
                                     std::string("ignored body")));
  ASSERT_TRUE(client.read_classified(server.url("/post"), "POST", {{"Content-Type", "text/plain"}}, std::string("a b\n")));
  ASSERT_TRUE(client.read_classified(server.url("/put"), "PUT", {}, std::string("{\"k\":1}")));
  ASSERT_TRUE(client.post_with_hints(server.url("/json"), {}, json::Value{{"z", 1}, {"a", {1.5, "x"}}}));
  ASSERT_TRUE(client.post_form(server.url("/form"), {{"a", "x"}, {"b", "two words"}, {"c", "+="}}));

  auto got = server.requests();
  ASSERT_EQ(got.size(), 5u);

  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/get?q=1");
  EXPECT_FALSE(got[0].has_body);
  EXPECT_EQ(got[0].body, "");
  std::vector<std::string> custom;
  // The filter leaves out headers such as Host that the HTTP layer adds by itself. The comparison
  // then fixes the order and the spelling of the caller's headers.
  for (const auto& [name, value] : got[0].headers)
    if (name.starts_with("X-")) custom.push_back(name + "=" + value);
  EXPECT_EQ(custom, (std::vector<std::string>{"X-One=1", "X-Two=2", "X-Empty="}));
  EXPECT_FALSE(got[0].header("Content-Type"));

  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, "a b\n");
  EXPECT_EQ(got[1].header("Content-Type"), "text/plain");
  // libcurl can add "Expect: 100-continue" to a POST by itself and then hold the body back while
  // it waits for the server's go-ahead.
  EXPECT_FALSE(got[1].header("Expect"));

  EXPECT_EQ(got[2].method, "PUT");
  EXPECT_EQ(got[2].body, "{\"k\":1}");
  EXPECT_FALSE(got[2].header("Content-Type"));  // no content type of the client's own

  // Keys go out sorted, whatever order the caller wrote them in, and the inner pair of 1.5 and "x"
  // becomes an array.
  EXPECT_EQ(got[3].body, "{\"a\":[1.5,\"x\"],\"z\":1}");

  // A space becomes %20 and not a plus sign. A real plus has to become %2B, because form decoders
  // read a bare one as a space.
  EXPECT_EQ(got[4].body, "a=x&b=two%20words&c=%2B%3D");
  EXPECT_EQ(got[4].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(HttpPlain, InterfacesPassAnswersOn) {
  LoopbackServer server([](const Received& r) {
    if (r.target == "/teapot") return answer(418, "not json at all");
    return answer(503, "{\"busy\":true}");
  });
  auto client = plain_client(server);
  // The same object is used through three interfaces in turn. This one hands the body on as text,
  // so a body that is not JSON is no failure.
  const connector::Transport& transport = client;
  auto response = transport.get({server.url("/teapot"), {}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->body, "not json at all");

  const google_docs::FormPost& form = client;
  auto posted = form.post_form(server.url("/token"), {{"k", "v"}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 503);
  EXPECT_EQ(posted->body, "{\"busy\":true}");

  const writes::WriteTransport& writer = client;
  auto put = writer.send("PUT", server.url("/teapot"), {{"Authorization", "token x"}}, json::Value{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 418);
  // Unlike post_with_hints, which fails on a 500 that is not JSON, send reports the status with a
  // null body.
  EXPECT_TRUE(put->body.is_null());
  auto read = writer.send("GET", server.url("/ref"), {}, std::nullopt);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 503);
  EXPECT_EQ(read->body, (json::Value{{"busy", true}}));
  EXPECT_EQ(writer.send("DELETE", server.url("/ref"), {}, std::nullopt).error(),
            "DELETE is not a request this client makes");
  EXPECT_EQ(writer.send("POST", server.url("/ref"), {}, std::nullopt).error(),
            "POST is not a request this client makes");
  auto sent = server.requests();
  // The two refused sends left no trace, so the server saw the GET, the form post, the PUT and the
  // last read.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].method, "PUT");
  EXPECT_EQ(sent[2].body, "{\"a\":2,\"b\":1}");
  EXPECT_EQ(sent[2].header("Authorization"), "token x");
  EXPECT_FALSE(sent[3].has_body);

  auto refused = transport.get({"https://elsewhere.example/", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the host \"elsewhere.example\" is not on this client's list");
}

TEST(HttpPlain, UnreadableAnswers) {
  // Both texts are declared before the server because its handler refers to them and may run for
  // as long as the server lives.
  const std::string at_limit(kMaxBody, 'a');
  const std::string over_limit(kMaxBody + 1, 'a');
  LoopbackServer server([&](const Received& r) -> std::optional<std::string> {
    if (r.target == "/at") return answer(200, at_limit);
    if (r.target == "/over") return answer(200, over_limit);
    // No length given: the body runs until the connection closes.
    if (r.target == "/stream") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over_limit;
    // The connection ends before the promised length.
    if (r.target == "/short") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":";
    // Any other path, such as /latin below, lands here. The bytes c3 a9 are a valid UTF-8 letter,
    // but ff can never occur in UTF-8, so the whole answer is refused and not repaired.
    return answer(200, "{\"text\":\"caf\xc3\xa9 \xff\"}");
  });
  auto client = plain_client(server);

  // The limit is inclusive: a body of exactly kMaxBody bytes is returned whole, and one byte more
  // fails.
  auto at = client.read_classified(server.url("/at"), "GET", {}, std::nullopt);
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(at->body.size(), kMaxBody);

  // Each of these fails after the answer has begun, so sent must be true although no usable answer
  // comes back.
  for (std::string path : {"/over", "/stream", "/short", "/latin"}) {
    SCOPED_TRACE(path);
    auto got = client.read_classified(server.url(path), "GET", {}, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, ::testing::StartsWith("the answer could not be read: "));
    EXPECT_TRUE(got.error().sent);
  }
}

TEST(HttpPlain, SeveralThreadsShareOneClient) {
  LoopbackServer server([](const Received& r) { return answer(200, r.target); });
  auto client = plain_client(server);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Each call has a path of its own and the server echoes it, so an answer delivered to the
        // wrong thread would not be counted.
        std::string path = "/" + std::to_string(i) + "-" + std::to_string(j);
        auto got = client.read_classified(server.url(path), "GET", {}, std::nullopt);
        if (got && got->body == path) ++good;
      }
    });
  // The threads use the client, the server and the counter by reference, so they must be joined
  // before the count is read and before those objects go away.
  for (auto& t : threads) t.join();
  // Eight threads with five calls each make 40.
  EXPECT_EQ(good.load(), 40);
}

// ---- Failures before and after sending ----

TEST(HttpFailures, ClosedPortWasNotSent) {
  // Nothing listens on this port, so the connection is refused and the POST body cannot have left.
  const std::string host = "127.0.0.1:" + std::to_string(testkit::closed_port());
  auto client = HttpClientTestAccess::make({host}, false, kLong);
  auto got = client.read_classified("http://" + host + "/v1", "POST", {}, std::string("{}"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, ::testing::StartsWith("the request failed: "));
  EXPECT_FALSE(got.error().sent);
}

TEST(HttpFailures, SilentServerTimesOutAfterSending) {
  // The server reads the request and never answers, so the client's limit of 400 milliseconds has
  // to end the call.
  LoopbackServer server([](const Received&) { return std::nullopt; });
  auto client = plain_client(server, kShort);
  auto got = client.read_classified(server.url("/v1"), "POST", {}, std::string("{}"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, ::testing::StartsWith("the request failed: "));
  // The message must contain both wordings, "timeout" and "timed out"; the next test holds a
  // stalled connection to the same rule.
  EXPECT_THAT(got.error().message, HasSubstr("timeout"));
  EXPECT_THAT(got.error().message, HasSubstr("timed out"));
  EXPECT_TRUE(got.error().sent);
  // A single request shows that the timed-out POST was not repeated by the client.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpFailures, TimeOutWhileConnectingWasNotSent) {
  // The time runs out here while the connection is still being made. The limit is the same as in
  // the test above, yet the flag is the opposite, because what counts is whether a connection
  // existed.
  testkit::StalledListener listener;
  auto client = HttpClientTestAccess::make({listener.host()}, false, kShort);
  auto got = client.read_classified("http://" + listener.host() + "/v1", "POST", {}, std::string("{}"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("timeout"));
  EXPECT_THAT(got.error().message, HasSubstr("timed out"));
  EXPECT_FALSE(got.error().sent);
}

// ---- Quitting ----

TEST(HttpQuitting, ACallInProgressEndsOnceTheSwitchIsThrownAndALaterOneIsNotSent) {
  std::promise<void> arrived;
  std::once_flag first;
  LoopbackServer server([&](const Received&) {
    // Setting a promise twice throws, so call_once protects against the handler running again.
    std::call_once(first, [&] { arrived.set_value(); });
    return std::nullopt;  // never answers
  });
  quitting::Switch quit;
  // A time limit no test run reaches: only the switch can end the call.
  auto client = HttpClientTestAccess::make({server.host()}, false, std::chrono::hours(1), {}, quit);
  // The call needs a thread of its own, because this one has to throw the switch while the call is
  // waiting. With a deferred launch the call would not start before get, and the wait below would
  // never end.
  auto call = std::async(std::launch::async,
                         [&] { return client.read_classified(server.url("/v1"), "POST", {}, std::string("{}")); });
  // Waiting until the server holds the request makes the outcome certain: the switch is thrown
  // after sending, so sent must be true.
  arrived.get_future().wait();
  quit.now();
  auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the request failed: cancelled because Fernhive is quitting");
  EXPECT_TRUE(got.error().sent) << "the request had gone out";

  // The switch stays thrown, so the same client refuses this call up front with the same message
  // but with sent false.
  auto later = client.read_classified(server.url("/v1"), "POST", {}, std::string("{}"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "the request failed: cancelled because Fernhive is quitting");
  EXPECT_FALSE(later.error().sent);
  EXPECT_EQ(server.connections(), 1u) << "nothing was connected after the switch was thrown";
}

TEST(HttpFailures, ProxiesInTheEnvironmentAreIgnored) {
  LoopbackServer proxy([](const Received&) { return answer(502, "proxy"); });
  LoopbackServer server([](const Received&) { return answer(200, "direct"); });
  const std::string proxy_url = "http://" + proxy.host();
  // libcurl takes proxies from variables like these by default. They are set before the client is
  // built, so the test covers settings read at construction as well as those read during a call.
  ScopedEnv a("http_proxy", proxy_url), b("https_proxy", proxy_url), c("ALL_PROXY", proxy_url),
      d("HTTP_PROXY", proxy_url), e("HTTPS_PROXY", proxy_url), f("all_proxy", proxy_url);
  auto client = plain_client(server);
  auto got = client.read_classified(server.url("/"), "GET", {}, std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "direct");
  // If a proxy were used, the body would read "proxy" and this count would not be zero.
  EXPECT_EQ(proxy.connections(), 0u);
}

// ---- TLS ----

class HttpTls : public ::testing::Test {
 protected:
  // One authority is made for the whole suite and shared by its tests, which just read it.
  static void SetUpTestSuite() { ca_ = new testkit::TestCa(testkit::TestCa::make()); }
  static void TearDownTestSuite() { delete ca_; }
  static testkit::TestCa* ca_;
};
testkit::TestCa* HttpTls::ca_ = nullptr;

TEST_F(HttpTls, TrustedThroughTheTestAnchor) {
  LoopbackServer server(*ca_, [](const Received& r) { return answer(201, "{\"path\":\"" + r.target + "\"}"); });
  // The last argument adds the test authority as a trust anchor. Without it the handshake fails,
  // as the next test shows.
  auto client = HttpClientTestAccess::make({server.host()}, true, kLong, ca_->ca_pem);
  auto got = client.post_with_hints(server.url("/v1/messages"), {{"Content-Type", "application/json"}},
                                    json::Value{{"x", 1}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, (json::Value{{"path", "/v1/messages"}}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "{\"x\":1}");
}

TEST_F(HttpTls, UntrustedCertificateFailsAfterConnecting) {
  LoopbackServer server(*ca_, [](const Received&) { return answer(200, "{}"); });
  auto other = testkit::TestCa::make();
  // This client trusts a different test authority, while the next is built the ordinary way with
  // no added anchor. Neither may accept the server's certificate.
  auto stranger = HttpClientTestAccess::make({server.host()}, true, kLong, other.ca_pem);
  auto normal = HttpClient::build({server.host()}, true, std::chrono::seconds(20));
  for (const HttpClient* client : {&stranger, &normal}) {
    auto got = client->read_classified(server.url("/"), "GET", {}, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, ::testing::StartsWith("the request failed: "));
    // The handshake fails after the connection is made, so the flag is true even though the server
    // never received an HTTP request. It means "may have been sent", not "was sent".
    EXPECT_TRUE(got.error().sent);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTls, EnvironmentAddsNoTrust) {
  testkit::TempDir dir;
  testkit::write_file(dir / "ca.pem", ca_->ca_pem);
  // OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR when it loads its default trust. The variables
  // point at the authority that signed the server's certificate, so honouring the file would make
  // the call below succeed. The directory is declared first and therefore outlives the variables
  // that name it.
  ScopedEnv a("SSL_CERT_FILE", (dir / "ca.pem").string()), b("CURL_CA_BUNDLE", (dir / "ca.pem").string()),
      c("SSL_CERT_DIR", dir.path().string());
  LoopbackServer server(*ca_, [](const Received&) { return answer(200, "{}"); });
  auto normal = HttpClient::build({server.host()}, true, std::chrono::seconds(20));
  auto got = normal.read_classified(server.url("/"), "GET", {}, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().sent);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpConstruction, OwnServiceSpeaksHttpOnlyWhenItsAddressDoes) {
  custom_ai::Address local{"http://localhost:11434/v1", "localhost:11434", true};
  custom_ai::Address hosted{"https://ai.example.com/v1", "ai.example.com", false};
  auto a = HttpClient::for_own_service(local);
  EXPECT_EQ(a.hosts(), std::vector<std::string>{"localhost:11434"});
  // Plain HTTP is accepted for the http address. The hosted address below has the opposite flag
  // and yields an https-only client.
  EXPECT_FALSE(a.https_only());
  auto b = HttpClient::for_own_service(hosted);
  EXPECT_EQ(b.hosts(), std::vector<std::string>{"ai.example.com"});
  EXPECT_TRUE(b.https_only());
  // A general client is https-only; its caller passes no choice.
  EXPECT_TRUE(HttpClient::general({"x"}).https_only());
}

}  // namespace
}  // namespace noxel_core::http
