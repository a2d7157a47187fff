#include "sources/webpage.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sources/reader.hpp"
#include "testkit/loopback_server.hpp"
#include "testkit/tempdir.hpp"
#include "testkit/webpage_access.hpp"
#include "util/text.hpp"

namespace noxel_core {
namespace {

using webpage::is_public_ip;
using webpage::parse;

// Surrounding white space goes, the host is lower-cased, one trailing dot of the host is dropped
// and http becomes https. The fragment starts after the first '#', so "p#x#y" gives "x#y". A colon
// in the path is no port, and a query directly after the host gets no '/' put before it.
TEST(WebAddress, AcceptedAddressesBecomeHttpsWithTheirFragment) {
  struct Case {
    std::string typed;
    std::string address;
    std::string fragment;
  } cases[] = {
      {"  HTTPS://Shop.EXAMPLE/a?b=1#top \n", "https://shop.example/a?b=1", "top"},
      {"shop.example", "https://shop.example/", ""},
      {"http://shop.example/x", "https://shop.example/x", ""},
      {"HtTp://shop.example./x#", "https://shop.example/x", ""},
      {"shop.example?q=1", "https://shop.example?q=1", ""},
      {"a-b.c1.example/p#x#y", "https://a-b.c1.example/p", "x#y"},
      {"site.xn--p1ai", "https://site.xn--p1ai/", ""},
      {"docs.example/a:b", "https://docs.example/a:b", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.typed);
    // Stops at a refusal, because the two checks below read the parsed value, which a refusal does
    // not have.
    ASSERT_TRUE(parsed) << c.typed << ": " << parsed.error();
    EXPECT_EQ(parsed->address, c.address) << c.typed;
    EXPECT_EQ(parsed->fragment, c.fragment) << c.typed;
  }
}

// Some inputs break more than one rule, so the table also fixes which sentence wins.
// "localhost:3000" is read as a scheme, since nothing before the colon has a dot, while
// "shop.example:8443" is read as a host with a port. The long case is 13 + 2040 = 2053 bytes, over
// the limit of 2048.
TEST(WebAddress, RefusalsGiveTheirSentenceInOrder) {
  // This ending follows a quoted host whose labels are malformed, or that has a single label;
  // quotes and backslashes inside the host are escaped. The longer ending below follows a bare
  // host: an IPv4 number, or a well-formed name whose last label is private or not a public one,
  // such as "x.c0m".
  const std::string public_name = " is not a public web site name";
  const std::string private_net = " is not a public web site name, or is an address on a private network";
  struct Case {
    std::string typed;
    std::string sentence;
  } cases[] = {
      {"", "type or paste the address of a web page"},
      {" \t\u3000", "type or paste the address of a web page"},
      {"shop.example/" + std::string(2040, 'a'), "the address is longer than 2048 characters"},
      {"shop.example/a b", "the address has spaces or control characters"},
      {"shop.example/a\x7f", "the address has spaces or control characters"},
      {"shop.example/\xC2\x85x", "the address has spaces or control characters"},
      {"shop.example/\xC2\xA0x", "the address has spaces or control characters"},
      {"shop.example/caf\xC3\xA9", "the address has characters outside ASCII. Use the encoded form of the address"},
      {"ftp://shop.example", "ftp:// is not a web address. Use an https address"},
      {"FILE:///etc/passwd", "file:// is not a web address. Use an https address"},
      {"://shop.example", ":// is not a web address. Use an https address"},
      {"mailto:someone", "mailto: is not a web address. Use an https address"},
      {"localhost:3000", "localhost: is not a web address. Use an https address"},
      {":80/x", ": is not a web address. Use an https address"},
      {"shop.example:8443", "an address with a port is not allowed"},
      {"https://user:pw@shop.example/", "the address has user information (a name or password before the host)"},
      {"https://[::1]/", "an address given as an IP number is not allowed. Use the site's name"},
      {"https://shop.example:443/", "an address with a port is not allowed"},
      {"https://intranet/", "\"intranet\"" + public_name},
      {"https:///path", "\"\"" + public_name},
      {"https://a..example/", "\"a..example\"" + public_name},
      {"https://-a.example/", "\"-a.example\"" + public_name},
      {"https://a_b.example/", "\"a_b.example\"" + public_name},
      {"https://" + std::string(64, 'a') + ".example/", "\"" + std::string(64, 'a') + ".example\"" + public_name},
      {"https://a\"b.example/", "\"a\\\"b.example\"" + public_name},
      {"https://a\\b.example/", "\"a\\\\b.example\"" + public_name},
      {"https://192.168.1.10/", "192.168.1.10" + private_net},
      {"https://Printer.LOCAL/", "printer.local" + private_net},
      {"https://shop.test/", "shop.test" + private_net},
      {"https://x.localdomain./", "x.localdomain" + private_net},
      {"https://x.c0m/", "x.c0m" + private_net},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.typed);
    ASSERT_FALSE(parsed) << c.typed;
    EXPECT_EQ(parsed.error(), c.sentence) << c.typed;
  }
  // Exactly 2048 bytes is still accepted.
  std::string longest = "shop.example/" + std::string(2048 - 13, 'a');
  EXPECT_TRUE(parse(longest)) << longest.size();
}

TEST(PublicAddress, Ipv4RangesAndNearMisses) {
  const char* not_public[] = {
      "0.0.0.0",     "0.255.255.255", "10.0.0.1",     "10.255.255.255", "100.64.0.1",   "100.127.255.255",
      "127.0.0.1",   "127.8.9.10",    "169.254.1.1",  "172.16.0.1",     "172.31.0.1",   "192.0.0.8",
      "192.0.2.1",   "192.88.99.1",   "192.168.0.1",  "198.18.0.1",     "198.19.0.1",   "198.51.100.7",
      "203.0.113.9", "224.0.0.1",     "240.0.0.1",    "255.255.255.255",
  };
  const char* is_public[] = {
      "1.1.1.1",    "8.8.8.8",     "9.255.255.255", "11.0.0.0",    "100.63.255.255", "100.128.0.1",
      "126.0.0.1",  "128.0.0.1",   "169.253.1.1",   "169.255.0.1", "172.15.0.1",     "172.32.0.1",
      "192.0.1.1",  "192.0.3.1",   "192.88.98.1",   "192.169.0.1", "198.17.0.1",     "198.20.0.1",
      "198.51.99.1", "203.0.114.5", "223.255.255.255",
  };
  // The explicit string_view picks the overload for numeric text, which has to parse the address
  // before judging it.
  for (const char* ip : not_public) EXPECT_FALSE(is_public_ip(std::string_view(ip))) << ip;
  for (const char* ip : is_public) EXPECT_TRUE(is_public_ip(std::string_view(ip))) << ip;
}

TEST(PublicAddress, Ipv6RangesAndEmbeddedIpv4) {
  const char* not_public[] = {
      "::",          "::1",           "::2",              "::a00:1",         "::ffff:10.0.0.1",
      "::ffff:127.0.0.1", "::ffff:192.168.0.1", "64:ff9b::a00:1", "64:ff9b::7f00:1", "2002:a00:1::",
      "2002:c0a8::", "fc00::1",       "fdff:ffff::1",     "fe80::1",         "febf::1",
      "ff02::1",     "2001:db8::1",   "2001:db8:ffff::1", "100::1",          "100::ffff:ffff:ffff:ffff",
  };
  const char* is_public[] = {
      "::808:808",          "::ffff:8.8.8.8", "64:ff9b::808:808", "2002:808:808::", "fec0::1",
      "2001::1",            "64:ff9b:1::1",   "::ffff:0:a00:1",   "100:0:0:1::1",   "2606:4700::1111",
      "fe00::1",            "fbff::1",        "2001:db9::1",
  };
  for (const char* ip : not_public) EXPECT_FALSE(is_public_ip(std::string_view(ip))) << ip;
  for (const char* ip : is_public) EXPECT_TRUE(is_public_ip(std::string_view(ip))) << ip;
  // Text that is no address counts as not public, so an answer that cannot be parsed is dropped
  // during resolution and never kept by default.
  EXPECT_FALSE(is_public_ip(std::string_view("not an address")));
  EXPECT_FALSE(is_public_ip(std::string_view("")));
}

// The family field decides how the bytes behind the pointer are read, so each structure sets it
// before its first check. Filling in a new address afterwards leaves the family as it was.
TEST(PublicAddress, SocketAddressesOfBothFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "10.0.0.5", &v4.sin_addr), 1);
  EXPECT_FALSE(is_public_ip(reinterpret_cast<const sockaddr*>(&v4)));
  ASSERT_EQ(inet_pton(AF_INET, "203.0.114.5", &v4.sin_addr), 1);
  EXPECT_TRUE(is_public_ip(reinterpret_cast<const sockaddr*>(&v4)));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.168.0.1", &v6.sin6_addr), 1);
  EXPECT_FALSE(is_public_ip(reinterpret_cast<const sockaddr*>(&v6)));
  ASSERT_EQ(inet_pton(AF_INET6, "2606:4700::1111", &v6.sin6_addr), 1);
  EXPECT_TRUE(is_public_ip(reinterpret_cast<const sockaddr*>(&v6)));

  sockaddr unix_family{};
  // Nothing but the family is set. Any family other than the two internet ones has to be refused
  // on this field alone, as the remaining bytes hold no IP address.
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(is_public_ip(&unix_family));
  EXPECT_FALSE(is_public_ip(static_cast<const sockaddr*>(nullptr)));
}

