/*
 * Runs the outbox on real files in a temporary folder and checks both what calls return and what
 * ends up on disk. The open helper gives an outbox with the file-backed destination, Scripted puts
 * a function of the test in its place, and status_on_disk reads the folder afresh to see what was
 * saved. Refusals are compared by their debug text. Where a state or id cannot be reached through
 * the outbox's own calls, the test edits outbox.json or the posts directly.
 */
#include "outbound/outbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::outbox {
namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Also spelled out in expected strings as 1700000000 and in the hash test as the bytes 65 53 F1
// 00, so a new value means changing those too.
constexpr std::uint64_t kAt = 1'700'000'000;

// A test destination that runs a function of the test.
class Scripted final : public Destination {
 public:
  using Fn = std::function<std::expected<Receipt, DestinationFailure>(std::string_view, std::string_view, std::uint64_t)>;
  // The function may be null when the destination is never called, as with the refused one in the
  // first test.
  Scripted(std::string id, bool fake, Fn fn) : id_(std::move(id)), fake_(fake), fn_(std::move(fn)) {}
  std::string id() const override { return id_; }
  bool is_fake() const override { return fake_; }
  // Higher than kMaxChars, so the outbox's own limit of 5,000 is the one that applies.
  std::size_t max_chars() const override { return 10'000; }
  std::expected<Receipt, DestinationFailure> send(std::string_view h, std::string_view t, std::uint64_t now) override {
    return fn_(h, t, now);
  }

 private:
  std::string id_;
  bool fake_;
  Fn fn_;
};

Outbox open(const TempDir& dir) {
  auto box = Outbox::open(dir.path());
  EXPECT_TRUE(box) << box.error();
  EXPECT_TRUE(box->register_destination(std::make_unique<FakeFile>(dir / "fake-destination.log")));
  // The move is written out because Outbox owns its destinations through unique_ptr and cannot be
  // copied.
  return std::move(*box);
}

// Accepts an Outcome of any value type and drops the value, so tests that need the id or receipt
// look at it separately.
std::string debug(const auto& outcome) { return outcome ? std::string("ok") : outcome.error().debug(); }

// Opens the folder a second time, so it sees only what was saved and not the state of the caller's
// outbox.
Status status_on_disk(const TempDir& dir, const std::string& id) {
  auto box = Outbox::open(dir.path());
  EXPECT_TRUE(box) << box.error();
  for (const auto& p : box->posts)
    if (p.id == id) return p.status;
  ADD_FAILURE() << "no " << id;
  // ADD_FAILURE marks the test as failed but does not leave the function, so something must be
  // returned; an empty Status is a Draft.
  return {};
}

TEST(Outbox, DraftChecksAndTheirDebugForms) {
  TempDir dir;
  Outbox box = open(dir);
  EXPECT_TRUE(box.posts.empty());
  std::string accented;
  // Each of these letters takes two bytes, so the text is 280 characters in 560 bytes and passes
  // only if characters are counted.
  for (int i = 0; i < 280; ++i) accented += "\xC3\xA9";

  // The text is blank as well, which pins down that the destination is checked first.
  EXPECT_EQ(debug(box.draft("nowhere", "", kAt)), "UnknownDestination(\"nowhere\")");
  EXPECT_EQ(debug(box.draft("fake-file", " \n\t", kAt)), "EmptyText");
  EXPECT_EQ(debug(box.draft("fake-file", std::string(281, 'x'), kAt)), "TooLong { max: 280 }");
  EXPECT_EQ(debug(box.draft("fake-file", std::string(280, 'x'), kAt)), "ok");
  EXPECT_EQ(debug(box.draft("fake-file", accented, kAt)), "ok");
  EXPECT_EQ(box.posts[0].id, "p1");
  EXPECT_EQ(box.posts[1].id, "p2");

  // Destination, text and time all equal those of p1, so the refusal names p1.
  EXPECT_EQ(debug(box.draft("fake-file", std::string(280, 'x'), kAt)), "Duplicate(\"p1\")");
  EXPECT_EQ(debug(box.draft("fake-file", std::string(280, 'x'), kAt + 1)), "ok");  // another time
  ASSERT_TRUE(box.cancel("p1"));
  // The same content is accepted again now that p1 is cancelled.
  EXPECT_EQ(debug(box.draft("fake-file", std::string(280, 'x'), kAt)), "ok");
  // The posts so far are p1, p2 and p3, and the cancelled p1 keeps its number, so this one is p4.
  EXPECT_EQ(box.posts.back().id, "p4");

  // Stored untrimmed, and read back the same.
  ASSERT_TRUE(box.draft("fake-file", "  hello  ", kAt));
  auto again = Outbox::open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->posts, box.posts);
  EXPECT_EQ(again->posts.back().text, "  hello  ");

