/*
 * Drives the connector registry with a credential store in memory and a scripted transport, so a
 * test can check both the answer and how far the read got. The store's list of names asked for and
 * the transport's list of requests are the evidence: an empty list shows that a refusal came
 * before that stage. Block state lives in the registry, so tests that follow a block through
 * several reads share one registry, while the status table builds a new one per row.
 */
#include "sources/connector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/scripted_transport.hpp"

namespace noxel_core::connector {
namespace {

using testkit::ScriptedTransport;
using Kind = Failure::Kind;

// A credential store holding one credential per name, with the scopes it declares; counts reads.
class ScopedCredentials final : public Credentials {
 public:
  // The transparent comparison lets `find` take a string_view without building a string.
  std::map<std::string, Credential, std::less<>> stored;
  std::optional<std::string> unreadable;  // the store cannot be read: this is its sentence

  Lookup get(std::string_view name) const override {
    // Recorded before the lookup is decided, so failed and empty lookups count as well.
    asked.emplace_back(name);
    // Wins over `stored`, which models a locked store that does hold the key.
    if (unreadable) return std::unexpected(*unreadable);
    auto it = stored.find(name);
    // Converts to a successful lookup that holds nothing, which is different from the error above.
    if (it == stored.end()) return std::nullopt;
    return it->second;
  }