TEST(PublicResolution, KeepsOnlyPublicAddressesInOrder) {
  // Shared by the resolvers made below, which hold a reference to it and add each host they are
  // asked for. It must outlive them.
  std::vector<std::string> asked;
  // Makes a resolver with a fixed answer of its own. The answer is copied into the inner function,
  // since the parameter is gone by the time the resolver is called.
  auto resolver_of = [&asked](std::vector<std::string> answer) {
    return webpage::Resolver([&asked, answer](std::string_view host) -> Result<std::vector<std::string>> {
      asked.emplace_back(host);
      return answer;
    });
  };

  // Private and public answers of both families are interleaved, so the result shows both the
  // filtering and that the remaining addresses keep their order.
  auto mixed = webpage::resolve_public(resolver_of({"10.0.0.5", "203.0.114.5", "fe80::1", "2606:4700::1"}), "one.example");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<std::string>{"203.0.114.5", "2606:4700::1"}));
  // The resolver is asked once, with the host name as it was given.
  EXPECT_EQ(asked, (std::vector<std::string>{"one.example"}));

  // When filtering leaves nothing, the failure is worded like that of a name that does not exist,
  // so the sentence does not reveal that the name points into a private network.
  for (const char* only : {"127.0.0.1", "::ffff:192.168.0.1"}) {
    auto refused = webpage::resolve_public(resolver_of({only}), "two.example");
    ASSERT_FALSE(refused) << only;
    EXPECT_EQ(refused.error(), webpage::not_found("two.example"));
  }
  // An empty answer is a failure too, not a success with an empty list; a caller that gets a value
  // can rely on at least one address.
  EXPECT_FALSE(webpage::resolve_public(resolver_of({}), "three.example"));

  // Twenty public addresses, four more than kMaxAddresses. The result must hold 16 and still begin
  // with the resolver's first one, 8.8.8.0.
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("8.8.8." + std::to_string(i));
  auto capped = webpage::resolve_public(resolver_of(many), "four.example");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), webpage::kMaxAddresses);
  EXPECT_EQ(capped->front(), "8.8.8.0");

  // A failing resolver is a different case from a host without public addresses: its own sentence
  // must come through and not be replaced by `not_found`.
  webpage::Resolver broken = [](std::string_view) -> Result<std::vector<std::string>> {
    return fail("the resolver's own words");
  };
  EXPECT_EQ(webpage::resolve_public(broken, "five.example").error(), "the resolver's own words");
}