  // A destination that is not a test destination is never taken.
  EXPECT_EQ(debug(box.register_destination(std::make_unique<Scripted>("x-live", false, nullptr))), "NotFake(\"x-live\")");
  // The refused destination was not added, so drafting for it fails as for an unknown one.
  EXPECT_EQ(debug(box.draft("x-live", "hi", kAt)), "UnknownDestination(\"x-live\")");
}

TEST(Outbox, RefusalDebugForms) {
  using C = Refusal::Case;
  // The table has a row for each Refusal::Case, so a name out of order in the list behind debug
  // shows up here. The rows with quotes, line feeds, tabs, backslashes and a control character pin
  // the escaping.
  struct Case {
    Refusal refusal;
    const char* debug;
  } cases[] = {
      {{C::UnknownPost, "p9"}, "UnknownPost(\"p9\")"},
      {{C::WrongState, "approved"}, "WrongState(\"approved\")"},
      {{C::SendFailed, "rejected: say \"no\"\n\ttwice\\"}, "SendFailed(\"rejected: say \\\"no\\\"\\n\\ttwice\\\\\")"},
      {{C::Io, "x\x01"}, "Io(\"x\\u{1}\")"},
      {{C::TooLong, "", 280}, "TooLong { max: 280 }"},
      {{C::NotYetDue, "", kAt}, "NotYetDue { at: 1700000000 }"},
      {{C::EmptyText}, "EmptyText"},
      {{C::NotApproved}, "NotApproved"},
      {{C::ChangedSinceApproval}, "ChangedSinceApproval"},
      {{C::AlreadySent}, "AlreadySent"},
      {{C::NeedsCheck}, "NeedsCheck"},
      {{C::NoApprover}, "NoApprover"},
      {{C::NotFake, "x"}, "NotFake(\"x\")"},
      {{C::Duplicate, "p1"}, "Duplicate(\"p1\")"},
      {{C::UnknownDestination, "d"}, "UnknownDestination(\"d\")"},
      {{C::IdTaken, "p3"}, "IdTaken(\"p3\")"},
      {{C::NoIdLeft}, "NoIdLeft"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.refusal.debug(), c.debug);
}

TEST(Outbox, ApproveCancelAndSendThroughTheStates) {
  TempDir dir;
  Outbox box = open(dir);
  ASSERT_TRUE(box.draft("fake-file", "line one\nline two", kAt));
  EXPECT_EQ(debug(box.approve("p9", "Ann")), "UnknownPost(\"p9\")");
  EXPECT_EQ(debug(box.approve("p1", "  ")), "NoApprover");
  // The time has come but the post is still a draft, so approval is what is lacking.
  EXPECT_EQ(debug(box.send("p1", kAt)), "NotApproved");
  ASSERT_TRUE(box.approve("p1", " Ann "));
  // The name was given with blanks around it and is stored trimmed.
  EXPECT_EQ(box.posts[0].approved_by, "Ann");
  const std::string hash = content_hash("fake-file", "line one\nline two", kAt);
  EXPECT_EQ(box.posts[0].status, (Status{Status::Approved{"Ann", hash}}));
  // A second approval is refused even from the same person.
  EXPECT_EQ(debug(box.approve("p1", "Ann")), "WrongState(\"approved\")");

  // One second early is refused, and the post stays approved, so the next send can succeed.
  EXPECT_EQ(debug(box.send("p1", kAt - 1)), "NotYetDue { at: 1700000000 }");
  auto receipt = box.send("p1", kAt + 5);
  ASSERT_TRUE(receipt) << receipt.error().debug();
  // The receipt holds the time of sending, five seconds after the scheduled one.
  const Receipt expected{"fake-file", "fake-" + hash.substr(0, 12), kAt + 5};
  EXPECT_EQ(*receipt, expected);
  EXPECT_EQ(status_on_disk(dir, "p1"), (Status{Status::Sent{expected}}));
  // The line feed inside the text has become a space, so the post takes one line.
  EXPECT_EQ(read_file(dir / "fake-destination.log"), expected.remote_id + "\t1700000005\tline one line two\n");

  EXPECT_EQ(debug(box.send("p1", kAt + 6)), "AlreadySent");
  EXPECT_EQ(debug(box.cancel("p1")), "WrongState(\"sent\")");
  EXPECT_EQ(debug(box.approve("p1", "Ann")), "WrongState(\"sent\")");

  ASSERT_TRUE(box.draft("fake-file", "later", kAt));
  ASSERT_TRUE(box.cancel("p2"));
  // Cancelling a cancelled post succeeds again.
  ASSERT_TRUE(box.cancel("p2"));
  EXPECT_EQ(debug(box.send("p2", kAt)), "WrongState(\"cancelled\")");
  EXPECT_EQ(debug(box.cancel("p7")), "UnknownPost(\"p7\")");
}

TEST(Outbox, AnEditedPostIsNotSent) {
  TempDir dir;
  Outbox box = open(dir);
  ASSERT_TRUE(box.draft("fake-file", "hello", kAt));
  ASSERT_TRUE(box.approve("p1", "Ann"));
  // Edited in the file after approval: the status stays, the send is refused.
  std::string text = read_file(dir / "outbox.json");
  // The quotes are part of the search, so only the whole JSON string matches; 7 is its length with
  // both quotes.
  text.replace(text.find("\"hello\""), 7, "\"hello!\"");
  write_file(dir / "outbox.json", text);
  Outbox edited = open(dir);
  EXPECT_EQ(debug(edited.send("p1", kAt)), "ChangedSinceApproval");
  // The refusal does not change the status, so the post is still approved under the old hash.
  EXPECT_TRUE(edited.posts[0].status.as<Status::Approved>());
  // The log is created by the first send that reaches the destination, so its absence shows that
  // none did.
  EXPECT_FALSE(std::filesystem::exists(dir / "fake-destination.log"));
}

TEST(Outbox, SendingIsSavedBeforeTheDestinationIsCalledAndFailuresAreKept) {
  TempDir dir;
  // Opened directly, not through the helper, so that the scripted destination is the only one
  // registered.
  auto box = Outbox::open(dir.path());
  ASSERT_TRUE(box);
  int calls = 0;
  bool reject = true;
  ASSERT_TRUE(box->register_destination(std::make_unique<Scripted>(
      "test-dest", true, [&](std::string_view hash, std::string_view, std::uint64_t) -> std::expected<Receipt, DestinationFailure> {
        ++calls;
        // Runs inside the call to the destination: a fresh read of the file must already show
        // Sending with the very hash that was handed over.
        EXPECT_EQ(status_on_disk(dir, "p1"), (Status{Status::Sending{std::string(hash)}}));
        return std::unexpected(DestinationFailure{reject, reject ? "not allowed" : "try later"});
      })));
  ASSERT_TRUE(box->draft("test-dest", "hi", kAt));
  ASSERT_TRUE(box->draft("test-dest", "hi again", kAt));
  ASSERT_TRUE(box->approve("p1", "Ann"));
  ASSERT_TRUE(box->approve("p2", "Ann"));
  EXPECT_EQ(debug(box->send("p1", kAt)), "SendFailed(\"rejected: not allowed\")");
  EXPECT_EQ(status_on_disk(dir, "p1"), (Status{Status::Failed{"rejected: not allowed"}}));
  // A failed post can be neither sent nor approved again; cancelling it, two lines below, is still
  // allowed.
  EXPECT_EQ(debug(box->send("p1", kAt)), "WrongState(\"failed\")");
  EXPECT_EQ(debug(box->approve("p1", "Ann")), "WrongState(\"failed\")");
  ASSERT_TRUE(box->cancel("p1"));
  // The second send was refused before it reached the destination.
  EXPECT_EQ(calls, 1);
  // A destination that is not registered in this call.
  auto fresh = Outbox::open(dir.path());
  ASSERT_TRUE(fresh);
  // Registrations are not stored in the file, so the newly opened outbox knows no destination. The
  // lookup comes before the switch to Sending, which is why p2 stays approved.
  EXPECT_EQ(debug(fresh->send("p2", kAt)), "UnknownDestination(\"test-dest\")");
  EXPECT_TRUE(fresh->posts[1].status.as<Status::Approved>());
}

TEST(Outbox, SendDueOrdersByTimeThenIdAndReportsInterruptedSends) {
  TempDir dir;
  Outbox box = open(dir);
  for (int i = 1; i <= 10; ++i) {
    // p2 and p10 share the time kAt; every other post i is due at kAt + 100 + i, so p3 at +103 and
    // p9 at +109.
    std::uint64_t at = i == 2 || i == 10 ? kAt : kAt + 100 + static_cast<std::uint64_t>(i);
    ASSERT_TRUE(box.draft("fake-file", "post " + std::to_string(i), at));
  }
  for (const char* id : {"p2", "p10", "p3", "p9"}) ASSERT_TRUE(box.approve(id, "Ann"));
  // p3 was cut off mid-send earlier; p9 is not due yet; the drafts are never sent.
  box.posts[2].status = Status{Status::Sending{content_hash("fake-file", "post 3", kAt + 103)}};
  ASSERT_TRUE(box.save());

  // At +105 the posts p2 and p10 are due and p9 is not. p3 is included because of its state.
  auto results = box.send_due(kAt + 105);
  std::vector<std::string> rows;
  for (const auto& [id, outcome] : results) rows.push_back(json::compact(due_row(id, outcome)));
  const std::string h10 = content_hash("fake-file", "post 10", kAt).substr(0, 12);
  const std::string h2 = content_hash("fake-file", "post 2", kAt).substr(0, 12);
  // At equal times the ids are compared as text, so p10 comes before p2. p3 comes last because its
  // time is later.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"id":"p10","ok":true,"remote_id":"fake-)" + h10 + "\"}",
                      R"({"id":"p2","ok":true,"remote_id":"fake-)" + h2 + "\"}",
                      R"({"error":"NeedsCheck","id":"p3","ok":false})",
                  }));
  // There is no line for p3: an interrupted send is reported and not repeated.
  EXPECT_EQ(read_file(dir / "fake-destination.log"),
            "fake-" + h10 + "\t1700000105\tpost 10\nfake-" + h2 + "\t1700000105\tpost 2\n");
  EXPECT_EQ(json::compact(view_row(box.posts[2])),
            R"({"destination":"fake-file","id":"p3","receipt":null,"scheduled_at":1700000103,"status":"needs_check","text":"post 3"})");
  EXPECT_EQ(json::compact(view_row(box.posts[1])),
            R"({"destination":"fake-file","id":"p2","receipt":{"remote_id":"fake-)" + h2 +
                R"(","sent_at":1700000105},"scheduled_at":1700000000,"status":"sent","text":"post 2"})");
  // Index 8 is p9, which was approved but not yet due and so stays untouched.
  EXPECT_TRUE(box.posts[8].status.as<Status::Approved>());
}

