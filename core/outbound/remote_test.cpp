/*
 * Tests the sender without a network or a real keyring. ScriptedTransport hands out prepared
 * answers in order and records what was asked, MemoryKeys plays the keyring, and Fixture wires
 * both into a Remote. A test scripts the answers first, then calls send(), then compares the
 * recorded requests and the outcome, which reason() flattens to text. A request beyond the script
 * fails the test, while answers left over do not fail it by themselves, so several tests count the
 * requests too. The last test also passes a write through a Writes store on disk.
 */
#include "outbound/remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "testkit/tempdir.hpp"
#include "util/text.hpp"

namespace noxel_core::writes {
namespace {

using testing::HasSubstr;

// A key-shaped secret, built at run time so no key-like literal sits in the sources.
std::string secret_for(std::string_view name) {
  // The result is 40 characters long: "k", one letter for each character of the name, then digits.
  // "github-write" gives 13 characters before 27 digits, and its second character is t where
  // "notion-write" has q, so the two keys differ and a test would notice the wrong one.
  std::string s = "k";
  for (char c : name) s.push_back(static_cast<char>('a' + (c * 7) % 26));
  for (int i = 0; s.size() < 40; ++i) s.push_back(static_cast<char>('0' + (i * 3) % 10));
  return s;
}

// The method and address arrive as views that need not outlive the call, so each request is kept
// as an owned copy.
struct Request {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::optional<json::Value> body;
};

// Answers requests from a script, in order, and records each one.
class ScriptedTransport final : public WriteTransport {
 public:
  void then(std::uint16_t status, json::Value body = nullptr) { script_.push_back(Answer{status, std::move(body)}); }
  void then_fail(std::string sentence) { script_.push_back(fail(std::move(sentence))); }