// ---- The fetcher, against loopback TLS servers only ----

bool is_loopback(const sockaddr* address) {
  // Null and other families are turned away first, because the copy below reads a whole
  // sockaddr_in, which only an AF_INET address is sure to provide.
  if (address == nullptr || address->sa_family != AF_INET) return false;
  sockaddr_in in;
  // Copied instead of read through a cast pointer, which would access the object under another
  // type.
  std::memcpy(&in, address, sizeof in);
  return ntohl(in.sin_addr.s_addr) == INADDR_LOOPBACK;
}

// Gives the same list for any host name. The list is captured by value, so the resolver does not
// depend on the caller's vector.
webpage::Resolver answering(std::vector<std::string> addresses) {
  return [addresses](std::string_view) -> Result<std::vector<std::string>> { return addresses; };
}

// A fetcher whose every host resolves to 127.0.0.1 and that may connect there only.
webpage::PublicWeb loopback_web(const testkit::TestCa& ca, const testkit::LoopbackServer& server) {
  return webpage::PublicWebTestAccess::make(
      answering({"127.0.0.1"}), [](std::string_view ip) { return ip == "127.0.0.1"; }, is_loopback, server.port(),
      ca.ca_pem);
}

// Shares one certificate authority among the fetcher tests. It is made once before the first of
// them and deleted after the last, so the tests may use `ca_` freely but must not keep it or
// change it for one another.
class PublicFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new testkit::TestCa(testkit::TestCa::make()); }
  static void TearDownTestSuite() {
    delete ca_;
    // Cleared so that no dangling pointer remains if the suite is set up again in the same
    // process, as happens when GoogleTest repeats its tests.
    ca_ = nullptr;
  }
  static testkit::TestCa* ca_;
};
testkit::TestCa* PublicFetch::ca_ = nullptr;

TEST_F(PublicFetch, AnswersOfEveryStatusWithTheirHeaders) {
  testkit::LoopbackServer server(*ca_, [](const testkit::Received& r) -> std::optional<std::string> {
    // The redirect and the 404 carry a body on purpose: the checks below expect it to come back
    // empty, since a body is read for status 200 only.
    if (r.target == "/moved") return testkit::answer(301, "moved body", {{"Location", "https://two.example/next"}});
    if (r.target == "/missing") return testkit::answer(404, "not here", {{"Content-Type", "text/plain"}});
    if (r.target == "/odd") return testkit::answer(200, "x", {{"Content-Type", "text/html; caf\xC3\xA9"}});
    return testkit::answer(200, "<p>hi</p>", {{"Content-Type", "text/html; charset=utf-8"}});
  });
  auto web = loopback_web(*ca_, server);

  auto moved = web.get("https://one.example/moved");
  // A redirect is a successful answer at this level. The client hands back the status and the
  // target, and following it is left to `fetch_page`.
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->location, "https://two.example/next");
  EXPECT_EQ(moved->body, "");

  auto missing = web.get("https://one.example/missing");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->content_type, "text/plain");
  EXPECT_EQ(missing->body, "");
  EXPECT_FALSE(missing->location);

  auto page = web.get("https://one.example/page?a=1");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page->body, "<p>hi</p>");

  auto odd = web.get("https://one.example/odd");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->content_type, "");  // a header with a byte outside visible ASCII counts as absent

  auto requests = server.requests();
  // The four calls appear in the order they were made, so index 2 is the "/page?a=1" request. The
  // count also speaks against a followed 301: two.example resolves to this same server, so a fifth
  // request could have turned up here.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target, "/page?a=1");
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[2].headers) names.push_back(text::ascii_lower(name));
  // The full list in its order, so any header added later, by this code or by a change in the HTTP
  // library's settings, fails the test. Names are lower-cased because header names ignore case.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent", "accept"}));
  EXPECT_EQ(requests[2].header("user-agent"), "NOXEL (reads one page a person asked for)");
  EXPECT_EQ(requests[2].header("accept"), "text/html, text/plain, text/csv, application/json, application/pdf");
  // The port appears in Host because the test server does not listen on 443, the default for
  // https.
  EXPECT_EQ(requests[2].header("host"), "one.example:" + std::to_string(server.port()));
}

