#include "sources/google_docs.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "testkit/loopback_server.hpp"
#include "testkit/tempdir.hpp"
#include "util/json.hpp"

namespace noxel_core {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Encoding works on bytes, not characters: the two bytes of one accented letter give two escapes.
// A space becomes %20 rather than a plus sign. 0xFF lies where a signed char is negative, so an
// escape built from a sign-extended value would fail here.
TEST(FormEncoding, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" ", "%20"},
      {"+", "%2B"},
      {"=", "%3D"},
      {"&", "%26"},
      {"%", "%25"},
      {"/", "%2F"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\n\x7F\xFF", "%0A%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(google_docs::encode(c.in), c.out) << c.in;
}

TEST(FormEncoding, BodyJoinsEncodedPairsInOrder) {
  EXPECT_EQ(google_docs::form_body({{"a", "x"}, {"b", "two words"}}), "a=x&b=two%20words");
  // An empty value keeps its equals sign, so the field is still sent. The colons and slashes of an
  // address are escaped inside the body.
  EXPECT_EQ(google_docs::form_body({{"redirect_uri", "http://127.0.0.1:5/cb"}, {"k", ""}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&k=");
  EXPECT_EQ(google_docs::form_body({}), "");
}

namespace gd = google_docs;

// A form poster that answers from a script and records what it was asked to send.
class ScriptedForm final : public gd::FormPost {
 public:
  explicit ScriptedForm(Result<gd::FormAnswer> answer) : answer_(std::move(answer)) {}
  // Gives the same answer however often it is called, failures included, so one instance can play
  // a service that keeps refusing.
  Result<gd::FormAnswer> post_form(std::string_view url, const std::vector<gd::FormField>& fields) const override {
    urls.emplace_back(url);
    sent.push_back(fields);
    return answer_;
  }
  // Mutable because post_form is const. Entry i here and entry i in sent come from the same call.
  // There is no lock, so read them after the call under test has returned.
  mutable std::vector<std::string> urls;
  mutable std::vector<std::vector<gd::FormField>> sent;

 private:
  Result<gd::FormAnswer> answer_;
};

// An OAuth client shaped like a real one, made at run time.
gd::Client test_client() {
  return {std::string(12, '7') + "-" + std::string(32, 'q') + ".apps.example", std::string("XYZ") + "-" + std::string(28, 'w')};
}

TEST(GoogleSignIn, RandomTokens) {
  auto a = gd::random_token();
  auto b = gd::random_token();
  ASSERT_TRUE(a && b);
  // 32 random bytes are 256 bits. At six bits a character that is 42 full characters with four
  // bits left over, which take a 43rd; no padding follows.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

  const std::string sentence = "this computer's random source could not be read";
  // The system's own error text is replaced by one fixed sentence, and a short read of 31 bytes
  // gets the same sentence instead of giving a weaker token.
  EXPECT_EQ(gd::token_from(fail("Function not implemented (os error 38)")), fail(sentence));
  EXPECT_EQ(gd::token_from(std::string(31, 'x')), fail(sentence));
  // All bits set: 42 groups of six ones each give an underscore, value 63. The last four ones are
  // filled with two zeros to 111100, value 60, which is the digit 8.
  EXPECT_EQ(gd::token_from(std::string(32, '\xFF')), std::string(42, '_') + "8");
}

TEST(GoogleSignIn, ChallengeAndSignInAddress) {
  const std::string verifier = "verifier-0123456789abcdefghijklmnopqrstuvwxyzABCD";
  // The unpadded URL-safe base64 of the verifier's SHA-256, as openssl and tr compute it.
  EXPECT_EQ(gd::code_challenge(verifier), "H_Ke19Ar0kcRxvtFTTnpHquPYLM8VipPRwK7INhuI8g");
  // The caller passes the verifier, but the address carries just its challenge. The verifier
  // itself first leaves the program in the later exchange. The slash in the state is escaped like
  // any other value.
  EXPECT_EQ(gd::auth_url("id 1", "http://127.0.0.1:4711", "st/ate", verifier),
            "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=id%201"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdocuments.readonly&state=st%2Fate"
            "&code_challenge=H_Ke19Ar0kcRxvtFTTnpHquPYLM8VipPRwK7INhuI8g"
            "&code_challenge_method=S256&access_type=offline&prompt=consent");
}

// Broken escapes such as %4, %zz and a lone percent sign pass through unchanged. A plus becomes a
// space while %2B stays a plus, so pluses must not be replaced after the escapes are undone. The
// byte FF is not valid UTF-8 and comes out as the replacement character U+FFFD.
TEST(GoogleSignIn, Decode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc%2Fdef", "abc/def"}, {"two+words", "two words"}, {"%2f%2F", "//"},   {"100%", "100%"},
      {"%4", "%4"},             {"%zz", "%zz"},             {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"},
      {"%2B", "+"},             {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gd::decode(c.in), c.out) << c.in;
}

// The cases fix the order of the checks. An error wins over a code in the same line, and is
// reported even when no state came with it. A missing or different state comes next, and a second
// state that differs spoils a line whose first one matched. A missing, empty or valueless code is
// looked at last.
TEST(GoogleSignIn, CodeFromTheRedirectLine) {
  struct Case {
    std::string line;
    Result<std::string> result;
  } cases[] = {
      {"GET /?state=S&code=C HTTP/1.1", std::string("C")},
      {"GET /?code=abc%2Fdef&state=S HTTP/1.1", std::string("abc/def")},
      {"GET /?state=S&code=C&error=access_denied HTTP/1.1", fail("Google sign-in was cancelled")},
      {"GET /?state=S&error=server_error HTTP/1.1", fail("Google sign-in did not finish (server_error)")},
      {"GET /?error=temporarily_unavailable HTTP/1.1", fail("Google sign-in did not finish (temporarily_unavailable)")},
      {"GET /?state=T&code=C HTTP/1.1", fail("the sign-in answer did not match this request, so it was not used")},
      {"GET /?code=C HTTP/1.1", fail("the sign-in answer did not match this request, so it was not used")},
      {"GET /?state=S&code=C&state=T HTTP/1.1", fail("the sign-in answer did not match this request, so it was not used")},
      {"GET /?state=S HTTP/1.1", fail("the sign-in answer had no code")},
      {"GET /?state=S&code= HTTP/1.1", fail("the sign-in answer had no code")},
      {"GET /?state=S&code HTTP/1.1", fail("the sign-in answer had no code")},
      {"POST /?state=S&code=C HTTP/1.1", fail("the sign-in answer was not readable")},
      {"GET", fail("the sign-in answer was not readable")},
  };
  for (const auto& c : cases) EXPECT_EQ(gd::code_from(c.line, "S"), c.result) << c.line;
}

// Builds the whole expected response, compared byte for byte, so a change to the listener's
// headers or markup has to be repeated here. Content-Length counts the bytes of the finished html,
// which is why html is built first.
std::string page(const std::string& words) {
  const std::string html =
      "<!doctype html><meta charset=utf-8><title>Fernhive</title><p style=\"font:16px "
      "-apple-system,sans-serif;margin:3em\">" + words + "</p>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
}

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Seven requests that must not end the wait are followed by the real redirect. Among the strays
// are a POST with the right state, a state without a value, an unfinished request line and a
// connection that sends nothing.
TEST(GoogleSignInListener, StrayRequestsGet404UntilTheRedirect) {
  auto loopback = gd::listen_loopback();
  ASSERT_TRUE(loopback) << loopback.error();
  EXPECT_EQ(loopback->redirect(), "http://127.0.0.1:" + std::to_string(loopback->port));
  const std::uint16_t port = loopback->port;
  // 43 characters, the length random_token gives.
  const std::string state = "S" + std::string(42, 'x');

  auto client = std::async(std::launch::async, [&] {
    std::vector<std::string> answers;
    // Each exchange finishes before the next begins, so the answers keep the order of the requests
    // and the good redirect is the last one the listener sees.
    for (const std::string& request : {
             std::string("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
             std::string("GET /?state=other&code=C HTTP/1.1\r\n\r\n"),
             std::string("GET /?code=C&state HTTP/1.1\r\n\r\n"),
             std::string("POST /?state=" + state + "&code=C HTTP/1.1\r\n\r\n"),
             std::string("GE"),
             std::string(""),
             // The first state pair decides: this one is another sign-in's.
             std::string("GET /?state=nope&state=" + state + " HTTP/1.1\r\n\r\n"),
             std::string("GET /?code=good&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
         })
      answers.push_back(testkit::loopback_exchange(port, request));
    return answers;
  });
  auto code = gd::wait_for_code(std::move(loopback->listener), state, 10s);
  const auto answers = client.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "good");
  ASSERT_EQ(answers.size(), 8u);
  // Had a stray ended the wait, it would have received a page instead of the 404, and the code
  // below would not have come through.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(answers[i], kNotFound) << i;
  EXPECT_EQ(answers[7], page("Signed in to Google Docs. You can close this tab and go back to Fernhive."));
}

// A redirect with the right state ends the wait even when it brings no code. The browser gets one
// general page whatever went wrong, while the caller gets the exact sentence.
TEST(GoogleSignInListener, RedirectWithAnErrorEndsTheWait) {
  struct Case {
    std::string query;
    std::string sentence;
  } cases[] = {
      {"error=server_error", "Google sign-in did not finish (server_error)"},
      {"error=access_denied", "Google sign-in was cancelled"},
      {"code=", "the sign-in answer had no code"},
  };
  for (const auto& c : cases) {
    auto loopback = gd::listen_loopback();
    ASSERT_TRUE(loopback);
    const std::uint16_t port = loopback->port;
    auto client = std::async(std::launch::async,
                             [&] { return testkit::loopback_exchange(port, "GET /?state=S&" + c.query + " HTTP/1.1\r\n\r\n"); });
    auto code = gd::wait_for_code(std::move(loopback->listener), "S", 10s);
    // Waiting for the client inside the loop keeps port and c, which its thread uses by reference,
    // alive until it is done.
    EXPECT_EQ(client.get(), page("Google sign-in did not finish. Go back to Fernhive to try again.")) << c.query;
    EXPECT_EQ(code, fail(c.sentence));
  }
}

TEST(GoogleSignInListener, TimesOutWithoutARedirect) {
  auto loopback = gd::listen_loopback();
  ASSERT_TRUE(loopback);
  EXPECT_EQ(gd::wait_for_code(std::move(loopback->listener), "S", 200ms),
            fail("Google sign-in timed out. Try again, and finish it in the browser within three minutes"));
  // The text comes from the system, so the test checks just that the call fails.
  EXPECT_FALSE(gd::wait_for_code(fd::Fd(), "S", 200ms)) << "a listener that cannot be set up answers the system's error";
}

// A local peer of the sign-in listener: connects at once, then sends nothing, or drips a request
// line that never ends, one byte every 20 ms, for 20 seconds or until its connection is cut.
class SignInPeer {
 public:
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  SignInPeer(std::uint16_t port, bool drip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The kernel completes a connection to a listening socket before anyone accepts it. Peers can
    // therefore be created on the test's thread ahead of wait_for_code, and they are already
    // queued when it starts.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    if (!drip) return;
    (void)::send(fd_, "GET /?state=", 12, MSG_NOSIGNAL);
    // Started in the constructor's body, when the atomics the thread uses are already initialised,
    // although dripper_ is declared after them.
    dripper_ = std::thread([this] {
      const auto until = std::chrono::steady_clock::now() + 20s;
      // Once the listener has closed the connection, send soon fails and the loop ends with
      // ran_out_ still false. MSG_NOSIGNAL turns that into an error return; without it, SIGPIPE
      // would end the whole test program.
      while (!stop_ && ::send(fd_, "x", 1, MSG_NOSIGNAL) == 1) {
        // 20 seconds at one byte every 20 ms is about 1,000 bytes. That is well short of the 8,192
        // bytes at which a line is cut, so a dripping peer cannot finish its request by filling
        // it.
        if (std::chrono::steady_clock::now() >= until) {
          ran_out_ = true;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // The order matters: the flag stops the loop, join waits at most about one pause for it, and
  // then the descriptor is closed. Closing first would let the thread send to a descriptor number
  // that may already belong to another socket. Silent peers never started a thread, hence the
  // joinable check.
  ~SignInPeer() {
    stop_ = true;
    if (dripper_.joinable()) dripper_.join();
    ::close(fd_);
  }
  // Whether it dripped for all its 20 seconds (rather than being cut off, or still dripping).
  bool ran_out() const { return ran_out_; }

 private:
  int fd_ = -1;
  // Atomic because the test's thread sets stop_ and reads ran_out_ while the dripper may still be
  // running.
  std::atomic<bool> stop_{false};
  std::atomic<bool> ran_out_{false};
  std::thread dripper_;
};

// The drip connects first, so it is at the head of the queue, with four silent peers behind it.
// Given 100 ms each in turn, the five would need 500 ms, more than the 300 ms allowed for the
// whole wait.
TEST(GoogleSignInListener, SlowAndSilentPeersDoNotStretchTheWait) {
  auto loopback = gd::listen_loopback();
  ASSERT_TRUE(loopback);
  SignInPeer drip(loopback->port, true);
  std::vector<std::unique_ptr<SignInPeer>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<SignInPeer>(loopback->port, false));
  EXPECT_EQ(gd::wait_for_code(std::move(loopback->listener), "S", 300ms, 100ms),
            fail("Google sign-in timed out. Try again, and finish it in the browser within three minutes"));
  // True would mean that the wait lasted the full 20 seconds of dripping, with each new byte
  // putting off the end.
  EXPECT_FALSE(drip.ran_out()) << "the wait lasted as long as a peer kept sending";
}

// Both limits are 60 seconds, longer than the 20 seconds of dripping, so no time limit can rescue
// a listener that handles one connection at a time. It would sit on the silent peer until the drip
// had run out, and the check below would fail.
TEST(GoogleSignInListener, TheRedirectIsServedWhileASlowPeerIsStillConnected) {
  auto loopback = gd::listen_loopback();
  ASSERT_TRUE(loopback);
  const std::uint16_t port = loopback->port;
  SignInPeer silent(port, false);
  SignInPeer drip(port, true);
  auto browser = std::async(std::launch::async,
                            [&] { return testkit::loopback_exchange(port, "GET /?state=S&code=good HTTP/1.1\r\n\r\n"); });
  auto code = gd::wait_for_code(std::move(loopback->listener), "S", 60s, 60s);
  EXPECT_FALSE(drip.ran_out()) << "the redirect waited behind a slow peer";
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "good");
  EXPECT_EQ(browser.get(), page("Signed in to Google Docs. You can close this tab and go back to Fernhive."));
}

// Sends `bytes` to the sign-in listener, ends the sending side when `finish` is set, and reads
// the answer until the listener closes (a minute at most).
std::string sign_in_probe(std::uint16_t port, const std::string& bytes, bool finish) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{60, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Stays empty when the connection fails, so the caller's comparison with the page reports it.
  std::string answer;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Ends the sending side alone. The listener sees the end of the request, while the answer can
    // still be read on the same socket.
    if (finish) ::shutdown(s, SHUT_WR);
    char chunk[4096];
    // Stops at 0, when the listener has closed, and at -1, on a timeout or error. In both cases
    // whatever has arrived so far is returned.
    for (ssize_t got; (got = ::recv(s, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(s);
  return answer;
}

// State and code stand at the front of the line, so the redirect can be used even if the rest is
// too long, cut off or never sent.
TEST(GoogleSignInListener, TheRedirectIsTakenFromWhateverOfItsLineArrived) {
  const std::string redirect = "GET /?state=S&code=good";
  // A request line of exactly `total` bytes, its line feed included.
  auto line_of = [&](std::size_t total) {
    const std::string tail = " HTTP/1.1\r\n";
    // The 5 is the length of "&pad=". For 8,192 bytes, redirect takes 23 and tail 11, which leaves
    // 8,153 fill characters. A total under 39 would wrap below zero, as the sizes are unsigned.
    return redirect + "&pad=" + std::string(total - redirect.size() - 5 - tail.size(), 'p') + tail;
  };
  struct Case {
    std::string name;
    std::string sent;
    bool finish;  // the browser ends its sending after the bytes
  };
  const std::vector<Case> cases = {
      {"followed by a 9,000-byte Cookie", redirect + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(9000, 'c') + "\r\n\r\n", false},
      {"a line of exactly 8,192 bytes", line_of(8192) + "Host: 127.0.0.1\r\n\r\n", false},
      {"a line cut at 8,192 bytes", line_of(9000), false},
      {"half-closed before its line feed", redirect + " HTTP/1.1", true},
      {"timed out before its line feed", redirect + " HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loopback = gd::listen_loopback();
    ASSERT_TRUE(loopback);
    const std::uint16_t port = loopback->port;
    auto browser = std::async(std::launch::async, [&] { return sign_in_probe(port, c.sent, c.finish); });
    // 300 ms is the limit for one connection, and the last case depends on it: no line feed and no
    // end of sending arrive, so the listener has to use what it holds when that time is up. The
    // 120 seconds for the whole wait are too long to decide a case.
    auto code = gd::wait_for_code(std::move(loopback->listener), "S", 120s, 300ms);
    EXPECT_EQ(code, std::string("good"));
    // Closing a TCP socket with unread bytes makes the kernel send a reset, which can destroy an
    // answer the browser has not read yet. In the cases that send more than 8,192 bytes, that
    // would show up here as a missing page.
    EXPECT_EQ(browser.get(), page("Signed in to Google Docs. You can close this tab and go back to Fernhive."));
  }
}

TEST(GoogleSignIn, Exchange) {
  const auto client = test_client();
  const std::string refresh = "1//" + std::string(40, 'r');
  ScriptedForm ok(gd::FormAnswer{200, Json{{"access_token", "a"}, {"refresh_token", refresh}}.dump()});
  // The answer holds both kinds of token, and exchange returns the refresh token, the one that
  // lasts.
  EXPECT_EQ(gd::exchange(ok, client, "the code", "the verifier", "http://127.0.0.1:9"), refresh);
  ASSERT_EQ(ok.urls, std::vector<std::string>{"https://oauth2.googleapis.com/token"});
  // Compared as a list, so the order of the fields counts too. The whole sign-in test below picks
  // fields by these positions.
  EXPECT_EQ(ok.sent[0], (std::vector<gd::FormField>{{"grant_type", "authorization_code"},
                                                     {"code", "the code"},
                                                     {"code_verifier", "the verifier"},
                                                     {"redirect_uri", "http://127.0.0.1:9"},
                                                     {"client_id", client.id},
                                                     {"client_secret", client.secret}}));

  // An empty refresh token is passed on as it is, but a missing one or a number counts as no
  // lasting sign-in. A reason is quoted only when error is a string; an object or an HTML body
  // gives "no reason given". A failure to reach the service comes back unchanged.
  struct Case {
    Result<gd::FormAnswer> answer;
    Result<std::string> result;
  } cases[] = {
      {gd::FormAnswer{200, R"({"refresh_token": ""})"}, std::string()},
      {gd::FormAnswer{200, R"({"access_token": "a"})"},
       fail("Google gave no lasting sign-in. Remove Fernhive's access in your Google account and sign in again")},
      {gd::FormAnswer{200, R"({"refresh_token": 5})"},
       fail("Google gave no lasting sign-in. Remove Fernhive's access in your Google account and sign in again")},
      {gd::FormAnswer{400, R"({"error": "invalid_grant"})"}, fail("Google did not accept the sign-in (invalid_grant)")},
      {gd::FormAnswer{401, R"({"error": {"code": 401}})"}, fail("Google did not accept the sign-in (no reason given)")},
      {gd::FormAnswer{502, "<html>bad gateway</html>"}, fail("Google did not accept the sign-in (no reason given)")},
      {fail("could not reach oauth2.googleapis.com"), fail("could not reach oauth2.googleapis.com")},
  };
  for (const auto& c : cases) {
    ScriptedForm post(c.answer);
    EXPECT_EQ(gd::exchange(post, client, "c", "v", "r"), c.result);
  }
}

// The message that asks the user to connect again needs both invalid_grant and status 400 or 401.
// The same word with 403, or another word with 400, gives the general message with the status. So
// does a 200 whose body has no access_token.
TEST(GoogleSignIn, AccessToken) {
  const auto client = test_client();
  const std::string refresh = "1//" + std::string(40, 'r');
  ScriptedForm ok(gd::FormAnswer{200, R"({"access_token": "ya29.fresh", "expires_in": 3599})"});
  EXPECT_EQ(gd::access_token(ok, client, refresh), std::string("ya29.fresh"));
  EXPECT_EQ(ok.sent.at(0), (std::vector<gd::FormField>{{"grant_type", "refresh_token"},
                                                        {"refresh_token", refresh},
                                                        {"client_id", client.id},
                                                        {"client_secret", client.secret}}));
  EXPECT_EQ(ok.urls.at(0), "https://oauth2.googleapis.com/token");

  const std::string ended = "Your Google sign-in has ended. Connect Google Docs again in Settings";
  struct Case {
    Result<gd::FormAnswer> answer;
    Result<std::string> result;
  } cases[] = {
      {gd::FormAnswer{400, R"({"error": "invalid_grant"})"}, fail(ended)},
      {gd::FormAnswer{401, R"({"error": "invalid_grant"})"}, fail(ended)},
      {gd::FormAnswer{403, R"({"error": "invalid_grant"})"}, fail("Google sign-in could not be renewed (status 403)")},
      {gd::FormAnswer{400, R"({"error": "invalid_client"})"}, fail("Google sign-in could not be renewed (status 400)")},
      {gd::FormAnswer{500, "oops"}, fail("Google sign-in could not be renewed (status 500)")},
      {gd::FormAnswer{200, R"({"token": "x"})"}, fail("Google sign-in could not be renewed (status 200)")},
      {fail("timed out"), fail("timed out")},
  };
  for (const auto& c : cases) {
    ScriptedForm post(c.answer);
    EXPECT_EQ(gd::access_token(post, client, refresh), c.result);
  }
}

TEST(GoogleSignIn, WholeSignInWithABrowserStandIn) {
  const auto client = test_client();
  const std::string refresh = "1//" + std::string(30, 'z');
  ScriptedForm post(gd::FormAnswer{200, Json{{"refresh_token", refresh}}.dump()});
  std::string opened;
  std::future<std::string> browser;
  auto open = [&](const std::string& url) -> Result<void> {
    opened = url;
    // The browser: sign-in done, it follows the redirect with the state it was given.
    auto param = [&](const std::string& key) {
      // The added 2 covers the ampersand and the equals sign. The leading ampersand keeps a key
      // from matching the end of a longer name, but it also means the first parameter, which
      // follows a question mark, cannot be looked up.
      const auto at = url.find("&" + key + "=") + key.size() + 2;
      // For the last parameter the inner find returns npos. Subtracting at still leaves a count
      // far beyond the end, and substr stops at the end of the string.
      return gd::decode(url.substr(at, url.find('&', at) - at));
    };
    const std::string redirect = param("redirect_uri");
    // The last colon is the one before the port; the first belongs to "http:".
    const std::string port = redirect.substr(redirect.rfind(':') + 1);
    const std::string request = "GET /?state=" + param("state") + "&code=4%2Fcode HTTP/1.1\r\n\r\n";
    // The request goes out on its own thread so that open can return and sign_in can get on with
    // answering it. Port and request are captured by value because they are gone once open has
    // returned.
    browser = std::async(std::launch::async, [port, request] {
      return testkit::loopback_exchange(static_cast<std::uint16_t>(std::stoi(port)), request);
    });
    return {};
  };
  auto r = gd::sign_in(post, client, open, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, refresh);
  EXPECT_EQ(browser.get(), page("Signed in to Google Docs. You can close this tab and go back to Fernhive."));
  ASSERT_EQ(post.sent.size(), 1u);
  const auto& fields = post.sent[0];
  // Sent as 4%2Fcode in the redirect, so the code is decoded once before it goes to the token
  // service.
  EXPECT_EQ(fields[1].second, "4/code");
  // The challenge in the address is the verifier's, and the redirect is the one listened on.
  EXPECT_NE(opened.find("&code_challenge=" + gd::code_challenge(fields[2].second) + "&"), std::string::npos);
  EXPECT_NE(opened.find("&redirect_uri=" + gd::encode(fields[3].second) + "&"), std::string::npos);

  ScriptedForm unused(gd::FormAnswer{200, "{}"});
  // When the browser cannot be opened, its error is returned as it is and no token request is
  // made.
  auto refused = gd::sign_in(unused, client, [](const std::string&) -> Result<void> { return fail("no browser"); }, 10s);
  EXPECT_EQ(refused, fail("no browser"));
  EXPECT_TRUE(unused.sent.empty());
}

// Lengths 0 to 3 cover each way the bytes can fall into base64's groups of three: nothing, one
// byte over, two over and a full group.
TEST(GoogleSignIn, StoredSignIn) {
  for (const std::string& token : {std::string("1//0g-token_\xC3\xA9"), std::string(""), std::string("a"),
                                  std::string("ab"), std::string("abc")}) {
    const std::string stored = gd::to_store(token);
    EXPECT_EQ(stored.find_first_of("=+/"), std::string::npos) << stored;
    EXPECT_EQ(gd::from_store(stored), token);
  }
  EXPECT_EQ(gd::to_store("1//0g-token_\xC3\xA9"), "MS8vMGctdG9rZW5fw6k");
  // Padding and the standard alphabet's plus and slash are refused. A single character holds six
  // bits, too few for a byte. "YR" decodes to the letter a but leaves a stray bit set where "YQ"
  // leaves zeros, so each token has one stored form. "_w" is well formed but decodes to FF, which
  // is not UTF-8.
  for (const char* bad : {"MS8vMGctdG9rZW5fw6k=", "YQ==", "ab+c", "ab/c", "a", "ab c", "YR", "_w"})
    EXPECT_EQ(gd::from_store(bad), std::nullopt) << bad;
}

// An id has 20 to 100 letters, digits, hyphens or underscores, and must be followed by a slash, a
// question mark, a hash or the end; a dot after it refuses the link. Spaces around the link are
// ignored, and an account part such as /u/1 is allowed. Scheme and host must match in full, so a
// longer host that merely starts the same is turned down.
TEST(GoogleDocs, DocumentIdFromLinks) {
  const std::string id = "1AbC-dEf_" + std::string(35, 'x');
  struct Case {
    std::string link;
    std::optional<std::string> id;
  } cases[] = {
      {"https://docs.google.com/document/d/" + id + "/edit", id},
      {"  https://docs.google.com/document/d/" + id + "?tab=t.0\n", id},
      {"https://docs.google.com/document/d/" + id + "#heading=h.x", id},
      {"https://docs.google.com/document/d/" + id, id},
      {"https://docs.google.com/document/u/1/d/" + id + "/edit", id},
      {"https://docs.google.com/document/d/" + std::string(20, 'a'), std::string(20, 'a')},
      {"https://docs.google.com/document/d/" + std::string(100, 'a'), std::string(100, 'a')},
      {"https://docs.google.com/document/d/" + std::string(19, 'a') + "/edit", std::nullopt},
      {"https://docs.google.com/document/d/" + std::string(101, 'a'), std::nullopt},
      {"https://docs.google.com/document/d/" + std::string(20, 'a') + ".b", std::nullopt},
      {"https://docs.google.com/spreadsheets/d/" + id + "/edit", std::nullopt},
      {"http://docs.google.com/document/d/" + id, std::nullopt},
      {"https://docs.google.com.evil/document/d/" + id, std::nullopt},
      {"https://docs.google.com/document/u/1", std::nullopt},
      {"https://docs.google.com/document/x", std::nullopt},
      {"https://docs.google.com/document/e/" + id + "/pub", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gd::doc_id(c.link), c.id) << c.link;
}

Json run(const std::string& text) { return {{"textRun", {{"content", text}}}}; }

Json paragraph(const std::string& text, const std::string& style = "NORMAL_TEXT") {
  return {{"paragraph", {{"elements", Json::array({run(text)})}, {"paragraphStyle", {{"namedStyleType", style}}}}}};
}

// The level is taken as Json so that a test can pass values no well-formed document would hold,
// such as -2.
Json bullet(const std::string& text, Json level) {
  Json p = paragraph(text);
  p["paragraph"]["bullet"] = {{"listId", "l"}, {"nestingLevel", std::move(level)}};
  return p;
}

Json cell(const std::string& text) { return {{"content", Json::array({paragraph(text)})}}; }

// Rows may differ in length, and an empty list gives a table without rows. Both shapes are used
// below.
Json table(const std::vector<std::vector<std::string>>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json cells = Json::array();
    for (const auto& text : row) cells.push_back(cell(text));
    out.push_back({{"tableCells", cells}});
  }
  return {{"table", {{"rows", rows.size()}, {"tableRows", out}}}};
}

Json document(Json content) { return {{"title", "Plan"}, {"body", {{"content", std::move(content)}}}}; }

// Heading 9 is held to six hashes, while an unreadable or zero level falls back to one. Level 7 of
// a list is held to ten spaces and -2 to none. List items follow each other on single lines, where
// other blocks have a blank line between them. The short table row is not filled up, and the blank
// paragraph and empty table leave nothing behind.
TEST(GoogleDocs, ToMarkdown) {
  const auto md = gd::to_markdown(document(Json::array({
      Json{{"sectionBreak", Json::object()}},
      paragraph("Launch\n", "TITLE"),
      paragraph("Goals\n", "HEADING_2"),
      paragraph("Deep\n", "HEADING_9"),
      paragraph("Odd\n", "HEADING_X"),
      paragraph("Zero\n", "HEADING_0"),
      paragraph("  \n"),
      paragraph("Plain text.\n"),
      bullet("first\n", 0),
      bullet("deep\n", 7),
      bullet("bad level\n", -2),
      table({{"a|b", "c"}, {"d"}}),
      table({}),
      paragraph("End\n"),
  })));
  EXPECT_EQ(md.title, "Plan");
  EXPECT_EQ(md.text,
            "# Launch\n\n## Goals\n\n###### Deep\n\n# Odd\n\n# Zero\n\nPlain text.\n\n- first\n          - deep\n"
            "- bad level\n\n| a\\|b | c |\n| --- | --- |\n| d |\n\nEnd\n");
  EXPECT_TRUE(md.notes.empty());
}

TEST(GoogleDocs, ToMarkdownShapesAndNotes) {
  // A title that is not a string gives the default name, whereas an empty string is kept. A
  // document without a body, or one that is not an object at all, gives a single line feed instead
  // of a failure.
  auto untitled = gd::to_markdown(Json{{"title", 7}});
  EXPECT_EQ(untitled.title, "Google Doc");
  EXPECT_EQ(untitled.text, "\n");
  EXPECT_EQ(gd::to_markdown(Json("not a document")).text, "\n");
  EXPECT_EQ(gd::to_markdown(Json{{"title", ""}}).title, "");

  // A picture in a table cell, and a paragraph made of a picture only.
  Json with_picture = table({{"x"}});
  with_picture["table"]["tableRows"][0]["tableCells"][0]["content"][0]["paragraph"]["elements"].push_back(
      Json{{"inlineObjectElement", {{"inlineObjectId", "kix.1"}}}});
  Json lone = {{"paragraph", {{"elements", Json::array({Json{{"inlineObjectElement", Json::object()}}})}}}};
  auto pictures = gd::to_markdown(document(Json::array({lone, with_picture})));
  // Two pictures, one of them deep in a table cell, give one note.
  EXPECT_EQ(pictures.notes, std::vector<std::string>{"Pictures and drawings in the document were left out."});
  EXPECT_EQ(pictures.text, "\n| x |\n| --- |\n");

  Json many = Json::array();
  // Paragraphs p0 to p4999 fill the limit of 5,000. Paragraph p5000 and the picture after it lie
  // beyond it, so the picture is never seen and gets no note.
  for (int i = 0; i < 5001; ++i) many.push_back(paragraph("p" + std::to_string(i) + "\n"));
  many.push_back(Json{{"paragraph", {{"elements", Json::array({Json{{"inlineObjectElement", Json::object()}}})}}}});
  auto cut = gd::to_markdown(document(many));
  EXPECT_TRUE(cut.text.ends_with("\n\np4999\n"));
  EXPECT_EQ(cut.notes, std::vector<std::string>{"Only the first 5000 parts of the document were read."});
  // Moves a picture inside the limit, so both notes appear, the one about the cut first.
  many[4000] = lone;
  cut = gd::to_markdown(document(many));
  EXPECT_EQ(cut.notes, (std::vector<std::string>{"Only the first 5000 parts of the document were read.",
                                                 "Pictures and drawings in the document were left out."}));
}

// A missing file, blank values and a missing secret all mean "not set up" and share one sentence.
// A wrong type or broken JSON instead names the file, because then somebody did try to fill it in.
TEST(GoogleDocs, OAuthClientFile) {
  testkit::TempDir dir;
  const std::string not_set_up =
      "Google Docs is not set up on this computer. Add the OAuth client to google-oauth.json (see docs/GOOGLE.md)";
  EXPECT_EQ(gd::load_client(dir.path()).error(), not_set_up);

  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // load_client reads it. Each call replaces the earlier content.
  auto write = [&](const std::string& text) { std::ofstream(dir.path() / "google-oauth.json") << text; };
  write(R"({"client_id": "", "client_secret": ""})");
  EXPECT_EQ(gd::load_client(dir.path()).error(), not_set_up);
  write(R"({"client_id": "abc"})");
  EXPECT_EQ(gd::load_client(dir.path()).error(), not_set_up);

  const auto client = test_client();
  // The extra note key must be ignored, not refused.
  write(Json{{"client_id", client.id}, {"client_secret", client.secret}, {"note", "from the console"}}.dump());
  auto loaded = gd::load_client(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->id, client.id);
  EXPECT_EQ(loaded->secret, client.secret);

  write(R"({"client_id": 5, "client_secret": "x"})");
  EXPECT_EQ(gd::load_client(dir.path()).error(), "google-oauth.json: invalid type: integer `5`, expected a string");
  write("{");
  // The rest of the message describes the syntax error, so just the file name at its start is
  // checked.
  EXPECT_TRUE(gd::load_client(dir.path()).error().starts_with("google-oauth.json: ")) << gd::load_client(dir.path()).error();
}

}  // namespace
}  // namespace noxel_core
