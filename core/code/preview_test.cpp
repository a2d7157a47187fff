/*
 * Runs real preview servers on the loopback address and talks to them over raw sockets, so that
 * requests can be malformed, cut short or never sent. A fixture builds a site with links, odd
 * names and oversized files, starts a server on it and stops it after the test. The socket helpers
 * dial, send, end their side and read until the server closes, which works because an answer ends
 * its connection. Tests that need other limits, another folder or a failing start call
 * `Preview::start` themselves and stop what they started.
 */
#include "code/preview.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testkit/tempdir.hpp"

namespace noxel_core::preview {
namespace {

// A connected loopback socket to `port` that gives up reading after a minute (a busy machine
// answers late); -1 when the connection is refused.
int preview_dial(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // The limit holds for each `recv`, not for the whole answer, so a server that keeps sending is
  // never cut off.
  timeval limit{60, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  // The caller owns the socket from here and must close it.
  return s;
}

// Everything the server sends until it closes (empty when it closes without an answer).
std::string preview_read_all(int s) {
  std::string got;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    // A signal that interrupts the call says nothing about the connection, so the read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the server's close; a negative value is a reset or our own time limit. All of them
    // end the reading with what came so far, so an empty result alone does not prove a close.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the server closed the connection without sending a byte (and not merely kept it
// waiting past our own time limit).
bool preview_closed_unanswered(int s) {
  char byte;
  while (true) {
    ssize_t n = ::recv(s, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly close gives 0, and a reset also counts as closed. A received byte gives 1 and a
    // time-out gives another errno, so both return false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

// Sends the request bytes, ends our side and reads the whole answer.
std::string preview_exchange(std::uint16_t port, const std::string& request) {
  int s = preview_dial(port);
  if (s < 0) return "(refused)";
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(s, SHUT_WR);
  // Only the sending side was shut, so the answer can still arrive. The server sees the end of the
  // request at once and need not wait for its deadline when the blank line is missing.
  std::string answer = preview_read_all(s);
  ::close(s);
  return answer;
}

// The prefix "HTTP/1.1 " takes 9 bytes and the status the next 3, hence the 12. Anything else,
// such as "(refused)" or an empty answer, gives 0, which matches no expected status.
int preview_status(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The 4 keeps the blank line in the head, and `preview_body` starts right behind it. Both need an
// answer that holds a blank line.
std::string preview_head(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }

std::string preview_body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// `path` goes out as it stands, so callers escape it themselves. It has no leading slash: an empty
// path asks for `/{token}/`, the served folder.
std::string preview_get(const Preview& server, const std::string& path, const std::string& method = "GET") {
  return preview_exchange(server.port(), fmt::format("{} /{}/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", method,
                                                     server.token(), path, server.port()));
}

// The security policy is spelled out here and not taken from `kContentSecurityPolicy`, so
// loosening the constant makes the exact comparisons fail.
std::string preview_headers(std::string_view type, std::uint64_t length, int status, std::string_view reason) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nContent-Security-Policy: default-src 'none'; "
      "script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src "
      "'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'; worker-src 'none'; object-src 'none'; "
      "base-uri 'none'\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nReferrer-Policy: "
      "no-referrer\r\nConnection: close\r\n\r\n",
      status, reason, type, length);
}

const std::string kPreviewPage = "<!doctype html><h1>Hello</h1>\n";

// A small prototype with the shapes the path rules care about.
void preview_site(const fs::path& root, const fs::path& outside) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    fs::create_directories((root / name).parent_path());
    testkit::write_file(root / name, bytes);
  };
  write("index.html", kPreviewPage);
  write("app.js", "document.title = 'x';");
  write("a b.txt", "spaced");
  // The name holds a literal percent sign. A request for `%41.txt` decodes to `A.txt`, which does
  // not exist. One for `%2541.txt` decodes to this very name, and is refused because an escape is
  // still left after decoding.
  write("%41.txt", "percent");
  write("sub/index.html", "<p>sub</p>");
  write("sub/page.txt", "page");
  fs::create_directories(root / "nopage");
  // A real folder whose page is a link: the folder passes and its page is refused with 404, where
  // `nopage`, without any page, gives 403.
  fs::create_directories(root / "sublinked");
  fs::create_symlink(root / "index.html", root / "sublinked" / "index.html");
  // The link targets exist, so a 404 for these names comes from the link and not from a missing
  // file.
  fs::create_symlink("index.html", root / "link.html");
  fs::create_symlink(root / "sub", root / "linkdir");
  // This file lies beside the served folder, where `../secret.txt` would lead, so a climbing path
  // has something real to reach.
  testkit::write_file(outside, "secret");
  fs::create_symlink(outside, root / "outside.txt");
  // Sparse files one byte past the limit: the answer is decided before anything is read.
  write("big.bin", "");
  // The limit is 20 * 1024 * 1024 = 20,971,520 bytes and is itself still served; one byte more is
  // the smallest size that gives 413.
  fs::resize_file(root / "big.bin", kMaxServedBytes + 1);
  // A folder's page has a size check of its own in `resolve`, apart from the one for files named
  // directly, so it needs its own oversized file.
  write("big/index.html", "");
  fs::resize_file(root / "big" / "index.html", kMaxServedBytes + 1);
}

class PreviewServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "site");
    preview_site(dir_.path() / "site", dir_.path() / "secret.txt");
    auto started = Preview::start(dir_.path() / "site");
    // When this fails the test body is skipped but `TearDown` still runs, which is why it looks
    // whether a server is there.
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
  }
  void TearDown() override {
    // Dropping the handle would leave the server running. A test may have stopped it already, as a
    // repeated stop returns at once.
    if (server_) server_->stop();
  }