TEST(Outbox, FakeFileWritesOneLinePerApprovedHash) {
  TempDir dir;
  FakeFile fake(dir / "fake-destination.log");
  const std::string hash = hash::sha256_hex("post");
  auto first = fake.send(hash, "a\nb\r\nc", 10);
  auto second = fake.send(hash, "a\nb\r\nc", 20);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Both calls succeed with their own time, though only the first writes to the log.
  EXPECT_EQ(first->sent_at, 10u);
  EXPECT_EQ(second->sent_at, 20u);
  EXPECT_EQ(first->remote_id, "fake-" + hash.substr(0, 12));
  // Holds one line, with the first call's time. Only line feeds are replaced; the carriage return
  // stays in the text.
  EXPECT_EQ(read_file(dir / "fake-destination.log"), "fake-" + hash.substr(0, 12) + "\t10\ta b\r c\n");
  EXPECT_EQ(fake.send("abc", "short hash", 30)->remote_id, "fake-abc");

  // Opening may create the log file but not the folder above it, so the open fails. The failure is
  // not a rejection, because it comes from the system and not from a judgement of the post.
  FakeFile nowhere(dir / "missing" / "log");
  auto failed = nowhere.send(hash, "x", 1);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().rejected);
  EXPECT_EQ(failed.error().text, "No such file or directory (os error 2)");
}