TEST_F(PublicFetch, BodiesAreReadUpToTwentyFiveMebibytes) {
  testkit::LoopbackServer server(*ca_, [](const testkit::Received& r) -> std::optional<std::string> {
    // One body exactly at the limit and one a single byte over it, which tells "at most" from
    // "less than".
    std::size_t size = r.target == "/over" ? webpage::kMaxPageBody + 1 : webpage::kMaxPageBody;
    return testkit::answer(200, std::string(size, 'a'));
  });
  auto web = loopback_web(*ca_, server);
  auto exact = web.get("https://one.example/exact");
  ASSERT_TRUE(exact) << exact.error();
  // Written as a number and not as kMaxPageBody, so changing the constant alone fails here. It is
  // 25 * 1024 * 1024.
  EXPECT_EQ(exact->body.size(), 26'214'400u);

  auto over = web.get("https://one.example/over");
  ASSERT_FALSE(over);
  // A body over the limit is an error and is not cut short, so no half page is taken for a whole
  // one. Only the fixed start of the sentence is compared; the detail after the colon is left
  // open.
  EXPECT_TRUE(over.error().starts_with("the page could not be read in full (the limit is 25 MB): ")) << over.error();
}

TEST_F(PublicFetch, PrivateAddressesAreNeverConnected) {
  testkit::LoopbackServer server(*ca_, [](const testkit::Received&) -> std::optional<std::string> {
    return testkit::answer(200, "reached");
  });
  // Resolution keeps public addresses only: a host that answers with loopback alone is not found.
  auto public_only = webpage::PublicWebTestAccess::make(
      answering({"127.0.0.1"}), [](std::string_view ip) { return webpage::is_public_ip(ip); }, is_loopback,
      server.port(), ca_->ca_pem);
  // The connection filter of this client would allow loopback, so the refusal has to come from
  // resolution. The exact sentence confirms it.
  auto refused = public_only.get("https://one.example/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the request failed: " + webpage::not_found("one.example"));

  // An address that passed resolution is checked again when the socket opens.
  auto changed = webpage::PublicWebTestAccess::make(
      answering({"127.0.0.1"}), [](std::string_view) { return true; },
      [](const sockaddr* address) { return webpage::is_public_ip(address); }, server.port(), ca_->ca_pem);
  // Here resolution accepts everything, as if the name had looked public when it was checked, and
  // only the check made as the socket opens is left to refuse.
  auto late = changed.get("https://one.example/");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("the request failed: ")) << late.error();
  // Counts connections, not requests: neither client may even open a connection to the server, let
  // alone send it anything.
  EXPECT_EQ(server.connections(), 0u);

  // The address check comes first.
  EXPECT_EQ(changed.get("https://10.0.0.1/x").error(),
            "10.0.0.1 is not a public web site name, or is an address on a private network");
}

TEST_F(PublicFetch, ProxiesNamedByTheEnvironmentAreNotUsed) {
  testkit::LoopbackServer proxy([](const testkit::Received&) -> std::optional<std::string> {
    return testkit::answer(200, "through the proxy");
  });
  testkit::LoopbackServer server(*ca_, [](const testkit::Received&) -> std::optional<std::string> {
    return testkit::answer(200, "direct");
  });
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // Set before the client is made, so the variables would be seen whether they were read at
  // construction or at the request. Both spellings are set, as either may be looked up.
  for (const char* name : names) setenv(name, proxy.url("").c_str(), 1);
  auto web = loopback_web(*ca_, server);
  auto page = web.get("https://one.example/");
  // Removed before the first ASSERT, which leaves the function when it fails and would otherwise
  // leave the variables set for the tests that follow.
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, "direct");
  // The body alone would not show an attempt at the proxy that failed and was then made directly;
  // the connection count does.
  EXPECT_EQ(proxy.connections(), 0u);
}

// ---- Reading one page into a source, over a scripted fetcher ----