  testkit::TempDir dir_;
  // Optional because a `Preview` has no public constructor: it comes only from a successful
  // `start`.
  std::optional<Preview> server_;
};

// The token's 16 random bytes are written as two lower-case hexadecimal digits each, hence exactly
// 32.
TEST_F(PreviewServer, UrlHoldsThePortAndARandomToken) {
  static const std::regex form(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/)");
  std::smatch parts;
  const std::string url = server_->url();
  ASSERT_TRUE(std::regex_match(url, parts, form)) << url;
  EXPECT_EQ(parts[1].str(), std::to_string(server_->port()));
  EXPECT_EQ(parts[2].str(), server_->token());

  // Both servers listen at the same time on the same folder, so their ports must differ, and the
  // token belongs to the server and not to the folder.
  auto second = Preview::start(dir_.path() / "site");
  ASSERT_TRUE(second);
  EXPECT_NE(second->token(), server_->token());
  EXPECT_NE(second->port(), server_->port());
  second->stop();
}

TEST_F(PreviewServer, ExactAnswerForThePage) {
  const std::string answer = preview_get(*server_, "");
  EXPECT_EQ(preview_head(answer), preview_headers("text/html; charset=utf-8", kPreviewPage.size(), 200, "OK"));
  EXPECT_EQ(preview_body(answer), kPreviewPage);

  // HEAD gives the same head, with the length of the file, and no body.
  const std::string head = preview_get(*server_, "index.html", "HEAD");
  // The whole answer is compared, not just its head, so a body sent after a HEAD request would
  // fail here.
  EXPECT_EQ(head, preview_headers("text/html; charset=utf-8", kPreviewPage.size(), 200, "OK"));
  const std::string script_head = preview_get(*server_, "app.js", "HEAD");
  // 21 is the size of `document.title = 'x';`, the content the fixture wrote.
  EXPECT_EQ(script_head, preview_headers("text/javascript; charset=utf-8", 21, 200, "OK"));

  // A refusal has the same fixed headers and an empty body.
  EXPECT_EQ(preview_get(*server_, "missing.html"), preview_headers("text/plain; charset=utf-8", 0, 404, "Not Found"));
}

TEST_F(PreviewServer, AnswersOverATableOfRequests) {
  struct Case {
    std::string request;  // {t}: the token, {p}: the port
    int status;
  };
  // Starts with the line break that ends the request line and closes with the blank line, so a row
  // is just a request line plus this. Rows about the Host write their own.
  const std::string host = "\r\nHost: 127.0.0.1:{p}\r\n\r\n";
  // A row's status shows which check came first: form (400), method (405), Host (403), then token
  // and path (404). OPTIONS without a Host therefore gives 405. The double space splits into four
  // parts instead of three, giving 400. In `/{t}?a=/` the query is cut off first, so no slash is
  // left after the token and the answer is 404.
  const std::vector<Case> cases = {
      // Request line.
      {"GET /{t}/ HTTP/1.1" + host, 200},
      {"GET /{t}/ HTTP/1.0" + host, 200},
      {"GET /{t}/" + host, 400},
      {"GET  /{t}/ HTTP/1.1" + host, 400},
      {"GET /{t}/ HTTP/2" + host, 400},
      {"GET /{t}/ http/1.1" + host, 400},
      {"\r\n\r\n", 400},
      // Methods come before the Host check.
      {"POST /{t}/ HTTP/1.1" + host, 405},
      {"get /{t}/ HTTP/1.1" + host, 405},
      {"OPTIONS /{t}/ HTTP/1.1\r\n\r\n", 405},
      // Host rules.
      {"GET /{t}/ HTTP/1.1\r\nHost: localhost:{p}\r\n\r\n", 200},
      {"GET /{t}/ HTTP/1.1\r\nhOsT:   127.0.0.1:{p}  \r\n\r\n", 200},
      {"GET /{t}/ HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:{p}\r\nHost: evil.example\r\n\r\n", 200},
      {"GET /{t}/ HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1:{p}\r\n\r\n", 403},
      {"GET /{t}/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
      {"GET /{t}/ HTTP/1.1\r\nHost: 127.0.0.1:1{p}\r\n\r\n", 403},
      {"GET /{t}/ HTTP/1.1\r\nHost: [::1]:{p}\r\n\r\n", 403},
      {"GET /{t}/ HTTP/1.1\r\nX-Host: 127.0.0.1:{p}\r\n\r\n", 403},
      {"GET /{t}/ HTTP/1.1\r\n\r\nHost: 127.0.0.1:{p}\r\n\r\n", 403},
      {"GET /{t}/ HTTP/1.1\r\n\r\n", 403},
      // Token and path shape.
      {"GET /{t} HTTP/1.1" + host, 404},
      {"GET /{t}?a=/ HTTP/1.1" + host, 404},
      {"GET /{t}/?a=1 HTTP/1.1" + host, 200},
      {"GET /{t}/#top HTTP/1.1" + host, 200},
      {"GET / HTTP/1.1" + host, 404},
      {"GET {t}/ HTTP/1.1" + host, 404},
      {"GET /0{t}/ HTTP/1.1" + host, 404},
      // Files and folders.
      {"GET /{t}/app.js HTTP/1.1" + host, 200},
      {"GET /{t}/a%20b.txt HTTP/1.1" + host, 200},
      {"GET /{t}/sub HTTP/1.1" + host, 200},
      {"GET /{t}/sub/ HTTP/1.1" + host, 200},
      {"GET /{t}/sub/page.txt HTTP/1.1" + host, 200},
      {"GET /{t}/sub/page.txt/ HTTP/1.1" + host, 404},
      {"GET /{t}/nopage/ HTTP/1.1" + host, 403},
      {"GET /{t}/missing.html HTTP/1.1" + host, 404},
      // Encodings and traversal.
      {"GET /{t}//index.html HTTP/1.1" + host, 404},
      {"GET /{t}/sub//page.txt HTTP/1.1" + host, 404},
      {"GET /{t}/./index.html HTTP/1.1" + host, 404},
      {"GET /{t}/sub/../index.html HTTP/1.1" + host, 404},
      {"GET /{t}/%2e%2e/secret.txt HTTP/1.1" + host, 404},
      {"GET /{t}/sub%5cpage.txt HTTP/1.1" + host, 404},
      {"GET /{t}/sub%5Cpage.txt HTTP/1.1" + host, 404},
      {"GET /{t}/%2fetc/passwd HTTP/1.1" + host, 404},
      {"GET /{t}/%252e%252e/secret.txt HTTP/1.1" + host, 404},
      {"GET /{t}/%2541.txt HTTP/1.1" + host, 404},
      {"GET /{t}/%41.txt HTTP/1.1" + host, 404},
      {"GET /{t}/%ff.txt HTTP/1.1" + host, 404},
      {"GET /{t}/index.html%00 HTTP/1.1" + host, 404},
      {"GET /{t}/%zz HTTP/1.1" + host, 404},
      // Links are never followed.
      {"GET /{t}/link.html HTTP/1.1" + host, 404},
      {"GET /{t}/linkdir/page.txt HTTP/1.1" + host, 404},
      {"GET /{t}/outside.txt HTTP/1.1" + host, 404},
      {"GET /{t}/sublinked/ HTTP/1.1" + host, 404},
      // Size.
      {"GET /{t}/big.bin HTTP/1.1" + host, 413},
      {"HEAD /{t}/big.bin HTTP/1.1" + host, 413},
      {"GET /{t}/big/ HTTP/1.1" + host, 413},
  };
  for (const auto& c : cases) {
    std::string request = c.request;
    // The token and the port hold only hexadecimal and decimal digits, so a replacement cannot
    // bring a placeholder back and both loops end.
    for (std::size_t at; (at = request.find("{t}")) != std::string::npos;) request.replace(at, 3, server_->token());
    for (std::size_t at; (at = request.find("{p}")) != std::string::npos;)
      request.replace(at, 3, std::to_string(server_->port()));
    const std::string answer = preview_exchange(server_->port(), request);
    EXPECT_EQ(preview_status(answer), c.status) << c.request << "\n" << answer.substr(0, 200);
  }
  // The status does not tell which file was served; the body shows that `%20` reached the name
  // with the space.
  EXPECT_EQ(preview_body(preview_get(*server_, "a%20b.txt")), "spaced");
}

// Only the last extension counts, so `a.tar.css` is CSS. For `.html` the leading dot belongs to
// the name, which leaves no extension and gives the default type.
TEST(PreviewContentType, ByCaseSensitiveExtension) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a.html", "text/html; charset=utf-8"},   {"a.htm", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},     {"a.md", "text/plain; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},   {"a.csv", "text/plain; charset=utf-8"},
      {"a.json", "application/json"},           {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},                   {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},                 {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},                 {"a.ico", "image/x-icon"},
      {"a.woff2", "font/woff2"},                {"a.HTML", "application/octet-stream"},
      {"a.woff", "application/octet-stream"},   {"README", "application/octet-stream"},
      {".html", "application/octet-stream"},    {"a.tar.css", "text/css; charset=utf-8"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type(name), type) << name;
}