// The log is appended to only when it is a regular file of its own: a link planted in its place
// is neither read nor written through, and a FIFO (even one with a reader) gets nothing.
TEST(Outbox, FakeFileLogMustBeARegularFile) {
  TempDir dir;
  const std::string hash = hash::sha256_hex("post");
  std::filesystem::create_directories(dir / "outside");
  // The target already holds the remote id of this very hash. If the link were followed for
  // reading, send would find the id and return a receipt, and the test would fail.
  write_file(dir / "outside" / "victim.txt", "fake-" + hash.substr(0, 12) + "\t1\told\n");
  std::filesystem::create_symlink(dir / "outside" / "victim.txt", dir / "linked.log");
  FakeFile linked(dir / "linked.log");
  auto refused = linked.send(hash, "x", 1);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().rejected);
  // Opening a symbolic link without following it fails with ELOOP, which has the number 40 on
  // Linux.
  EXPECT_EQ(refused.error().text, "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(dir / "outside" / "victim.txt"), "fake-" + hash.substr(0, 12) + "\t1\told\n");

  const std::filesystem::path fifo = dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return although nobody writes yet. With a reader present, opening
  // the FIFO for writing succeeds, so it is the regular-file check that has to refuse it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  FakeFile piped(fifo);
  auto not_a_file = piped.send(hash, "x", 1);
  char byte;
  // A result of 0 means no writer is left and -1 that nothing could be read; a positive value
  // would mean that a byte got through.
  const auto arrived = ::read(reader, &byte, 1);
  ::close(reader);
  // Asserted only after the reader is closed, because a failing ASSERT leaves the test at once.
  ASSERT_FALSE(not_a_file);
  EXPECT_EQ(not_a_file.error().text, fifo.string() + " is not a regular file");
  EXPECT_LE(arrived, 0);
}