// Answers each address from a table (an address it does not know gives a 404) and records the
// addresses asked for.
class ScriptedFetch : public webpage::Fetch {
 public:
  // Keyed by the complete address, compared as text. A request that differs in as little as a
  // trailing '/' or a fragment misses the entry and gets the 404.
  std::map<std::string, Result<webpage::Fetched>> answers;
  // Mutable because `get` is const in the interface but has to record its calls.
  mutable std::vector<std::string> asked;

  Result<webpage::Fetched> get(std::string_view address) const override {
    // Recorded before the lookup, so addresses without a prepared answer are listed as well.
    asked.emplace_back(address);
    auto it = answers.find(std::string(address));
    if (it == answers.end()) return webpage::Fetched{404, {}, {}, {}};
    return it->second;
  }
  // Adds an answer or replaces an earlier one for the same address.
  void page(const std::string& address, std::string content_type, std::string body, std::uint16_t status = 200) {
    answers[address] = webpage::Fetched{status, {}, std::move(content_type), std::move(body)};
  }
  // The target may be left out, for a redirect that does not say where it leads, and the status
  // may be one that is no redirect at all.
  void redirect(const std::string& address, std::optional<std::string> location, std::uint16_t status = 302) {
    answers[address] = webpage::Fetched{status, std::move(location), {}, {}};
  }
};

// The name is the last non-empty path piece cut at its last dot: "a.tar.gz" gives "a.tar", and
// "docs/" still gives "docs". For ".htaccess" the cut leaves nothing, so it falls back to "page"
// just as an empty path does.
TEST(PageHelpers, HostPathNameAndSlug) {
  EXPECT_EQ(webpage::host_of("https://https://a.example/x?y"), "a.example");
  EXPECT_EQ(webpage::host_of("https://a.example?q"), "a.example");
  EXPECT_EQ(webpage::path_name("https://shop.example/docs/intro.html?x=1"), "intro");
  EXPECT_EQ(webpage::path_name("https://shop.example/docs/"), "docs");
  EXPECT_EQ(webpage::path_name("https://shop.example/"), "page");
  EXPECT_EQ(webpage::path_name("https://shop.example/.htaccess"), "page");
  EXPECT_EQ(webpage::path_name("https://shop.example/a.tar.gz"), "a.tar");
  // The limit applies before the last '-' is trimmed: "abcd efgh" cut to 5 is "abcd-", which
  // becomes "abcd". The two bytes of the accented letter and the space after it form one run, so
  // they give a single '-'.
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"Pricing & Plans", 40, "pricing-plans"},
      {"  --Caf\xC3\xA9 au lait!! ", 40, "caf-au-lait"},
      {"shop.example", 30, "shop-example"},
      {"abcd efgh", 5, "abcd"},
      {"1AbCdEfGhIj", 8, "1abcdefg"},
      {"!!!", 10, ""},
      {"", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webpage::slug(c.in, c.max), c.out) << c.in;
}

// An address that is not recognised comes back unchanged, which the table shows for a published
// document, an id with a dot, an empty id, another kind of document and another host. The host is
// compared with its case, which suits addresses from `parse`, as that has already lower-cased
// them. A sheet number that is not made of digits, like "x7", is left out of the export address.
TEST(PageHelpers, GoogleDocumentsAndTheirExportAddresses) {
  const std::string base = "https://docs.google.com/";
  struct Case {
    std::string address;
    std::string exported;
  } cases[] = {
      {base + "document/d/1AbC_d-E/edit?usp=sharing", base + "document/d/1AbC_d-E/export?format=txt"},
      {base + "document/u/0/d/XyZ/edit", base + "document/d/XyZ/export?format=txt"},
      {base + "presentation/d/Pq/edit#slide=id.p", base + "presentation/d/Pq/export/txt"},
      {base + "spreadsheets/d/S1/edit#gid=123", base + "spreadsheets/d/S1/export?format=csv&gid=123"},
      {base + "spreadsheets/d/S1/edit?gid=7", base + "spreadsheets/d/S1/export?format=csv&gid=7"},
      {base + "spreadsheets/d/S1/edit?gid=x7", base + "spreadsheets/d/S1/export?format=csv"},
      {base + "spreadsheets/d/S1/edit", base + "spreadsheets/d/S1/export?format=csv"},
      {base + "document/d/e/2PACX/pub", base + "document/d/e/2PACX/pub"},  // published to the web
      {base + "document/d/a.b/edit", base + "document/d/a.b/edit"},
      {base + "document/d/", base + "document/d/"},
      {base + "forms/d/F1/edit", base + "forms/d/F1/edit"},
      {"https://DOCS.google.com/document/d/X/edit", "https://DOCS.google.com/document/d/X/edit"},
      {"https://shop.example/document/d/X", "https://shop.example/document/d/X"},
  };
  for (const auto& c : cases) EXPECT_EQ(webpage::export_url(c.address), c.exported) << c.address;
  // Query and fragment are joined with '&', so one search finds gid= in either place.
  auto doc = webpage::google_doc(base + "spreadsheets/d/S1/edit?a=1#gid=2");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->kind, "spreadsheets");
  EXPECT_EQ(doc->id, "S1");
  EXPECT_EQ(doc->parameters, "a=1&gid=2");
}