// The three starts fail at different steps: opening the folder, asking for the random bytes, and
// checking how many came.
TEST(PreviewStart, FailsWithoutAFolderOrRandomness) {
  testkit::TempDir dir;
  auto missing = Preview::start(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  Options no_random;
  no_random.random_source = [](std::size_t) -> Result<std::string> { return fail("no randomness here"); };
  auto refused = Preview::start(dir.path(), no_random);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no randomness here");

  Options short_random;
  // 15 bytes is one short of the 16 asked for; `start` must fail and not go on with a shorter
  // token.
  short_random.random_source = [](std::size_t) -> Result<std::string> { return std::string(15, 'x'); };
  EXPECT_FALSE(Preview::start(dir.path(), short_random));
}

// The folder opened at start is the one served: its path swapped for a link to another folder
// afterwards serves nothing of that folder.
TEST_F(PreviewServer, TheFolderOpenedAtStartStaysServedWhenItsPathIsSwapped) {
  const fs::path site = dir_.path() / "site";
  fs::create_directories(dir_.path() / "other");
  testkit::write_file(dir_.path() / "other" / "index.html", "<p>other</p>");
  testkit::write_file(dir_.path() / "other" / "private.txt", "secret");
  // A rename moves the name but leaves the folder that the server holds open the same. It has to
  // come first, since the link needs the name `site` to be free.
  fs::rename(site, dir_.path() / "moved");
  fs::create_directory_symlink(dir_.path() / "other", site);

  // The other folder's page has different text, so the body tells which folder answered.
  // `private.txt` exists just in the other one, so it must be missing.
  EXPECT_EQ(preview_body(preview_get(*server_, "")), kPreviewPage);
  EXPECT_EQ(preview_body(preview_get(*server_, "sub/page.txt")), "page");
  EXPECT_EQ(preview_get(*server_, "private.txt"), preview_headers("text/plain; charset=utf-8", 0, 404, "Not Found"));
}

TEST_F(PreviewServer, AfterStopThePortRefuses) {
  // Shows that the server answers before the stop, so that the refusal afterwards can be put down
  // to it.
  ASSERT_EQ(preview_status(preview_get(*server_, "")), 200);
  const std::uint16_t port = server_->port();
  server_->stop();
  // No wait is needed: `stop` returns only after the listener is closed.
  int s = preview_dial(port);
  EXPECT_EQ(s, -1);
  if (s >= 0) ::close(s);
  server_->stop();  // a second stop does nothing
}

TEST(PreviewLimits, WhateverOfAHeadArrivedIsTheRequestHoweverItsReadingEnded) {
  testkit::TempDir dir;
  testkit::write_file(dir / "index.html", kPreviewPage);
  Options quick;
  // Three rows end only at this deadline, so it is kept far below the default of ten seconds.
  quick.head_time = std::chrono::milliseconds(300);
  auto server = Preview::start(dir.path(), quick);
  ASSERT_TRUE(server);
  const std::string line = fmt::format("GET /{}/ HTTP/1.1\r\n", server->token());
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", server->port());
  // A head of exactly `total` bytes: a filler field sized to make it so, then `end`.
  auto sized = [&](std::size_t total, std::string_view end) {
    // Counts all bytes but the filler. With a five-digit port that is 49 for the request line, 23
    // for the Host, 9 for the bare field and 2 for the blank line: 83, so 8,192 needs 8,109 filler
    // bytes. `total` must not be below this sum, as the subtraction is unsigned.
    const std::size_t around = line.size() + host.size() + std::string_view("X-Pad: \r\n").size() + end.size();
    return line + host + "X-Pad: " + std::string(total - around, 'p') + "\r\n" + std::string(end);
  };
  struct Case {
    std::string name;
    std::string sent;
    bool finish;  // the peer ends its sending after the bytes
    int status;
  };
  // In the first row the blank line lies beyond the 8,192 bytes that are read, but the request
  // line and the Host come before the limit and suffice. The third row makes two bytes too many
  // and cuts them off, so not even the filler's line end arrives. A request line without its
  // version splits into two parts and gives 400, as does an empty head.
  const std::vector<Case> cases = {
      {"a 9,000-byte Cookie after the Host", line + host + "Cookie: " + std::string(9000, 'c') + "\r\n\r\n", false, 200},
      {"exactly 8,192 bytes, its blank line last", sized(8192, "\r\n"), false, 200},
      {"exactly 8,192 bytes without a blank line", sized(8192 + 2, "").substr(0, 8192), false, 200},
      {"half-closed before its blank line", line + host, true, 200},
      {"timed out after part of its head", line + host, false, 200},
      {"half-closed before its Host line", line, true, 403},
      {"timed out within its request line", "GET /" + server->token(), false, 400},
      {"nothing before the deadline", "", false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int s = preview_dial(server->port());
    ASSERT_GE(s, 0);
    ::send(s, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    // Without this the sending side stays open, so the answer must be set off by the blank line,
    // the size limit or the deadline.
    if (c.finish) ::shutdown(s, SHUT_WR);
    const std::string answer = preview_read_all(s);
    ::close(s);
    EXPECT_EQ(preview_status(answer), c.status) << answer.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(preview_body(answer), kPreviewPage);
    }
  }
  // No fixture stops this server, and letting the handle go would not end it.
  server->stop();
}

TEST(PreviewLimits, AFullServerPushesOutTheLongestWaitingHeadForANewcomer) {
  testkit::TempDir dir;
  testkit::write_file(dir / "index.html", kPreviewPage);
  auto server = Preview::start(dir.path());
  ASSERT_TRUE(server);
  const std::string good = fmt::format("GET /{}/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server->token(), server->port());

  // More connections that never send a head than the server serves at once.
  std::vector<int> slow;
  // The default is 32 waiting connections, so 40 silent ones are eight too many even before the
  // real request comes.
  for (int i = 0; i < 40; ++i) {
    int s = preview_dial(server->port());
    ASSERT_GE(s, 0);
    slow.push_back(s);
  }
  // The person's own request, behind them all, is answered all the same.
  const std::string answer = preview_exchange(server->port(), good);
  EXPECT_EQ(preview_status(answer), 200);
  EXPECT_EQ(preview_body(answer), kPreviewPage);
  // The first ones were pushed out, unanswered, to make room for the later ones.
  EXPECT_TRUE(preview_closed_unanswered(slow.front()));

  // Stopping does not wait for the connections still waiting for their heads.
  server->stop();
  int late = preview_dial(server->port());
  EXPECT_EQ(late, -1);
  if (late >= 0) ::close(late);
  // The silent sockets are closed only now, so our ends were all still open while `stop` ran.
  for (int s : slow) ::close(s);
}

}  // namespace
}  // namespace noxel_core::preview