  Result<Answer> send(std::string_view method, std::string_view url, const std::vector<Header>& headers,
                      const std::optional<json::Value>& body) const override {
    requests.push_back(Request{std::string(method), std::string(url), headers, body});
    if (script_.empty()) {
      // ADD_FAILURE marks the test as failed but does not stop it, so an error is returned to make
      // the sender end its chain.
      ADD_FAILURE() << "unexpected request " << method << " " << url;
      return fail("no answer scripted");
    }
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  mutable std::vector<Request> requests;

 private:
  mutable std::deque<Result<Answer>> script_;
};

class MemoryKeys final : public connector::Credentials {
 public:
  std::map<std::string, std::string, std::less<>> keys;
  std::optional<std::string> unreadable;  // the keyring cannot be read: this is its sentence
  mutable std::vector<std::string> asked;
  connector::Lookup get(std::string_view name) const override {
    // The name is noted before the outcome is known, so failed lookups count as asked.
    // `unreadable` is tested first and hides a stored key.
    asked.emplace_back(name);
    if (unreadable) return std::unexpected(*unreadable);
    auto it = keys.find(name);
    if (it == keys.end()) return std::nullopt;
    return connector::Credential{it->second, {"repo", "contents"}};
  }
};

struct Fixture {
  ScriptedTransport transport;
  MemoryKeys keys;
  // Remote holds references to the two members above, so they are declared first and destroyed
  // last. A copied Fixture would hold a Remote that still refers to the original's members.
  Remote remote{transport, keys};
  Fixture() {
    keys.keys.emplace(std::string(kGithubKey), secret_for(kGithubKey));
    keys.keys.emplace(std::string(kNotionKey), secret_for(kNotionKey));
  }
};

// The prefix lets one string comparison check both the kind of the outcome and its sentence.
std::string reason(const SendOutcome& o) {
  if (const auto* t = std::get_if<SendOutcome::Transient>(&o.value)) return "transient: " + t->reason;
  if (const auto* r = std::get_if<SendOutcome::Rejected>(&o.value)) return "rejected: " + r->reason;
  return "written: " + std::get<SendOutcome::Written>(o.value).url;
}

Kind::Github two_files() {
  // The second file ends in a two-byte UTF-8 character, five bytes in all, so its base64 has to
  // come from bytes and not from characters.
  return Kind::Github{"octo/site", "noxel/launch", {{"docs/a.md", "# A\n"}, {"docs/b.md", "caf\xC3\xA9"}}};
}

// The answers of a GitHub send up to and including the branch.
void branch_made(ScriptedTransport& t, std::string default_branch = "main") {
  // These answer the repository lookup, the default branch's ref and the new ref, in that order.
  // Answers for the files must be scripted after them.
  t.then(200, {{"default_branch", default_branch}});
  t.then(200, {{"object", {{"sha", "c0ffee"}}}});
  t.then(201, {{"ref", "refs/heads/noxel/launch"}});
}

TEST(Remote, GithubSendMakesTheBranchThenOneCommitPerFile) {
  Fixture f;
  branch_made(f.transport);
  f.transport.then(201);
  f.transport.then(200);
  EXPECT_EQ(reason(f.remote.send(Kind{two_files()})), "written: https://github.com/octo/site/tree/noxel/launch");

  const auto& r = f.transport.requests;
  // Three requests lead to the branch and each of the two files adds one. ASSERT ends the test on
  // a wrong count, as the indexing below needs all five.
  ASSERT_EQ(r.size(), 5u);
  const std::string api = "https://api.github.com/repos/octo/site";
  EXPECT_EQ(r[0].method, "GET");
  EXPECT_EQ(r[0].url, api);
  EXPECT_FALSE(r[0].body);
  EXPECT_EQ(r[1].url, api + "/git/ref/heads/main");
  EXPECT_EQ(r[2].method, "POST");
  EXPECT_EQ(r[2].url, api + "/git/refs");
  EXPECT_EQ(json::compact(*r[2].body), R"({"ref":"refs/heads/noxel/launch","sha":"c0ffee"})");
  EXPECT_EQ(r[3].method, "PUT");
  EXPECT_EQ(r[3].url, api + "/contents/docs/a.md");
  EXPECT_EQ(json::compact(*r[3].body),
            R"x({"branch":"noxel/launch","content":"IyBBCg==","message":"Add docs/a.md (written by NOXEL)"})x");
  EXPECT_EQ((*r[4].body)["content"], "Y2Fmw6k=");
  const std::vector<Header> headers = {{"Authorization", "Bearer " + secret_for(kGithubKey)},
                                       {"Accept", "application/vnd.github+json"},
                                       {"X-GitHub-Api-Version", "2022-11-28"},
                                       {"User-Agent", "NOXEL"}};
  for (const auto& req : r) EXPECT_EQ(req.headers, headers) << req.url;
  EXPECT_EQ(f.keys.asked, std::vector<std::string>{"github-write"});
}

TEST(Remote, GithubFailuresAtEachStep) {
  const std::string not_found = "rejected: The repository octo/site was not found or the key cannot see it";
  const std::string no_commits =
      "rejected: The repository has no commits yet. Add a README on GitHub first, then try again";
  // `requests` pins where the send stopped: 1 is the repository lookup, 2 the default branch, 3
  // the new branch, 4 and 5 the files. A script has just enough answers for that point, so going
  // on would fail as an unexpected request.
  struct Case {
    const char* name;
    std::function<void(ScriptedTransport&)> script;
    std::string outcome;
    std::size_t requests;
  } cases[] = {
      {"repository missing", [](auto& t) { t.then(404, {{"message", "Not Found"}}); }, not_found, 1},
      {"repository lookup busy", [](auto& t) { t.then(503); }, "transient: GitHub is unavailable (status 503)", 1},
      {"no default branch", [](auto& t) { t.then(200, {{"default_branch", 7}}); },
       "rejected: GitHub did not name the default branch", 1},
      {"empty repository (404)",
       [](auto& t) {
         t.then(200, {{"default_branch", "main"}});
         t.then(404);
       },
       no_commits, 2},
      {"empty repository (409)",
       [](auto& t) {
         t.then(200, {{"default_branch", "main"}});
         t.then(409, {{"message", "Git Repository is empty."}});
       },
       no_commits, 2},
      {"no commit to branch from",
       [](auto& t) {
         t.then(200, {{"default_branch", "main"}});
         t.then(200, {{"object", {{"type", "commit"}}}});
       },
       "rejected: GitHub did not give the commit to branch from", 2},
      {"branch exists",
       [](auto& t) {
         t.then(200, {{"default_branch", "main"}});
         t.then(200, {{"object", {{"sha", "c0ffee"}}}});
         t.then(422, {{"message", "Reference already exists"}});
       },
       "rejected: The branch noxel/launch already exists in octo/site. Propose again with another branch name", 3},
      {"second file refused",
       [](auto& t) {
         // branch_made() gives three answers, the first file is written and the second is refused,
         // hence five requests and "Only 1 of 2".
         branch_made(t);
         t.then(201);
         t.then(422, {{"message", "Invalid request"}});
       },
       "rejected: Only 1 of 2 files were written to noxel/launch: GitHub refused the request (status 422): Invalid "
       "request",
       5},
      {"first file unavailable",
       [](auto& t) {
         // The same 503 is transient on the repository lookup but rejected here, where the branch
         // is already made.
         branch_made(t);
         t.then(503);
       },
       "rejected: Only 0 of 2 files were written to noxel/launch: GitHub is unavailable (status 503)", 4},
      {"transport failure mid-way",
       [](auto& t) {
         branch_made(t);
         t.then_fail("the request failed: Connection reset by peer");
       },
       "transient: the request failed: Connection reset by peer", 4},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps the scripts and the request counts from running into
    // each other.
    Fixture f;
    c.script(f.transport);
    EXPECT_EQ(reason(f.remote.send(Kind{two_files()})), c.outcome) << c.name;
    EXPECT_EQ(f.transport.requests.size(), c.requests) << c.name;
  }
}

TEST(Remote, DefaultBranchFromGithubIsPercentEncodedInThePath) {
  Fixture f;
  // A raw # or ? would end the path early, and a raw % could be read as the start of an escape.
  // The slash stays, the space becomes %20, and the two bytes C3 BC become %C3%BC.
  branch_made(f.transport, "release/2024 \xC3\xBC#?%");
  f.transport.then(201);
  f.transport.then(201);
  EXPECT_EQ(reason(f.remote.send(Kind{two_files()})), "written: https://github.com/octo/site/tree/noxel/launch");
  EXPECT_EQ(f.transport.requests[1].url,
            "https://api.github.com/repos/octo/site/git/ref/heads/release/2024%20%C3%BC%23%3F%25");
  EXPECT_EQ(encode_path("Az09-._~/"), "Az09-._~/");
  EXPECT_EQ(encode_path("a b+c\x01"), "a%20b%2Bc%01");
}

TEST(Remote, DotSegmentsNeverReachARequestAddress) {
  // The HTTP client would fold them: /repos/octo/site/contents/../../x is /repos/x.
  const std::string tail = " holds a . or .. part, which no request address may carry. Nothing was written";
  // The dots sit in the repository in two cases and in a file path in three, at the start, in the
  // middle or at the end. The third case has them in the second file, which shows that later paths
  // are checked before the first request too.
  struct Case {
    Kind::Github write;
    std::string outcome;
  } cases[] = {
      {{"octo/..", "noxel/launch", {{"a.md", "x"}}}, "rejected: \"octo/..\"" + tail},
      {{"./site", "noxel/launch", {{"a.md", "x"}}}, "rejected: \"./site\"" + tail},
      {{"octo/site", "noxel/launch", {{"a.md", "x"}, {"docs/../../x", "y"}}}, "rejected: \"docs/../../x\"" + tail},
      {{"octo/site", "noxel/launch", {{"./a.md", "x"}}}, "rejected: \"./a.md\"" + tail},
      {{"octo/site", "noxel/launch", {{"a/..", "x"}}}, "rejected: \"a/..\"" + tail},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(reason(f.remote.send(Kind{c.write})), c.outcome);
    EXPECT_TRUE(f.transport.requests.empty());
    EXPECT_TRUE(f.keys.asked.empty());
  }
  // Dots inside a segment are ordinary characters.
  Fixture dotted;
  branch_made(dotted.transport);
  dotted.transport.then(201);
  EXPECT_EQ(reason(dotted.remote.send(Kind{Kind::Github{"octo/site", "noxel/launch", {{"a/..b/.c", "x"}}}})),
            "written: https://github.com/octo/site/tree/noxel/launch");

  // A default branch named by the service is held to the same rule before it is used.
  for (const char* branch : {"..", "release/../../x", "."}) {
    Fixture f;
    f.transport.then(200, {{"default_branch", branch}});
    EXPECT_EQ(reason(f.remote.send(Kind{two_files()})), "rejected: " + text::debug_quote(branch) + tail) << branch;
    // The one request is the lookup that returned the name; the branch itself is never asked for.
    EXPECT_EQ(f.transport.requests.size(), 1u) << branch;
  }
}

TEST(Remote, MissingKeyMakesNoRequest) {
  Fixture f;
  // An empty map gives "no such item", which is rejected, unlike a keyring that cannot be read.
  f.keys.keys.clear();
  EXPECT_EQ(reason(f.remote.send(Kind{two_files()})),
            "rejected: no key: add the github-write item to the keyring (see docs/KEYS.md)");
  EXPECT_EQ(reason(f.remote.send(Kind{Kind::Notion{"0123456789abcdef0123456789abcdef", "T", "x", false}})),
            "rejected: no key: add the notion-write item to the keyring (see docs/KEYS.md)");
  // An unreadable page is refused before the key is asked for.
  f.keys.asked.clear();
  EXPECT_EQ(reason(f.remote.send(Kind{Kind::Notion{"not a page", "T", "x", false}})),
            "rejected: paste the address of a Notion page, or its 32-character id");
  // The two sends above did ask for keys, so the list was cleared before this send to make the
  // check meaningful.
  EXPECT_TRUE(f.keys.asked.empty());
  EXPECT_TRUE(f.transport.requests.empty());
}

// A saved key that cannot be read now (the keyring is not reachable or locked) sends nothing, and
// the write may be tried again once the keyring is back: it is not refused for good.
TEST(Remote, AKeyThatCannotBeReadMakesNoRequestAndMayBeTriedAgain) {
  Fixture f;
  // The fixture's keys are still in the map, so this is the case of a saved key that is out of
  // reach.
  f.keys.unreadable = "The keyring cannot be read, so a key saved for it cannot be used: it is locked";
  EXPECT_EQ(reason(f.remote.send(Kind{two_files()})), "transient: " + *f.keys.unreadable);
  EXPECT_EQ(reason(f.remote.send(Kind{Kind::Notion{"0123456789abcdef0123456789abcdef", "T", "x", false}})),
            "transient: " + *f.keys.unreadable);
  EXPECT_TRUE(f.transport.requests.empty());
}

TEST(Remote, AnswerClassifiesEveryStatus) {
  const std::string nf = "the page is gone";
  // The edges of the table: 599 is still a server failure and 600 is not, a 5xx ignores its
  // message, a message that is a number is not quoted, and a body that is plain text or null is
  // accepted.
  struct Case {
    std::uint16_t status;
    json::Value body;
    std::string outcome;
  } cases[] = {
      {401, nullptr, "rejected: the GitHub key was refused (status 401). Check the keyring item and what it is allowed to do"},
      {403, {{"message", "Forbidden"}},
       "rejected: the GitHub key was refused (status 403). Check the keyring item and what it is allowed to do"},
      {404, {{"message", "Not Found"}}, "rejected: the page is gone"},
      {429, nullptr, "transient: GitHub rate limit reached (status 429)"},
      {500, nullptr, "transient: GitHub is unavailable (status 500)"},
      {599, {{"message", "x"}}, "transient: GitHub is unavailable (status 599)"},
      {422, {{"message", "Validation Failed"}}, "rejected: GitHub refused the request (status 422): Validation Failed"},
      {400, {{"message", 12}}, "rejected: GitHub answered status 400"},
      {418, nullptr, "rejected: GitHub answered status 418"},
      {302, "text", "rejected: GitHub answered status 302"},
      {600, nullptr, "rejected: GitHub answered status 600"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(answer("GitHub", c.status, c.body, nf)), c.outcome) << c.status;
}

TEST(Remote, NotionNewPage) {
  Fixture f;
  f.transport.then(200, {{"url", "https://www.notion.so/Plan-abc"}});
  // The id is taken from the end of the address and gains dashes in the request. The three lines
  // of the body become a heading, a list item and a divider, and the title goes into the
  // properties, not into the children.
  Kind::Notion n{"https://www.notion.so/Team-0123456789abcdef0123456789abcdef", "Plan", "# Goals\n- one\n---", false};
  EXPECT_EQ(reason(f.remote.send(Kind{n})), "written: https://www.notion.so/Plan-abc");
  ASSERT_EQ(f.transport.requests.size(), 1u);
  const auto& r = f.transport.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://api.notion.com/v1/pages");
  EXPECT_EQ(r.headers, (std::vector<Header>{{"Authorization", "Bearer " + secret_for(kNotionKey)},
                                            {"Notion-Version", "2022-06-28"},
                                            {"Content-Type", "application/json"}}));
  EXPECT_EQ(json::compact(*r.body),
            R"({"children":[)"
            R"({"heading_1":{"rich_text":[{"text":{"content":"Goals"},"type":"text"}]},"object":"block","type":"heading_1"},)"
            R"({"bulleted_list_item":{"rich_text":[{"text":{"content":"one"},"type":"text"}]},"object":"block","type":"bulleted_list_item"},)"
            R"({"divider":{},"object":"block","type":"divider"}],)"
            R"("parent":{"page_id":"01234567-89ab-cdef-0123-456789abcdef"},)"
            R"("properties":{"title":{"title":[{"text":{"content":"Plan"}}]}}})");

  // Without a text url the page still counts as written.
  Fixture g;
  g.transport.then(200, {{"id", "x"}});
  EXPECT_EQ(reason(g.remote.send(Kind{n})), "written: https://www.notion.so/");
  Fixture h;
  h.transport.then(404, {{"message", "Could not find page"}});
  EXPECT_EQ(reason(h.remote.send(Kind{n})),
            "rejected: Notion cannot see that page. Share it with the integration: open the page in Notion, choose "
            "Connections, and add it");
}

TEST(Remote, NotionAppendedSectionStartsWithItsTitle) {
  Fixture f;
  f.transport.then(200, {{"object", "list"}});
  // The id is already dashed here: the request keeps the dashes, the web address drops them.
  Kind::Notion n{"01234567-89ab-cdef-0123-456789abcdef", "Week 3", "Done.", true};
  EXPECT_EQ(reason(f.remote.send(Kind{n})), "written: https://www.notion.so/0123456789abcdef0123456789abcdef");
  const auto& r = f.transport.requests.at(0);
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.url, "https://api.notion.com/v1/blocks/01234567-89ab-cdef-0123-456789abcdef/children");
  // Members print in name order, so heading_2 stands before object and type although the code sets
  // it last. The children keep their list order, title first.
  EXPECT_EQ(json::compact(*r.body),
            R"({"children":[)"
            R"({"heading_2":{"rich_text":[{"text":{"content":"Week 3"},"type":"text"}]},"object":"block","type":"heading_2"},)"
            R"({"object":"block","paragraph":{"rich_text":[{"text":{"content":"Done."},"type":"text"}]},"type":"paragraph"}]})");
}

TEST(Remote, KeysTravelOnlyInTheAuthorizationHeader) {
  // A store on disk is used so that the files it leaves behind can be searched for the key at the
  // end.
  testkit::TempDir dir;
  auto writes = Writes::open(dir.path());
  ASSERT_TRUE(writes);
  ASSERT_TRUE(writes->propose(Kind{two_files()}));
  ASSERT_TRUE(writes->approve("w1", "Ann"));
  Fixture f;
  branch_made(f.transport);
  f.transport.then(201);
  // The send fails on the second file, so the path that turns an answer into a failure sentence is
  // covered by the search as well.
  f.transport.then(422, {{"message", "Invalid request"}});

  auto sent = writes->send("w1", f.remote);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "Only 1 of 2 files were written to noxel/launch: GitHub refused the request (status 422): Invalid request");
  // The script is used up by now, so this would fail on an unexpected request if the store called
  // the sender again.
  EXPECT_EQ(writes->send("w1", f.remote).error(),
            "w1 failed earlier (Only 1 of 2 files were written to noxel/launch: GitHub refused the request (status "
            "422): Invalid request). Retry it and approve it again");

  const std::string key = secret_for(kGithubKey);
  for (const auto& r : f.transport.requests) {
    EXPECT_THAT(r.url, testing::Not(HasSubstr(key)));
    if (r.body) {
      EXPECT_THAT(json::compact(*r.body), testing::Not(HasSubstr(key)));
    }
    for (const auto& [name, value] : r.headers) {
      if (name != "Authorization") {
        EXPECT_THAT(value, testing::Not(HasSubstr(key)));
      }
    }
  }
  // The scan reads the entries directly under the directory, after both sends are done.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_THAT(testkit::read_file(entry.path()), testing::Not(HasSubstr(key))) << entry.path();
}

}  // namespace
}  // namespace noxel_core::writes