TEST(FetchPage, RedirectsAreFollowedAndCheckedByTheReader) {
  ScriptedFetch web;
  // "/next" stays on the current host, while "//two.example/y" names a new host and keeps https.
  // These forms and a full https address are the ones the reader follows.
  web.redirect("https://one.test.example/x", "/next");
  web.redirect("https://one.test.example/next", "//two.example/y#frag");
  web.page("https://two.example/y", "text/plain", "done");
  auto page = webpage::fetch_page("one.test.example/x", web);
  ASSERT_TRUE(page) << page.error();
  // The fragment of the last target is neither sent nor kept: it is missing from the address asked
  // for and from the origin.
  EXPECT_EQ(web.asked, (std::vector<std::string>{"https://one.test.example/x", "https://one.test.example/next",
                                                 "https://two.example/y"}));
  // The origin, the "Page:" line and the file name all come from the address that finally
  // answered, not from the one typed.
  EXPECT_EQ(page->origin, "https://two.example/y");
  EXPECT_EQ(page->bytes, "Page: https://two.example/y\n\ndone");
  EXPECT_EQ(page->name, "two-example-y.txt");

  struct Case {
    std::optional<std::string> location;
    std::string sentence;
  } refusals[] = {
      {"next", "the page sent the reader to \"next\", which is not an https address"},
      {"http://one.example/a", "the page sent the reader to \"http://one.example/a\", which is not an https address"},
      {"HTTPS://one.example/a", "the page sent the reader to \"HTTPS://one.example/a\", which is not an https address"},
      {"a\"b", "the page sent the reader to \"a\\\"b\", which is not an https address"},
      {"https://10.0.0.1/x", "10.0.0.1 is not a public web site name, or is an address on a private network"},
      {std::nullopt, "the page redirected without saying where"},
      {"https://accounts.google.com/signin",
       "This Google document is not shared by link, so NOXEL cannot read it (NOXEL does not sign in). In Google, "
          "choose Share, set General access to Anyone with the link as Viewer, and add it again. Or download the "
          "document and add the file"},
  };
  for (const auto& c : refusals) {
    ScriptedFetch one;
    one.redirect("https://one.example/", c.location, 301);
    auto refused = webpage::fetch_page("https://one.example", one);
    ASSERT_FALSE(refused) << c.sentence;
    EXPECT_EQ(refused.error(), c.sentence);
  }

  // 300 and 304 are no redirects: they end the loop as other statuses.
  ScriptedFetch not_moved;
  // The answer has a target, yet it must not be followed, because the status decides and not the
  // presence of the header.
  not_moved.redirect("https://one.example/", "/x", 304);
  EXPECT_EQ(webpage::fetch_page("one.example", not_moved).error(), "one.example answered with status 304");
}

// With five redirects the pages 0 to 5 are asked for and 5 answers, making six requests. With six
// redirects, page 5 redirects once more and the reader gives up without asking for page 6, so the
// count is six again.
TEST(FetchPage, FiveRedirectsAreFollowedAndASixthIsRefused) {
  for (int hops : {5, 6}) {
    ScriptedFetch web;
    for (int i = 0; i < hops; ++i)
      web.redirect(fmt::format("https://one.example/{}", i), fmt::format("/{}", i + 1), 307);
    // The final page exists in both runs, so the refusal in the longer one cannot come from a
    // missing answer.
    web.page(fmt::format("https://one.example/{}", hops), "text/html", "<title>End</title><p>arrived</p>");
    auto page = webpage::fetch_page("https://one.example/0", web);
    if (hops == 5) {
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(page->name, "one-example-end.md");
      EXPECT_EQ(web.asked.size(), 6u);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), "the page redirected too many times (too many redirects)");
      EXPECT_EQ(web.asked.size(), 6u);
    }
  }
}