  // Mutable because `get` is const in the interface yet has to leave a trace.
  mutable std::vector<std::string> asked;
};

// A token-shaped secret built at run time.
std::string token() { return std::string("ghp_") + std::string(36, 'k'); }

// The name is the one in `Spec::credential`; for both built-in connectors it equals the
// connector's own name.
ScopedCredentials with(std::string name, std::vector<std::string> scopes) {
  ScopedCredentials c;
  c.stored[name] = Credential{token(), std::move(scopes)};
  return c;
}

// The rows go from allowed forms through misplaced slashes and dots and forbidden characters to
// encoded separators. The last three mark the limits of the encoding check: the query is exempt,
// "%20" is no separator, and a cut-off "%2" is let through.
TEST(ConnectorPath, Table) {
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/repos/o/r/contents/README.md?ref=main", true},
      {"/repos/o/r/contents/a.md?ref=feature%2Fx", true},
      {"/v1/blocks/abc-1/children?page_size=100&start_cursor=x-1", true},
      {"/a:b@c,d=e+f~g_h", true},
      {"/", true},
      {"", false},
      {"repos", false},
      {"//evil", false},
      {"/a/../b", false},
      {"/a/..", false},
      {"/x://y", false},
      {"/a//b", false},
      {"/a b", false},
      {"/caf\xC3\xA9", false},
      {"/a\\b", false},
      {"/a#frag", false},
      {"/a%2e%2E/b", false},
      {"/a/%2e%2e/b", false},
      {"/a%2Fb", false},
      {"/a%2fb", false},
      {"/a%5Cb", false},
      {"/a%5cb?x=1", false},
      {"/a?x=%2e%2f%5c", true},
      {"/a%20b%2", true},
      {"/a%2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_allowed(c.path), c.allowed) << c.path;
}

// Each part lets the read get one stage further: unknown name, bad path, nothing stored, store
// unreadable. One registry serves them all, so a block left behind by an earlier refusal would
// show up in the later parts.
TEST(ConnectorRead, RefusalsBeforeAnyNetworkCall) {
  auto transport = ScriptedTransport::answering(200, "never");
  auto creds = with("github", {});
  auto registry = Connectors::builtin();

  auto unknown = registry.read(transport, creds, "jira", "/x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (Failure{Kind::UnknownConnector, "jira", 0}));

  // 63 characters with the forbidden space at index 61. The whole path is judged, yet the failure
  // keeps the slash and 39 letters.
  const std::string long_path = "/" + std::string(60, 'a') + " b";
  for (const std::string& path : {std::string(""), std::string("repos"), std::string("//evil"),
                                  std::string("/a/../b"), std::string("/x://y"), std::string("/a b"),
                                  std::string("/caf\xC3\xA9"), std::string("/r/%2E%2e/admin"), long_path}) {
    auto r = registry.read(transport, creds, "github", path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, Kind::BadPath) << path;
    // `substr` gives a shorter path back whole, the empty one included. The one path with bytes
    // outside ASCII is 6 bytes long, so counting bytes or characters makes no difference here.
    EXPECT_EQ(r.error().text, path.substr(0, 40)) << path;
  }
  EXPECT_TRUE(transport.requests.empty());
  EXPECT_TRUE(creds.asked.empty()) << "the path is checked before the credential is read";
  EXPECT_EQ(registry.blocked("github"), std::nullopt) << "a bad path does not block";

  ScopedCredentials none;
  auto missing = registry.read(transport, none, "notion", "/v1/pages/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::NoCredential);
  // One lookup, under the credential's name: the read got past the path check and stopped there.
  EXPECT_EQ(none.asked, std::vector<std::string>{"notion"});
  EXPECT_TRUE(transport.requests.empty());

  // A store that cannot be read is its own failure, with its sentence: never "no credential".
  auto locked = with("github", {"contents:read"});
  // The stored scopes are acceptable ones, so the unreadable store is the one thing that can stop
  // this read.
  locked.unreadable = "The keyring cannot be read, so a key saved for github cannot be used: it is locked";
  auto unread = registry.read(transport, locked, "github", "/repos/a/b");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), (Failure{Kind::UnreadableCredential, *locked.unreadable, 0}));
  EXPECT_TRUE(transport.requests.empty());
  EXPECT_EQ(registry.blocked("github"), std::nullopt) << "a keyring that cannot be read now blocks nothing";
}

// Comparing whole vectors checks the order of the headers and that no extra one is sent, not just
// that the expected ones are there.
TEST(ConnectorRead, SendsTheSecretAndTheSpecHeaders) {
  auto creds = with("github", {"contents:read", "metadata:read"});
  // Without declared scopes there is nothing to refuse, so the notion read below goes through.
  creds.stored["notion"] = Credential{token(), {}};
  auto registry = Connectors::builtin();

  auto github = ScriptedTransport::answering(200, "# readme");
  // The encoded slash is in the query, where it is allowed, and must arrive in the address still
  // encoded.
  auto body = registry.read(github, creds, "github", "/repos/o/r/contents/README.md?ref=feature%2Fx");
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(*body, "# readme");
  ASSERT_EQ(github.requests.size(), 1u);
  EXPECT_EQ(github.requests[0].url, "https://api.github.com/repos/o/r/contents/README.md?ref=feature%2Fx");
  // The spec has its own Accept, so the default is absent.
  EXPECT_EQ(github.requests[0].headers, (std::vector<Header>{{"Authorization", "Bearer " + token()},
                                                             {"Accept", "application/vnd.github+json"},
                                                             {"X-GitHub-Api-Version", "2022-11-28"}}));

  auto notion = ScriptedTransport::answering(200, "{}");
  ASSERT_TRUE(registry.read(notion, creds, "notion", "/v1/pages/abc"));
  ASSERT_EQ(notion.requests.size(), 1u);
  EXPECT_EQ(notion.requests[0].url, "https://api.notion.com/v1/pages/abc");
  // The notion spec has no Accept, so the default goes between the authorization and the spec's
  // headers.
  EXPECT_EQ(notion.requests[0].headers, (std::vector<Header>{{"Authorization", "Bearer " + token()},
                                                             {"Accept", "application/json, text/plain"},
                                                             {"Notion-Version", "2026-03-11"}}));

  // A spec's own accept header in another case still replaces the default one.
  registry.register_connector(
      Spec{"lower", "one.example", "github", {"contents:read", "metadata:read"}, {{"aCCept", "text/x"}}});
  auto lower = ScriptedTransport::answering(204, "");
  // The connector is named "lower" but reads the credential stored for "github": the two names are
  // independent.
  auto empty = registry.read(lower, creds, "lower", "/p");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "") << "204 gives empty text";
  EXPECT_EQ(lower.requests.at(0).headers,
            (std::vector<Header>{{"Authorization", "Bearer " + token()}, {"aCCept", "text/x"}}));
}

// Follows one connector through block, refusal, unblock and a second block. Of the two writing
// scopes the first in the credential's order is reported, because the check stops there.
TEST(ConnectorRead, WritingScopeBlocksUntilUnblockedAndBlocksAgain) {
  auto creds = with("github", {"contents:read", "contents:write", "issues:write"});
  auto transport = ScriptedTransport::answering(200, "body");
  auto registry = Connectors::builtin();
  const std::string reason = "the credential carries contents:write, which can write. Use a read-only credential";

  auto first = registry.read(transport, creds, "github", "/repos/o/r");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (Failure{Kind::NotReadOnly, "contents:write", 0}));
  EXPECT_EQ(registry.blocked("github"), reason);
  EXPECT_EQ(creds.asked.size(), 1u);

  auto second = registry.read(transport, creds, "github", "/repos/o/r");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (Failure{Kind::Blocked, reason, 0}));
  // Still one lookup, the one made by the first read.
  EXPECT_EQ(creds.asked.size(), 1u) << "a blocked connector does not read its credential";
  EXPECT_TRUE(transport.requests.empty()) << "nor call the network";
  EXPECT_EQ(registry.blocked("notion"), std::nullopt) << "only the offending connector is blocked";

  // Unblocking clears the state but leaves the credential as it is, so the next read looks it up
  // and meets the same scope.
  EXPECT_TRUE(registry.unblock("github"));
  auto again = registry.read(transport, creds, "github", "/repos/o/r");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::NotReadOnly) << "the same credential blocks again";
  EXPECT_EQ(creds.asked.size(), 2u);
  EXPECT_TRUE(transport.requests.empty());

  // A scope is compared exactly: another case is not a read scope.
  registry.unblock("github");
  // The unblock just above is needed: while blocked, the read would answer `Blocked` before it
  // compared this scope.
  auto upper = with("github", {"Contents:read"});
  auto r = registry.read(transport, upper, "github", "/repos/o/r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Failure{Kind::NotReadOnly, "Contents:read", 0}));
}