TEST(Outbox, ContentHashFramesEachPartWithItsLength) {
  using namespace std::string_literals;
  // The lengths count bytes: 9 for "fake-file" and 3 for the text, whose accented letter takes
  // two. The time follows as eight bytes without a length. The s suffix is needed because a plain
  // literal would end at its first zero byte.
  const std::string framed = "\0\0\0\0\0\0\0\x09"s + "fake-file" + "\0\0\0\0\0\0\0\x03"s + "h\xC3\xA9" +
                             "\0\0\0\0\x65\x53\xF1\x00"s;
  EXPECT_EQ(content_hash("fake-file", "h\xC3\xA9", kAt), hash::sha256_hex(framed));
  // Moving text between the parts changes the hash.
  EXPECT_NE(content_hash("ab", "c", 1), content_hash("a", "bc", 1));
}

TEST(Outbox, StoredForm) {
  TempDir dir;
  Outbox box = open(dir);
  ASSERT_TRUE(box.draft("fake-file", "hi", 5));
  // Pins the exact bytes: field order, two-space indent, a bare word for the draft status, null
  // for the absent approver and no line feed at the end.
  EXPECT_EQ(read_file(dir / "outbox.json"),
            "{\n  \"posts\": [\n    {\n      \"id\": \"p1\",\n      \"destination\": \"fake-file\",\n"
            "      \"text\": \"hi\",\n      \"scheduled_at\": 5,\n      \"status\": \"Draft\",\n"
            "      \"approved_by\": null\n    }\n  ]\n}");

  // The first post leaves out approved_by and the second gives it, so both forms must read. The
  // statuses cover one payload that is a record and one that is a string.
  write_file(dir / "outbox.json",
             R"({"posts":[{"id":"p1","destination":"d","text":"t","scheduled_at":1,"status":{"Sent":)"
             R"({"destination":"d","remote_id":"r","sent_at":2}}},)"
             R"({"id":"p2","destination":"d","text":"t","scheduled_at":1,"status":{"Failed":"transient: x"},"approved_by":"Bo"}]})");
  auto read = Outbox::open(dir.path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->posts[0].status, (Status{Status::Sent{Receipt{"d", "r", 2}}}));
  EXPECT_FALSE(read->posts[0].approved_by);
  EXPECT_EQ(read->posts[1].approved_by, "Bo");

  write_file(dir / "outbox.json", R"({"posts":[{"id":"p1","destination":"d","text":"t","status":"Draft"}]})");
  // scheduled_at is required, so one incomplete post fails the opening of the whole file.
  EXPECT_EQ(Outbox::open(dir.path()).error(), "outbox.json: missing field `scheduled_at`");
  write_file(dir / "outbox.json", R"({"posts":[{"id":"p1","destination":"d","text":"t","scheduled_at":1,"status":"Queued"}]})");
  // Only the start of the message is compared, so the rest may change without breaking the test.
  EXPECT_THAT(Outbox::open(dir.path()).error(), testing::StartsWith("outbox.json: unknown variant `Queued`"));
  // The byte FF never occurs in valid UTF-8.
  write_file(dir / "outbox.json", "{\"posts\": \"\xFF\"}");
  EXPECT_EQ(Outbox::open(dir.path()).error(), "outbox.json: stream did not contain valid UTF-8");
}