TEST(FetchPage, GoogleDocumentsAreReadFromTheirExport) {
  const std::string not_shared =
      "This Google document is not shared by link, so NOXEL cannot read it (NOXEL does not sign in). In Google, "
      "choose Share, set General access to Anyone with the link as Viewer, and add it again. Or download the "
      "document and add the file";
  ScriptedFetch web;
  // Only the export address has an answer. A request for the edit address would get a 404 and fail
  // the test.
  web.page("https://docs.google.com/document/d/1AbCdEfGhIj/export?format=txt", "text/plain; charset=utf-8", "Hello");
  auto doc = webpage::fetch_page("https://docs.google.com/document/d/1AbCdEfGhIj/edit?usp=sharing#heading=h.1", web);
  ASSERT_TRUE(doc) << doc.error();
  // The name uses the first eight characters of the id in lower case: "1AbCdEfGhIj" gives
  // "1abcdefg".
  EXPECT_EQ(doc->name, "google-doc-1abcdefg.txt");
  // The origin is the address the person typed, without its fragment, and not the export address,
  // so it leads back to the document itself.
  EXPECT_EQ(doc->origin, "https://docs.google.com/document/d/1AbCdEfGhIj/edit?usp=sharing");
  EXPECT_EQ(doc->bytes, "Page: https://docs.google.com/document/d/1AbCdEfGhIj/edit?usp=sharing\n\nHello");

  // The sheet number is taken from the fragment here, so the fragment has to be used for the
  // export address although it is dropped from the origin.
  ScriptedFetch sheet;
  sheet.page("https://docs.google.com/spreadsheets/d/Sh/export?format=csv&gid=123", "text/csv", "a,b\n");
  auto csv = webpage::fetch_page("https://docs.google.com/spreadsheets/d/Sh/edit#gid=123", sheet);
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(csv->name, "google-sheet-sh.csv");
  // CSV gets no "Page:" line, as that would be read as a row of the table.
  EXPECT_EQ(csv->bytes, "a,b\n");

  // For a Google document a 404 gives the sharing advice as well, unlike other pages, where it is
  // reported as not found.
  for (std::uint16_t status : {401, 403, 404}) {
    ScriptedFetch closed;
    closed.page("https://docs.google.com/presentation/d/P/export/txt", "text/html", "", status);
    EXPECT_EQ(webpage::fetch_page("https://docs.google.com/presentation/d/P/edit", closed).error(), not_shared) << status;
  }
}

TEST(FetchPage, StatusesAndMediaTypes) {
  const std::string refused_access =
      "The page asked for a sign-in or refused access. NOXEL does not sign in, so it can only read pages anyone can open";
  // Any status without a sentence of its own is refused by number, including 204, which is a
  // success in HTTP but brings no page. CSV of nothing but white space is refused, and so is HTML
  // whose whole text is script or hidden.
  struct Case {
    std::uint16_t status;
    std::string content_type;
    std::string body;
    std::string sentence;
  } failures[] = {
      {404, "", "", "https://shop.example/a was not found"},
      {410, "", "", "https://shop.example/a was not found"},
      {401, "", "", refused_access},
      {403, "", "", refused_access},
      {500, "", "", "shop.example answered with status 500"},
      {204, "", "", "shop.example answered with status 204"},
      {200, "image/png", "x", "https://shop.example/a is image/png, which NOXEL cannot read. It reads web pages, text, csv, json, and pdf"},
      {200, "", "x", "https://shop.example/a is an unknown type, which NOXEL cannot read. It reads web pages, text, csv, json, and pdf"},
      {200, "text/csv", "\n\n \t\r\f", "https://shop.example/a has no text to read. Paste its text into a file, or save it as a PDF, and add that instead."},
      {200, "text/html", "<script>render()</script><div hidden>x</div>",
       "https://shop.example/a builds its text with scripts after it loads, so there was nothing to read. Paste the "
       "page's text into a file, or save the page as a PDF, and add that instead."},
  };
  for (const auto& c : failures) {
    ScriptedFetch web;
    web.page("https://shop.example/a", c.content_type, c.body, c.status);
    auto page = webpage::fetch_page("shop.example/a", web);
    ASSERT_FALSE(page) << c.sentence;
    EXPECT_EQ(page.error(), c.sentence);
  }

  // The media type is compared without its case, outer spaces and parameters, so " TEXT/Markdown ;
  // x=y" is Markdown, and other text types such as text/calendar are kept as plain text. In text,
  // the invalid byte FF becomes the replacement character EF BF BD; in a PDF the same byte must
  // stay as it is. Empty plain text is accepted, unlike empty CSV.
  struct Kept {
    std::string content_type;
    std::string body;
    std::string name;
    std::string bytes;
  } kept[] = {
      {" TEXT/Markdown ; x=y", "# T", "shop-example-a.md", "Page: https://shop.example/a\n\n# T"},
      {"text/x-markdown", "m", "shop-example-a.md", "Page: https://shop.example/a\n\nm"},
      {"text/plain", "", "shop-example-a.txt", "Page: https://shop.example/a\n\n"},
      {"text/calendar", "c\xFF", "shop-example-a.txt", "Page: https://shop.example/a\n\nc\xEF\xBF\xBD"},
      {"application/pdf", "%PDF-\xFF", "shop-example-a.pdf", "%PDF-\xFF"},
      {"application/json", "{}", "shop-example-a.json", "{}"},
  };
  for (const auto& c : kept) {
    ScriptedFetch web;
    web.page("https://shop.example/a", c.content_type, c.body);
    auto page = webpage::fetch_page("shop.example/a", web);
    ASSERT_TRUE(page) << c.content_type << ": " << page.error();
    EXPECT_EQ(page->name, c.name) << c.content_type;
    EXPECT_EQ(page->bytes, c.bytes) << c.content_type;
    EXPECT_TRUE(page->notes.empty());
  }

  ScriptedFetch failing;
  // A failure of the fetcher keeps its words and gets the host in front, so the person sees which
  // site it concerns.
  failing.answers["https://shop.example/a"] = fail("the request failed: Could not resolve host: shop.example");
  EXPECT_EQ(webpage::fetch_page("shop.example/a", failing).error(),
            "shop.example: the request failed: Could not resolve host: shop.example");
}