// Covers both ends of the success range (200 and 299, with 199 just below), the statuses that have
// a kind of their own, and others that fall to `Unavailable` with their number.
TEST(ConnectorRead, AnswersByStatus) {
  struct Case {
    std::uint16_t status;
    std::optional<Failure> failure;  // none: the body comes back
    // The reason expected after the read; none when the status must not block.
    std::optional<std::string> blocked;
  } cases[] = {
      {200, std::nullopt, std::nullopt},
      {299, std::nullopt, std::nullopt},
      {401, Failure{Kind::Revoked, {}, 401}, "the credential was refused with status 401. Replace it and unblock"},
      {403, Failure{Kind::Revoked, {}, 403}, "the credential was refused with status 403. Replace it and unblock"},
      {404, Failure{Kind::NotFound, {}, 0}, std::nullopt},
      {429, Failure{Kind::RateLimited, {}, 0}, std::nullopt},
      {500, Failure{Kind::Unavailable, {}, 500}, std::nullopt},
      {302, Failure{Kind::Unavailable, {}, 302}, std::nullopt},
      {199, Failure{Kind::Unavailable, {}, 199}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that the block from 401 cannot decide the 403 row and the
    // request count starts at zero.
    auto registry = Connectors::builtin();
    auto creds = with("notion", {"read_content"});
    auto transport = ScriptedTransport::answering(c.status, "answer");
    auto r = registry.read(transport, creds, "notion", "/v1/pages/p");
    // The transport scripts the same body for every status, so a failing row also shows that the
    // body is not handed on.
    if (c.failure) {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error(), *c.failure) << c.status;
    } else {
      ASSERT_TRUE(r) << c.status;
      EXPECT_EQ(*r, "answer");
    }
    EXPECT_EQ(registry.blocked("notion"), c.blocked) << c.status;
    // A second read proves that the block holds: it repeats the stored reason and the request
    // count stays at 1.
    if (c.blocked) {
      auto next = registry.read(transport, creds, "notion", "/v1/pages/p");
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), (Failure{Kind::Blocked, *c.blocked, 0}));
      EXPECT_EQ(transport.requests.size(), 1u) << c.status;
    }
  }

  auto registry = Connectors::builtin();
  auto creds = with("notion", {});
  // No answer comes at all, so there is no status to judge and the connector stays usable.
  auto down = ScriptedTransport::failing("connection refused");
  auto r = registry.read(down, creds, "notion", "/v1/pages/p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Failure{Kind::Network, "connection refused", 0}));
  EXPECT_EQ(registry.blocked("notion"), std::nullopt);
}

// Tells a name with an empty state from a name with no state; `blocked` answers none for both, and
// `unblock` is what separates them.
TEST(ConnectorRegistry, BlockUnblockAndRegister) {
  auto registry = Connectors::builtin();
  EXPECT_TRUE(registry.unblock("github")) << "true also when it was not blocked";
  EXPECT_FALSE(registry.unblock("jira"));
  EXPECT_EQ(registry.blocked("jira"), std::nullopt) << "an unknown name gains no state";
  // Asked again because the `blocked` call between must not have created an entry for the name.
  EXPECT_FALSE(registry.unblock("jira"));

  registry.block("jira", "held");
  EXPECT_EQ(registry.blocked("jira"), "held");
  EXPECT_TRUE(registry.unblock("jira")) << "a block makes a state even without a spec";

  registry.block("github", "held");
  // The first built-in spec is github, so this replaces the entry that was just blocked.
  registry.register_connector(builtin_specs().front());
  EXPECT_EQ(registry.blocked("github"), std::nullopt) << "a new registration starts unblocked";
}

TEST(ConnectorFailure, TextForm) {
  struct Case {
    Failure failure;
    const char* text;
  } cases[] = {
      {{Kind::UnknownConnector, "jira", 0}, "UnknownConnector(\"jira\")"},
      {{Kind::Blocked, "say \"no\" \\ now", 0}, "Blocked(\"say \\\"no\\\" \\\\ now\")"},
      {{Kind::NoCredential, {}, 0}, "NoCredential"},
      {{Kind::UnreadableCredential, "it is locked", 0}, "UnreadableCredential(\"it is locked\")"},
      {{Kind::NotReadOnly, "issues:write", 0}, "NotReadOnly(\"issues:write\")"},
      {{Kind::BadPath, "//evil", 0}, "BadPath(\"//evil\")"},
      {{Kind::BadPath, "/a\nb", 0}, "BadPath(\"/a\\nb\")"},
      {{Kind::Revoked, {}, 401}, "Revoked(401)"},
      {{Kind::RateLimited, {}, 0}, "RateLimited"},
      {{Kind::Unavailable, {}, 502}, "Unavailable(502)"},
      {{Kind::NotFound, {}, 0}, "NotFound"},
      {{Kind::Network, "timed out", 0}, "Network(\"timed out\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.to_string(), c.text);
}

}  // namespace
}  // namespace noxel_core::connector
