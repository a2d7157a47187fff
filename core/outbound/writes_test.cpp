/*
 * Runs the store, its lock, the view rows and the proposal checks, with real files in temporary
 * folders. A starting state is reached through the operations or written straight to disk with
 * store, and results are mostly read back from disk with status_of, so they do not depend on the
 * snapshot in a Writes object. Senders are functions inside the tests, and nothing goes over a
 * network. Error sentences are compared word for word, so rewording one in the store or the checks
 * means changing it here too. The lock tests pass in their own clock and sleep through Pacing.
 */
#include "outbound/writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::writes {
namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Token-shaped text, built at run time so no key-like literal sits in the sources.
std::string token_like() {
  std::string s = "gh";
  s += "p_";
  // The prefix gives 4 characters and the loop adds 36, for 40 in all. Even steps add a letter
  // from g to s and odd steps add a digit, so the result is the same on each run.
  for (int i = 0; s.size() < 40; ++i) s.push_back(i % 2 ? static_cast<char>('0' + i % 10) : static_cast<char>('g' + i % 13));
  return s;
}

// Already lower case and dashed, the form check_kind records, so a proposed page keeps exactly
// this parent.
const std::string kPageId = "0123abcd-4567-89ef-0123-456789abcdef";

// The default title and body also pass check_kind unchanged. That is why tests may compare a
// stored hash with content_hash(notion()) without reading the stored kind first.
Kind notion(std::string body = "# Notes\nSome text", bool append = false) {
  return Kind{Kind::Notion{kPageId, "Launch notes", std::move(body), append}};
}

Kind github(std::vector<std::pair<std::string, std::string>> files = {{"app/README.md", "hello"}}) {
  return Kind{Kind::Github{"owner/name", "noxel/first", std::move(files)}};
}

// A sender that runs a function of the test.
struct FnSender final : Sender {
  // Held as a std::function so that a test can pass a lambda that captures its folder and its
  // Writes object and looks at the store in the middle of a send.
  std::function<SendOutcome(const Kind&)> fn;
  explicit FnSender(std::function<SendOutcome(const Kind&)> f) : fn(std::move(f)) {}
  SendOutcome send(const Kind& k) const override { return fn(k); }
};

SendOutcome written(std::string url) { return SendOutcome{SendOutcome::Written{std::move(url)}}; }
SendOutcome rejected(std::string why) { return SendOutcome{SendOutcome::Rejected{std::move(why)}}; }
SendOutcome transient(std::string why) { return SendOutcome{SendOutcome::Transient{std::move(why)}}; }

Writes open(const TempDir& dir, Pacing pacing = {}) {
  // EXPECT is used and not ASSERT because a fatal assertion returns without a value, which a
  // function with a result does not allow.
  auto w = Writes::open(dir.path(), std::move(pacing));
  EXPECT_TRUE(w) << w.error();
  return std::move(*w);
}

// Stores the writes as they are, for states no operation reaches in one step.
void store(const TempDir& dir, const std::vector<Write>& items) { write_file(dir / "writes.json", saved_text(items)); }

// Reads the file again on each call, so it shows what was saved and not what some Writes object
// remembers. For an unknown id it returns a default Status, which is Proposed; the failure added
// before that keeps a comparison with Proposed from hiding the missing write.
Status status_of(const TempDir& dir, const std::string& id) {
  auto items = read_saved(dir / "writes.json");
  EXPECT_TRUE(items) << items.error();
  for (const auto& w : *items)
    if (w.id == id) return w.status;
  ADD_FAILURE() << "no " << id;
  return {};
}

TEST(Writes, NotionProposalIntoAnEmptyProjectIsByteExact) {
  TempDir dir;
  Writes w = open(dir);
  EXPECT_TRUE(w.items.empty());
  // The input differs from what must be stored: the page id sits in a web address in mixed case
  // with a query behind it, and the title has blanks and a line feed around it. The body has
  // quotes and a tab that must survive as they are.
  Kind::Notion n{"https://www.notion.so/Launch-0123ABCD456789ef0123456789abcdef?pvs=4", "  Launch notes \n",
                 "# Notes\n\"quoted\"\ttab", false};
  auto id = w.propose(Kind{n});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "w1");
  // The whole file is compared, so this also pins the two-space indent, the member order, the
  // missing "append" for false and the absence of a final line feed.
  EXPECT_EQ(read_file(dir / "writes.json"),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"w1\",\n"
            "      \"kind\": {\n"
            "        \"kind\": \"notion\",\n"
            "        \"parent\": \"0123abcd-4567-89ef-0123-456789abcdef\",\n"
            "        \"title\": \"Launch notes\",\n"
            "        \"body\": \"# Notes\\n\\\"quoted\\\"\\ttab\"\n"
            "      },\n"
            "      \"status\": \"Proposed\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // A finished proposal leaves neither its lock nor its temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "writes.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "writes.json.tmp"));
}