// A page the reader cannot read says what ended the reader: the share it needed more of, or the
// signal that ended it and the new reader that read the page once more. A reader another hand ends
// once is replaced, and the page read.
TEST(FetchPage, APageThatEndsTheReaderSaysWhatEndedIt) {
  testkit::TempDir dir;
  // Kept so that the real reader can be put back after each case.
  const auto before = reader::program();
  // Each case is a shell script that takes the reader's place and ends itself with a signal.
  // SIGXCPU is what the system sends when a process passes its processor time limit; SIGSEGV,
  // signal 11, stands for a crash.
  const struct {
    const char* name;
    const char* body;
    std::string sentence;
  } cases[] = {
      {"cpu", "kill -XCPU $$",
       "https://shop.example/a needs more processor time to read than Fernhive allows for one page. Save the page as "
       "a PDF, or paste its text into a file, and add that instead."},
      {"crash", "kill -SEGV $$",
       "https://shop.example/a could not be read: Fernhive's reader stopped on it twice (signal 11). Save the page as "
       "a PDF, or paste its text into a file, and add that instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    // The script turns core files off, waits for one byte of input so that it ends only after a
    // request has begun to arrive, then signals itself through $$. The stream is a temporary that
    // closes at the end of this statement, so the file is complete, and no longer open for
    // writing, before it is run.
    std::ofstream(path) << "#!/bin/sh\nulimit -c 0\nhead -c 1 >/dev/null\n" << c.body << "\n";
    // The owner's execute permission is needed to start the script; a newly written file does not
    // have it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    reader::set_program(path);
    ScriptedFetch web;
    web.page("https://shop.example/a", "text/html", "<p>Words</p>");
    auto page = webpage::fetch_page("shop.example/a", web);
    // Put back before the ASSERT below, which returns on failure and would leave later tests with
    // the broken reader.
    reader::set_program(before);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.sentence);
  }
  // Counts the readers ended by the watcher. The last part of the test uses the real reader and
  // kills it once from outside.
  int ended = 0;
  reader::watch_requests([&](pid_t pid, bool sent) {
    // Acts only on a call with `sent` true, and only once, so the reader started as a replacement
    // is left alone and can finish the page.
    if (!sent || ended > 0) return;
    ++ended;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    siginfo_t info{};
    // Waits until the killed process has really ended, so the outcome does not depend on timing.
    // WNOWAIT leaves its exit status in place for the code that started it to collect, and a wait
    // interrupted by a signal is begun again.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  });
  ScriptedFetch web;
  web.page("https://shop.example/a", "text/html", "<p>Words</p>");
  auto page = webpage::fetch_page("shop.example/a", web);
  // Removed before the checks, because the watcher refers to the local `ended` and must not be
  // called once this function has returned.
  reader::watch_requests({});
  // Shows that the kill did take place; without it the page could have been read at the first
  // attempt and the test would prove nothing.
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->bytes, "Page: https://shop.example/a\n\nWords");
}

TEST(FetchPage, HtmlPagesAreNamedFromTheirTitleOrPath) {
  ScriptedFetch web;
  // The entity in the title is decoded for the heading, and `slug` then turns "Pricing & Plans"
  // into "pricing-plans" for the name. The note counts the two hidden paragraphs and the comment,
  // which makes three.
  web.page("https://shop.example/pricing.html", "text/html; charset=iso-8859-1",
           "<title>Pricing &amp; Plans</title><p>One</p><p hidden>a</p><p hidden>b</p><!-- c --><p>Two</p>");
  auto priced = webpage::fetch_page("https://shop.example/pricing.html", web);
  ASSERT_TRUE(priced) << priced.error();
  EXPECT_EQ(priced->name, "shop-example-pricing-plans.md");
  EXPECT_EQ(priced->bytes, "Page: https://shop.example/pricing.html\n\n# Pricing & Plans\n\nOne\n\nTwo");
  EXPECT_EQ(priced->origin, "https://shop.example/pricing.html");
  EXPECT_EQ(priced->notes, (std::vector<std::string>{"3 hidden pieces of text on the page were left out"}));

  // Without a title the name falls back to the path, "intro", and no heading line is written.
  // XHTML is read the same way as HTML, and a single hidden piece gets the singular wording.
  web.page("https://shop.example/docs/intro.html", "application/xhtml+xml", "<p>Intro</p><span hidden>x</span>");
  auto untitled = webpage::fetch_page("https://shop.example/docs/intro.html", web);
  ASSERT_TRUE(untitled) << untitled.error();
  EXPECT_EQ(untitled->name, "shop-example-intro.md");
  EXPECT_EQ(untitled->bytes, "Page: https://shop.example/docs/intro.html\n\nIntro");
  EXPECT_EQ(untitled->notes, (std::vector<std::string>{"1 hidden piece of text on the page was left out"}));
}

}  // namespace
}  // namespace noxel_core