TEST(Outbox, IdsAreNeverHandedOutTwice) {
  // The status is inserted as raw JSON, so callers pass it with its quotes.
  auto post = [](std::string id, std::string status) {
    return R"({"id":")" + id + R"(","destination":"fake-file","text":"old )" + id +
           R"(","scheduled_at":1700000000,"status":)" + status + R"(,"approved_by":null})";
  };
  auto posts = [](std::vector<std::string> list) {
    std::string out = R"({"posts":[)";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
    return out + "]}";
  };

  // One post whose number is above the count: the next id goes above the highest number.
  struct Case {
    // The ids stored beforehand and the id the next draft must get. In the third row none counts
    // as a number: 18446744073709551616 is one more than 64 bits can hold, so numbering starts at
    // p1.
    std::vector<std::string> ids;
    const char* next;
  } cases[] = {
      {{"p2"}, "p3"},
      {{"p1", "p9", "p3"}, "p10"},
      {{"x", "p", "p-1", "pp2", "p+3", "p18446744073709551616"}, "p1"},
      {{"p4294967296"}, "p4294967297"},
      {{"p4294967295", "p4294967296"}, "p4294967297"},  // read at 64 bits, not skipped past 32
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> stored;
    // Stored as cancelled, which shows that such posts still hold on to their numbers.
    for (const auto& id : c.ids) stored.push_back(post(id, R"("Cancelled")"));
    write_file(dir / "outbox.json", posts(stored));
    Outbox box = open(dir);
    EXPECT_EQ(debug(box.draft("fake-file", "new text", kAt)), "ok");
    EXPECT_EQ(box.posts.back().id, c.next);
  }

  TempDir dir;
  // One of the two p2 posts is cancelled, but the check on ids ignores the status.
  write_file(dir / "outbox.json", posts({post("p2", R"("Draft")"), post("p1", R"("Draft")"), post("p2", R"("Cancelled")")}));
  EXPECT_EQ(Outbox::open(dir.path()).error(), "outbox.json: more than one post is called p2");

  // This is the highest number 64 bits can hold, so there is none above it for the next post.
  write_file(dir / "outbox.json", posts({post("p18446744073709551615", R"("Cancelled")")}));
  Outbox full = open(dir);
  const std::string before = read_file(dir / "outbox.json");
  EXPECT_EQ(debug(full.draft("fake-file", "new text", kAt)), "NoIdLeft");
  // The refusal comes before the post is added or saved, so the file keeps its bytes.
  EXPECT_EQ(read_file(dir / "outbox.json"), before);
}

}  // namespace
}  // namespace noxel_core::outbox