TEST(Writes, EveryStatusAndBothKindsReadBackAsStored) {
  TempDir dir;
  // One write for each of the six statuses. The hashes such as "abc" match no content, which is
  // fine here: reading does not compare hashes, only send does.
  std::vector<Write> items = {
      {"w1", github({{"a.txt", "x"}, {"b/c.txt", ""}}), Status{Status::Proposed{}}},
      {"w2", notion("t", true), Status{Status::Approved{"Ann", "abc"}}},
      {"w3", notion(), Status{Status::Sending{"abc"}}},
      {"w4", notion(), Status{Status::Done{"https://example.org/x"}}},
      {"w5", notion(), Status{Status::Failed{"GitHub answered status 418"}}},
      {"w6", notion(), Status{Status::Cancelled{}}},
  };
  store(dir, items);
  auto back = read_saved(dir / "writes.json");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, items);
  std::string text = read_file(dir / "writes.json");
  // The comparison above would still pass if reader and writer changed their format together.
  // These fragments pin the text on disk: Approved as an object with members, Failed as a plain
  // string, and each file as a two-element array.
  EXPECT_THAT(text, testing::HasSubstr("\"status\": {\n        \"Approved\": {\n          \"by\": \"Ann\",\n"));
  EXPECT_THAT(text, testing::HasSubstr("\"status\": {\n        \"Failed\": \"GitHub answered status 418\"\n"));
  EXPECT_THAT(text, testing::HasSubstr("\"append\": true"));
  EXPECT_THAT(text, testing::HasSubstr("\"files\": [\n          [\n            \"a.txt\",\n            \"x\"\n"));
}

TEST(Writes, ReadingRules) {
  TempDir dir;
  const std::string path = (dir / "writes.json").string();
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      // The tag may stand anywhere, unknown members are ignored, append defaults to false.
      {R"({"items":[{"status":"Proposed","id":"w1","x":1,"kind":{"title":"t","body":"b","kind":"notion","parent":"p"}}]})",
       nullptr},
      {R"({"items":[]} )", nullptr},
      {R"({"items":[]} x)", "trailing characters"},
      {R"({"items":[{"id":"w1","id":"w2","kind":{"kind":"notion","parent":"p","title":"t","body":"b"},"status":"Proposed"}]})",
       "duplicate field `id`"},
      {R"({"items":[{"id":"w1","kind":{"kind":"gitlab"},"status":"Proposed"}]})", "unknown variant `gitlab`"},
      {R"({"items":[{"id":"w1","kind":{"kind":"notion","parent":"p","title":"t","body":"b"},"status":"Sent"}]})",
       "unknown variant `Sent`"},
      {R"({"items":[{"id":"w1","kind":{"kind":"notion","parent":"p","body":"b"},"status":"Proposed"}]})",
       "missing field `title`"},
      {R"({"items":[{"id":"w1","kind":{"kind":"notion","parent":"p","title":"t","body":"b"},"status":{"Done":{}}}]})",
       "missing field `url`"},
      {R"({"items":[{"id":"w1","kind":{"parent":"p"},"status":"Proposed"}]})", "missing field `kind`"},
      {R"({})", "missing field `items`"},
  };
  // Each case overwrites the same file. A failing read has to name the file first and then contain
  // the phrase from the table, so the rest of the message may change freely.
  for (const auto& c : cases) {
    write_file(dir / "writes.json", c.text);
    auto items = read_saved(dir / "writes.json");
    if (!c.error) {
      EXPECT_TRUE(items) << c.text << ": " << items.error();
      continue;
    }
    ASSERT_FALSE(items) << c.text;
    EXPECT_THAT(items.error(), testing::StartsWith(path + ": ")) << c.text;
    EXPECT_THAT(items.error(), testing::HasSubstr(c.error)) << c.text;
  }
  // In the table the unknown member stands beside the id; here it stands inside the kind and holds
  // an array.
  write_file(dir / "writes.json", R"({"items":[{"id":"w1","kind":{"kind":"notion","parent":"p","title":"t","body":"b","extra":[]},"status":"Proposed"}]})");
  auto items = read_saved(dir / "writes.json");
  ASSERT_TRUE(items);
  EXPECT_FALSE((*items)[0].kind.notion()->append);

  // Every operation fails on a broken file, opening included.
  write_file(dir / "writes.json", "{");
  // The single brace is JSON that was cut off. It must give an error and not an empty store, which
  // is what a missing file gives.
  EXPECT_THAT(Writes::open(dir.path()).error(), testing::StartsWith(path + ": "));
  std::filesystem::remove(dir / "writes.json");
  EXPECT_TRUE(read_saved(dir / "writes.json")->empty());
}

TEST(Writes, ContentHashIsOverTheCompactKindInDeclaredOrder) {
  Kind k{Kind::Notion{"p", "t", "b\n\x01/\xC3\xA9\x7F", true}};
  EXPECT_EQ(content_hash(k),
            hash::sha256_hex("{\"kind\":\"notion\",\"parent\":\"p\",\"title\":\"t\",\"body\":\"b\\n\\u0001/\xC3\xA9\x7F\","
                             "\"append\":true}"));
  // With append false the member must be missing altogether. Writing "append":false would give
  // another hash for the same page.
  Kind created{Kind::Notion{"p", "t", "b", false}};
  EXPECT_EQ(content_hash(created), hash::sha256_hex(R"({"kind":"notion","parent":"p","title":"t","body":"b"})"));
  Kind g = github({{"a", "1"}});
  EXPECT_EQ(content_hash(g),
            hash::sha256_hex(R"({"kind":"github","repo":"owner/name","branch":"noxel/first","files":[["a","1"]]})"));
}

// The next id is one above the highest number found, so gaps stay unused: w1 and w3 give w4, and
// x9 does not count because it has no leading w. "w007" counts as 7, and the new id is written
// without zeros as w8. An id that reads as no number is passed over, so a store holding only such
// ids starts at w1.
TEST(Writes, NextIdsSkipGapsAndOddIds) {
  struct Case {
    std::vector<std::string> ids;
    const char* next;
  } cases[] = {
      {{}, "w1"},
      {{"w1", "w3", "x9"}, "w4"},
      {{"ww7", "w+2"}, "w8"},
      {{"w", "w+", "w18446744073709551616", "w-3", "w2x", "w++3", "w 4"}, "w1"},  // none of these reads as a number
      {{"w4294967295"}, "w4294967296"},
      // Numbers are read at 64 bits: one past 32 bits is in use and counts.
      {{"w4294967295", "w4294967296"}, "w4294967297"},
      {{"w007"}, "w8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<Write> items;
    // Stored directly, since propose would not produce ids such as "ww7" or "w+2".
    for (const auto& id : c.ids) items.push_back({id, notion(), Status{Status::Proposed{}}});
    store(dir, items);
    Writes w = open(dir);
    auto id = w.propose(notion("another text"));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, c.next) << testing::PrintToString(c.ids);
  }

  // A cancelled write keeps its number, and a refused proposal uses up none.
  TempDir dir;
  store(dir, {{"w5", notion(), Status{Status::Cancelled{}}}});
  Writes w = open(dir);
  const std::string before = read_file(dir / "writes.json");
  // "owner" has no slash, so check_kind refuses the repository before the lock is taken or the
  // file is touched.
  EXPECT_FALSE(w.propose(Kind{Kind::Github{"owner", "noxel/x", {{"a", "b"}}}}));
  EXPECT_EQ(read_file(dir / "writes.json"), before);
  EXPECT_EQ(*w.propose(notion()), "w6");
}

TEST(Writes, IdsAreNeverHandedOutTwice) {
  // The file as a fuzzer left it: the next number after the highest one read at 32 bits was
  // already in use.
  TempDir dir;
  write_file(dir / "writes.json",
             R"({"items":[{"id":"w4294967295","kind":{"kind":"notion","parent":"p","title":"t","body":"b"},)"
             R"("status":"Cancelled"},{"id":"w4294967296","kind":{"kind":"notion","parent":"p","title":"t",)"
             R"("body":"b"},"status":"Proposed"}]})");
  Writes w = open(dir);
  EXPECT_EQ(w.propose(notion()).value(), "w4294967297");

  // A file in which two writes share an id is refused, whatever the operation.
  store(dir, {{"w1", notion(), Status{Status::Proposed{}}}, {"w2", notion("b"), Status{Status::Cancelled{}}},
              {"w1", notion("c"), Status{Status::Approved{"Ann", content_hash(notion("c"))}}}});
  const std::string twice = (dir / "writes.json").string() + ": more than one write is called w1";
  EXPECT_EQ(Writes::open(dir.path()).error(), twice);
  // w was opened while the file was still good. It reports the repeated id because propose reads
  // the file again under the lock and does not rely on its snapshot.
  EXPECT_EQ(w.propose(notion("d")).error(), twice);
  FnSender never([](const Kind&) -> SendOutcome {
    ADD_FAILURE() << "sent";
    return written("x");
  });
  // The second w1 is approved with a matching hash and could be sent on its own. The re-read fails
  // before any write is looked up, so the sender is not reached.
  EXPECT_EQ(w.send("w1", never).error(), twice);

  // No number is left above the highest in use: the proposal is refused and nothing changes.
  store(dir, {{"w18446744073709551615", notion(), Status{Status::Proposed{}}}});
  // 18446744073709551615 is the largest 64-bit number. It still reads as a number and counts as in
  // use, but nothing above it fits.
  w = open(dir);
  const std::string before = read_file(dir / "writes.json");
  EXPECT_EQ(w.propose(notion("e")).error(), "no write id is left: the numbers are used up. Nothing was proposed");
  EXPECT_EQ(read_file(dir / "writes.json"), before);
}

TEST(Writes, AStoredWriteThatFailsTheChecksIsRecordedAsFailedAndNotSent) {
  // Hand-edited after approval, hash and all: the checks a proposal passes run again at send.
  auto gh = [](std::string path) { return Kind{Kind::Github{"owner/name", "noxel/first", {{std::move(path), "x"}}}}; };
  // The two helpers build kinds that propose would refuse, differing only in the path or the
  // parent under test.
  auto nt = [](std::string parent) { return Kind{Kind::Notion{std::move(parent), "t", "b", false}}; };
  struct Case {
    Kind kind;
    std::string reason;
  } cases[] = {
      {gh("docs/../../x"), "\"docs/../../x\" is not a usable repository path: it must be relative, with no empty or .. parts"},
      {gh(".github/workflows/ci.yml"),
       "\".github/workflows/ci.yml\" is not a usable repository path: it is inside .git or .github, which NOXEL does "
       "not write"},
      {Kind{Kind::Github{"owner/..", "noxel/first", {{"a", "x"}}}}, "\"owner/..\" is not a repository. Use the form owner/name"},
      {Kind{Kind::Github{"owner/name", "noxel/first", {{"k.txt", token_like()}}}},
       "k.txt contains what looks like a secret (github token, line 1). Remove it first"},
      {nt("https://example.com/page"), "that is not a Notion address (notion.so or notion.site)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The hash is computed from the bad kind itself, so the comparison with the approved hash
    // succeeds and only the repeated check_kind can stop the send.
    store(dir, {{"w1", c.kind, Status{Status::Approved{"Ann", content_hash(c.kind)}}}});
    Writes w = open(dir);
    FnSender never([](const Kind&) -> SendOutcome {
      ADD_FAILURE() << "sent";
      return written("x");
    });
    EXPECT_EQ(w.send("w1", never).error(), c.reason);
    // The sentence the caller gets is also the one stored as the reason, so the view can show it
    // later.
    EXPECT_EQ(status_of(dir, "w1"), (Status{Status::Failed{c.reason}}));
    // This refusal saves and then returns from inside the locked block, so it is worth checking
    // that the lock is released on that path too.
    EXPECT_FALSE(std::filesystem::exists(dir / "writes.lock"));
  }
}

TEST(Writes, ApproveSendAndTheStatesAWriteMovesThrough) {
  TempDir dir;
  Writes w = open(dir);
  ASSERT_EQ(*w.propose(notion()), "w1");
  // w1 goes on to be written and w2 is kept for the failures and the cancelling, since a write
  // that is Done cannot be used again.
  ASSERT_EQ(*w.propose(notion("other")), "w2");

  EXPECT_EQ(w.approve("w1", " \t ").error(), "say who approves");
  EXPECT_EQ(w.approve("w9", "Ann").error(), "no write called w9");
  FnSender never([](const Kind&) -> SendOutcome {
    ADD_FAILURE() << "sent";
    return written("x");
  });
  EXPECT_EQ(w.send("w1", never).error(), "w1 is not approved");
  ASSERT_TRUE(w.approve("w1", "  Ann Lee "));
  // The name is stored without its blanks, and the hash is that of the proposed kind.
  EXPECT_EQ(status_of(dir, "w1"), (Status{Status::Approved{"Ann Lee", content_hash(notion())}}));
  EXPECT_EQ(w.approve("w1", "Ann").error(), "w1 is not waiting for approval");

  // Written: Done with the address; the call gives it; a second send is refused.
  FnSender ok([&](const Kind& k) {
    // The sender must receive the kind exactly as it was approved.
    EXPECT_EQ(k, notion());
    return written("https://www.notion.so/abc");
  });
  EXPECT_EQ(*w.send("w1", ok), "https://www.notion.so/abc");
  EXPECT_EQ(status_of(dir, "w1"), (Status{Status::Done{"https://www.notion.so/abc"}}));
  EXPECT_EQ(w.send("w1", never).error(), "w1 was already written");
  EXPECT_EQ(w.cancel("w1").error(), "w1 was already written and cannot be cancelled");
  EXPECT_EQ(w.retry("w1").error(), "w1 has not failed");

  // Rejected and Transient alike: Failed with the sentence; retry needs a new approval.
  for (const auto& outcome : {rejected("Notion answered status 418"), transient("the request failed: timeout")}) {
    std::string why = std::holds_alternative<SendOutcome::Rejected>(outcome.value)
                          ? std::get<SendOutcome::Rejected>(outcome.value).reason
                          : std::get<SendOutcome::Transient>(outcome.value).reason;
    // Each round starts with w2 Proposed: from the propose call in the first round, and from the
    // retry at the end of the first in the second.
    ASSERT_TRUE(w.approve("w2", "Ann"));
    FnSender fails([&](const Kind&) { return outcome; });
    EXPECT_EQ(w.send("w2", fails).error(), why);
    EXPECT_EQ(status_of(dir, "w2"), (Status{Status::Failed{why}}));
    // A failed write is not simply sent again. The refusal repeats the stored reason and names the
    // way on, which is retry and then approve.
    EXPECT_EQ(w.send("w2", never).error(), "w2 failed earlier (" + why + "). Retry it and approve it again");
    ASSERT_TRUE(w.retry("w2"));
    EXPECT_EQ(status_of(dir, "w2"), (Status{Status::Proposed{}}));
  }

  // Cancelling: any state but Sending and Done, a cancelled write included.
  ASSERT_TRUE(w.cancel("w2"));
  ASSERT_TRUE(w.cancel("w2"));
  EXPECT_EQ(status_of(dir, "w2"), (Status{Status::Cancelled{}}));
  // Cancelled has no way back: send and approve both refuse it, and retry accepts only Failed.
  EXPECT_EQ(w.send("w2", never).error(), "w2 was cancelled");
  EXPECT_EQ(w.approve("w2", "Ann").error(), "w2 is not waiting for approval");
}

TEST(Writes, ContentEditedAfterApprovalIsNotSent) {
  TempDir dir;
  // The stored body differs from the one the hash was made for, as after an edit of the file
  // between approval and send.
  store(dir, {{"w1", notion("edited by hand"), Status{Status::Approved{"Ann", content_hash(notion())}}}});
  Writes w = open(dir);
  FnSender never([](const Kind&) -> SendOutcome {
    ADD_FAILURE() << "sent";
    return written("x");
  });
  EXPECT_EQ(w.send("w1", never).error(), "w1 changed since it was approved. Nothing was sent");
  // A hash mismatch leaves the status as it was, unlike a kind that fails the checks, which is
  // recorded as Failed.
  EXPECT_TRUE(status_of(dir, "w1").as<Status::Approved>());
  // The hash binds every byte of the kind, append included, and nothing of the status.
  EXPECT_NE(content_hash(notion("x", true)), content_hash(notion("x", false)));
}

TEST(Writes, SendingIsOnDiskAndTheLockFreeWhileTheSenderRuns) {
  TempDir dir;
  Writes w = open(dir);
  ASSERT_TRUE(w.propose(notion()));
  ASSERT_TRUE(w.propose(notion("other")));
  ASSERT_TRUE(w.approve("w1", "Ann"));
  // Worked out before the send so that the sender can compare it with the hash carried over from
  // Approved to Sending.
  const std::string hash = content_hash(notion());
  FnSender check([&](const Kind&) {
    // These lines run inside the sender, between the two locked sections of send. At this point
    // the Sending status must already be saved and both the lock and the temporary file gone.
    EXPECT_EQ(status_of(dir, "w1"), (Status{Status::Sending{hash}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "writes.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "writes.json.tmp"));
    // Other changes go on meanwhile; a person's answer is replaced by the outcome.
    Writes other = open(dir);
    // Succeeds only because send has let go of the lock; if it were held, approve would wait and
    // then give up.
    EXPECT_TRUE(other.approve("w2", "Bo"));
    EXPECT_TRUE(other.resolve_interrupted("w1", std::nullopt));
    return written("https://x.example/1");
  });
  EXPECT_EQ(*w.send("w1", check), "https://x.example/1");
  EXPECT_EQ(status_of(dir, "w1"), (Status{Status::Done{"https://x.example/1"}}));
  // w read the file before w2 was approved. Had send saved that older snapshot after the sender
  // returned, w2 would be back at Proposed, so this shows that it reads the file again before
  // recording the outcome.
  EXPECT_TRUE(status_of(dir, "w2").as<Status::Approved>());
}

TEST(Writes, InterruptedSendWaitsForThePersonsAnswer) {
  TempDir dir;
  const std::string hash = content_hash(notion());
  // A stored Sending status is what a process leaves behind when it stops between the two locked
  // sections of send.
  store(dir, {{"w1", notion(), Status{Status::Sending{hash}}}, {"w2", notion(), Status{Status::Proposed{}}}});
  Writes w = open(dir);
  EXPECT_EQ(view_row(w.items[0])["note"], "An earlier send was interrupted. Check the destination before doing anything else");
  EXPECT_EQ(view_row(w.items[0])["status"], "sending");
  FnSender never([](const Kind&) -> SendOutcome {
    ADD_FAILURE() << "sent";
    return written("x");
  });
  EXPECT_EQ(w.send("w1", never).error(),
            "An earlier send of w1 was interrupted and may have gone through. Check the destination, then say whether "
            "it arrived");
  EXPECT_EQ(w.cancel("w1").error(), "w1 is being sent. Check the destination, then say whether it arrived");
  EXPECT_EQ(w.resolve_interrupted("w2", "https://x").error(), "w2 is not waiting for a check");
  EXPECT_EQ(w.resolve_interrupted("w1", "   ").error(), "give the address of what was written");
  // The four refusals above must leave w1 as it was, the one for the blank address included.
  EXPECT_EQ(status_of(dir, "w1"), (Status{Status::Sending{hash}}));

  // The blanks and the line feed around a pasted address are removed before it is stored.
  ASSERT_TRUE(w.resolve_interrupted("w1", "  https://github.com/o/n/tree/noxel/x \n"));
  EXPECT_EQ(status_of(dir, "w1"), (Status{Status::Done{"https://github.com/o/n/tree/noxel/x"}}));

  // w1 is Done by now, so the Sending state is written again to try the other answer, that nothing
  // arrived.
  store(dir, {{"w1", notion(), Status{Status::Sending{hash}}}});
  w = open(dir);
  ASSERT_TRUE(w.resolve_interrupted("w1", std::nullopt));
  EXPECT_EQ(status_of(dir, "w1"), (Status{Status::Proposed{}}));
}

TEST(Writes, UnknownIdsInAProjectWithoutWrites) {
  TempDir dir;
  Writes w = open(dir);
  FnSender never([](const Kind&) { return written("x"); });
  EXPECT_EQ(w.approve("w1", "Ann").error(), "no write called w1");
  EXPECT_EQ(w.send("w1", never).error(), "no write called w1");
  EXPECT_EQ(w.retry("w1").error(), "no write called w1");
  EXPECT_EQ(w.cancel("w1").error(), "no write called w1");
  EXPECT_EQ(w.resolve_interrupted("w1", std::nullopt).error(), "no write called w1");
  // Each call fails when the id is looked up, before anything is saved, so a store without writes
  // does not gain a file.
  EXPECT_FALSE(std::filesystem::exists(dir / "writes.json"));
}

// ---------------------------------------------------------------- the lock

void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  // utimensat takes whole seconds and the remaining nanoseconds separately, so the time is split:
  // 1.5 s would become 1 and 500,000,000. The first entry is the access time and the second the
  // modification time, and both get the same value.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(WritesLock, ABusyLockIsWaitedForThenTakenOverOnlyWhenStale) {
  using namespace std::chrono_literals;
  // A fixed moment in place of the real clock. The lock file is dated to it and now() returns it
  // plus the age under test, which makes ages as close as 30 s and 30 s plus 1 ns exact.
  const auto made = std::chrono::system_clock::time_point(1'700'000'000s);
  struct Case {
    std::chrono::nanoseconds age;
    bool taken;
  } cases[] = {
      {10s, false},
      {30s, false},  // exactly 30 s is not yet stale
      {30s + 1ns, true},
      {31s, true},
      {-5s, false},  // a time in the future
  };
  for (const auto& c : cases) {
    TempDir dir;
    store(dir, {{"w1", notion(), Status{Status::Proposed{}}}});
    write_file(dir / "writes.lock", "another holder");
    set_mtime(dir / "writes.lock", made);
    int sleeps = 0;
    // now() does not advance while the lock is waited for, so the age stays the same for the whole
    // case, and sleep only counts its calls, so no real time passes. The cast keeps the single
    // nanosecond only where the system clock counts in nanoseconds; a coarser clock would cut 30 s
    // plus 1 ns down to 30 s.
    Pacing pacing{.now = [&] { return made + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.age); },
                  .sleep =
                      [&](std::chrono::milliseconds d) {
                        EXPECT_EQ(d, 20ms);
                        ++sleeps;
                      }};
    Writes w = open(dir, pacing);
    auto approved = w.approve("w1", "Ann");
    if (c.taken) {
      EXPECT_TRUE(approved) << c.age.count() << ": " << approved.error();
      // A stale lock costs one sleep before the change goes through, and the new lock is removed
      // again afterwards.
      EXPECT_EQ(sleeps, 1);
      EXPECT_TRUE(status_of(dir, "w1").as<Status::Approved>());
      EXPECT_FALSE(std::filesystem::exists(dir / "writes.lock"));
    } else {
      EXPECT_EQ(approved.error(), "another change to the writes is in progress. Try again") << c.age.count();
      // 150 sleeps of 20 ms make 3 seconds of waiting before the change gives up.
      EXPECT_EQ(sleeps, 150);
      EXPECT_TRUE(status_of(dir, "w1").as<Status::Proposed>());
      // Giving up must leave the other holder's lock file as it was, contents included.
      EXPECT_EQ(read_file(dir / "writes.lock"), "another holder");
    }
  }
}

TEST(WritesLock, ReleaseRemovesTheLockFileOnlyWhileItIsOurs) {
  TempDir dir;
  Writes w = open(dir);
  {
    auto lock = w.lock();
    ASSERT_TRUE(lock) << lock.error();
    // The file holds the token of the lock object, which is what release compares before it
    // removes anything.
    EXPECT_EQ(read_file(dir / "writes.lock"), lock->token());
    EXPECT_EQ(lock->token().size(), 32u);
  }
  // The lock went out of scope at the end of the block, and that alone removes the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "writes.lock"));
  {
    auto lock = w.lock();
    ASSERT_TRUE(lock);
    // A waiter judged this holder stale and took the lock over.
    std::filesystem::remove(dir / "writes.lock");
    // The file has the same name but another token, so when the first lock goes out of scope it
    // must leave the file alone. Removing it would let a third party in while the new holder is
    // still at work.
    write_file(dir / "writes.lock", "the new holder's token");
  }
  EXPECT_EQ(read_file(dir / "writes.lock"), "the new holder's token");

  // A lock file that cannot be made at all.
  std::filesystem::remove(dir / "writes.lock");
  // Opening succeeds because a missing writes.json counts as an empty store, even when the folder
  // itself is missing. The lock needs a real file, so the missing folder shows up only there.
  auto gone = Writes::open(dir / "missing");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->lock().error(), (dir / "missing" / "writes.lock").string() + ": No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- view rows

TEST(Writes, ViewRows) {
  TempDir dir;
  // The sizes in the expected row come from these contents: "hi" has 2 bytes and "print(1)" with
  // its line feed has 9. Both paths of w1 lie under app, which becomes its folder.
  store(dir, {{"w1", github({{"app/README.md", "hi"}, {"app/src/timer.py", "print(1)\n"}}), Status{Status::Done{"https://u"}}},
              {"w2", github({{"README.md", ""}, {"src/x.py", "x"}}), Status{Status::Failed{"why"}}},
              {"w3", notion("body", true), Status{Status::Approved{"Ann", "h"}}}});
  Writes w = open(dir);
  // Members appear in alphabetical order at both levels, so "bytes" comes before "path" although
  // view_row does not sort anything itself.
  EXPECT_EQ(json::compact(view_row(w.items[0])),
            R"({"branch":"noxel/first","files":[{"bytes":2,"path":"app/README.md"},{"bytes":9,"path":"app/src/timer.py"}],)"
            R"("folder":"app","id":"w1","kind":"github","note":"","repo":"owner/name","status":"done","url":"https://u"})");
  // README.md lies at the root and src/x.py does not, so they share no folder and the field is
  // empty.
  EXPECT_EQ(view_row(w.items[1])["folder"], "");
  EXPECT_EQ(view_row(w.items[1])["note"], "why");
  // Neither the approver's name nor the hash of w3 is in the row; of an approval it shows only the
  // status word.
  EXPECT_EQ(json::compact(view_row(w.items[2])),
            R"({"append":true,"body":"body","id":"w3","kind":"notion","note":"","parent":")" + kPageId +
                R"(","status":"approved","title":"Launch notes","url":""})");
}

// ---------------------------------------------------------------- proposal checks

TEST(WriteChecks, RepositoryPaths) {
  // The table pins both sides of a limit and the order of the rules. A path of 200 characters
  // passes and one of 201 does not. "a/../.git" breaks two rules and has to be reported for its ..
  // part. "docs/.GIT/x" shows that .git is refused in any letter case and below the root, while
  // ".gitignore" shows that whole parts are compared and not beginnings.
  struct Case {
    std::string path;
    const char* reason;  // nullptr: usable
  } cases[] = {
      {"src/main.py", nullptr},
      {"a/b-c_d.e/f", nullptr},
      {std::string(200, 'a'), nullptr},
      {std::string(201, 'a'), "it is empty or longer than 200 characters"},
      {"", "it is empty or longer than 200 characters"},
      {"a b", "use letters, digits, dot, dash, underscore, and slash only"},
      {"caf\xC3\xA9", "use letters, digits, dot, dash, underscore, and slash only"},
      {".github/workflows/ci.yml", "it is inside .git or .github, which NOXEL does not write"},
      {"docs/.GIT/x", "it is inside .git or .github, which NOXEL does not write"},
      {"a/./b", "it must be relative, with no empty or .. parts"},
      {"a//b", "it must be relative, with no empty or .. parts"},
      {"/abs", "it must be relative, with no empty or .. parts"},
      {"a/", "it must be relative, with no empty or .. parts"},
      {"a/../.git", "it must be relative, with no empty or .. parts"},
      {".gitignore", nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_repo_path(c.path);
    if (!c.reason) {
      EXPECT_TRUE(r) << c.path << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), "\"" + c.path + "\" is not a usable repository path: " + c.reason);
    }
  }
  // The line feed is shown as the two characters \n, so the message stays on one line.
  EXPECT_EQ(check_repo_path("a\nb").error(),
            "\"a\\nb\" is not a usable repository path: use letters, digits, dot, dash, underscore, and slash only");
}

TEST(WriteChecks, GithubProposals) {
  const std::string bad_repo = " is not a repository. Use the form owner/name";
  const std::string bad_branch =
      " must start with noxel/ and use lowercase letters, digits, dot, dash, underscore, and slash";
  // Supplies one harmless file, so a failure in these cases can only come from the repository or
  // the branch.
  auto g = [](std::string repo, std::string branch) {
    return Kind{Kind::Github{std::move(repo), std::move(branch), {{"a.txt", "x"}}}};
  };
  // The lengths sit on the limits. An owner of 100 characters passes and one of 101 fails.
  // "noxel/" has 6 characters, so 74 more make a branch of 80, which passes, and 75 make 81, which
  // fails. A file of 1,048,576 bytes passes and one byte more is too large.
  struct Case {
    Kind kind;
    std::string error;  // empty: passes
  } cases[] = {
      {g("owner/name", "noxel/a"), ""},
      {g("owner.with-dots_and-dashes/my.repo", "noxel/a"), ""},
      {g("owner/name/extra", "noxel/a"), "\"owner/name/extra\"" + bad_repo},
      {g("owner", "noxel/a"), "\"owner\"" + bad_repo},
      {g("/name", "noxel/a"), "\"/name\"" + bad_repo},
      {g("./name", "noxel/a"), "\"./name\"" + bad_repo},
      {g(std::string(101, 'o') + "/name", "noxel/a"), "\"" + std::string(101, 'o') + "/name\"" + bad_repo},
      {g(std::string(100, 'o') + "/name", "noxel/a"), ""},
      {g("owner/name", "noxel/"), "the branch \"noxel/\"" + bad_branch},
      {g("owner/name", "noxel/A"), "the branch \"noxel/A\"" + bad_branch},
      {g("owner/name", "noxel/a..b"), "the branch \"noxel/a..b\"" + bad_branch},
      {g("owner/name", "noxel//a"), "the branch \"noxel//a\"" + bad_branch},
      {g("owner/name", "noxel/a."), "the branch \"noxel/a.\"" + bad_branch},
      {g("owner/name", "noxel/a/"), "the branch \"noxel/a/\"" + bad_branch},
      {g("owner/name", "main"), "the branch \"main\"" + bad_branch},
      {g("owner/name", "noxel/" + std::string(74, 'b')), ""},
      {g("owner/name", "noxel/" + std::string(75, 'b')), "the branch \"noxel/" + std::string(75, 'b') + "\"" + bad_branch},
      {Kind{Kind::Github{"o/n", "noxel/a", {}}}, "a proposal needs between 1 and 200 files"},
      {Kind{Kind::Github{"o/n", "noxel/a", {{"a", "1"}, {"b", "2"}, {"a", "3"}}}}, "a appears twice"},
      {Kind{Kind::Github{"o/n", "noxel/a", {{"ok", "1"}, {".git/config", "2"}}}},
       "\".git/config\" is not a usable repository path: it is inside .git or .github, which NOXEL does not write"},
      {Kind{Kind::Github{"o/n", "noxel/a", {{"big", std::string(1'048'577, 'x')}}}}, "big is larger than 1 MB"},
      {Kind{Kind::Github{"o/n", "noxel/a", {{"big", std::string(1'048'576, 'x')}}}}, ""},
      {Kind{Kind::Github{"o/n", "noxel/a", {{"config.txt", "first line\n" + token_like() + "\n"}}}},
       "config.txt contains what looks like a secret (github token, line 2). Remove it first"},
      {Kind{Kind::Github{"o/n", "noxel/a", {{"who.txt", "write to ann@example.org"}}}}, ""},
  };
  for (const auto& c : cases) {
    auto r = check_kind(c.kind);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      if (r) {
        // A GitHub kind that passes comes back unchanged, unlike a Notion kind, whose parent and
        // title may be rewritten.
        EXPECT_EQ(*r, c.kind);
      }
    } else {
      // A kind that passes by mistake is shown as "passed", since there is no error to read from a
      // successful result.
      EXPECT_EQ(r ? std::string("passed") : r.error(), c.error);
    }
  }

  auto many = [](std::size_t n, std::size_t bytes) {
    Kind::Github many_files{"o/n", "noxel/a", {}};
    // The names f0, f1 and so on differ, so the check for a path that appears twice cannot trigger
    // ahead of the limits on number and size.
    for (std::size_t i = 0; i < n; ++i) many_files.files.emplace_back("f" + std::to_string(i), std::string(bytes, 'x'));
    return Kind{std::move(many_files)};
  };
  EXPECT_TRUE(check_kind(many(200, 1)));
  EXPECT_EQ(check_kind(many(201, 1)).error(), "a proposal needs between 1 and 200 files");
  EXPECT_TRUE(check_kind(many(10, 1'048'576)));  // exactly 10,485,760 bytes
  Kind over = many(10, 1'048'576);
  // One byte on top of 10,485,760. There are only 11 files and none is above 1 MB, so the limit on
  // the total is the only one broken.
  std::get<Kind::Github>(over.value).files.emplace_back("one-more", "x");
  EXPECT_EQ(check_kind(over).error(), "the files add up to more than 10 MB");
}

TEST(WriteChecks, NotionProposals) {
  auto n = [](std::string title, std::string body, bool append = false) {
    return Kind{Kind::Notion{kPageId, std::move(title), std::move(body), append}};
  };
  std::string accented;
  // 200 characters of two bytes each, 400 bytes in all. The title passes, so its limit counts
  // characters and not bytes, and one more such character is refused.
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
  std::string hundred_lines;
  // 100 lines are accepted as a new page but refused with append, where the title goes in as the
  // heading of the section and needs room as well.
  for (int i = 0; i < 100; ++i) hundred_lines += "line\n";
  const std::string text_error = "the page needs text, and not more than 100000 characters";
  const std::string title_error = "the page needs a title of up to 200 characters";
  const std::string blocks_error =
      "the page has more than 100 blocks, which is more than one Notion request takes. Split it";
  struct Case {
    Kind kind;
    std::string error;
  } cases[] = {
      {n(accented, "x"), ""},
      {n(accented + "\xC3\xA9", "x"), title_error},
      {n("   ", "x"), title_error},
      {n("t", std::string(100'000, 'x')), ""},
      {n("t", std::string(100'001, 'x')), text_error},
      {n("t", " \n\t "), text_error},
      {n("t", hundred_lines), ""},
      {n("t", hundred_lines, true), blocks_error},
      {n("t", "intro\n" + token_like()), "the text contains what looks like a secret (github token, line 2). Remove it first"},
      {n(token_like(), "x"), "the title contains what looks like a secret (github token, line 1). Remove it first"},
      {n("t", "mail ann@example.org"), ""},
      {Kind{Kind::Notion{"https://example.com/page", "t", "x", false}},
       "that is not a Notion address (notion.so or notion.site)"},
  };
  for (const auto& c : cases) {
    auto r = check_kind(c.kind);
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r ? std::string("passed") : r.error(), c.error);
  }
  // What is recorded: the page id in dashed form and the title trimmed.
  auto recorded = check_kind(Kind{Kind::Notion{" 0123ABCD456789EF0123456789ABCDEF ", "  T  ", " body ", true}});
  ASSERT_TRUE(recorded);
  // The id loses its blanks, turns lower case and gains its dashes. The title is trimmed, but the
  // body keeps the blanks around it, as the text of the page must not be altered.
  EXPECT_EQ(*recorded, (Kind{Kind::Notion{kPageId, "T", " body ", true}}));
}

}  // namespace
}  // namespace noxel_core::writes
