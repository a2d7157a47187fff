/*
 * Exercises sending through the app: GitHub and Notion write proposals, their approval, the
 * external-send guardrail and the post outbox. Most tests open a project through `planned`, which
 * sets and normally approves a plan, then drive the app's commands and compare whole error
 * sentences, so rewording a message breaks them. A write passes from proposal to approval to
 * `authorize_send`, while a post passes from step result or typed text to draft, approval and
 * `outbox_send_due`. Where a refusal must leave nothing behind, the test also checks that the
 * store is unchanged.
 */
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "stage/engine_test_support.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testing::write_text;

const std::string kPage = "https://www.notion.so/Plans-" + std::string(32, 'b');

// Reads in binary, so the bytes come back as stored. A file that cannot be opened gives an empty
// string, not a failure.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class AppSending : public AppTest {
 protected:
  // `name` with the two-step plan (writer, then reviewer); approved unless told otherwise, after
  // the external-send guardrail is set to never when `ask` is false (it asks by default).
  void planned(const std::string& name, bool ask = true, bool approve = true,
               plan::Plan plan = engine::testing::two_steps()) {
    create(name);
    auto set = app().studio->set_plan(plan, 5);
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(set) << fmt::format("{}", fmt::join(set.error(), " | "));
    if (!ask) {
      auto guard = app().set_guardrail(policy::Tool::ExternalSend, false, kNow);
      ASSERT_TRUE(guard) << guard.error();
    }
    if (approve) {
      auto approved = app().approve("Ada", kNow);
      ASSERT_TRUE(approved) << approved.error();
    }
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Other tests rely
  // on its literals: one searches the journal for the approver, another edits the title in the
  // saved file.
  std::string approved_notion() {
    auto id = app().propose_notion(kPage, "Weekly plan", "Body text.", false);
    EXPECT_TRUE(id) << id.error();
    EXPECT_TRUE(app().approve_write(*id, "Grace"));
    return *id;
  }

  // Worked out on each call from the open project, so it needs one and follows a switch to
  // another. The folder itself may not exist yet.
  fs::path code() { return projects() / *app().open / "code"; }
};

TEST_F(AppSending, AGithubProposalTakesTheCodeFolderWithDefaults) {
  planned("My_App-2");
  EXPECT_EQ(app().propose_github("me/site", "", "", kNow).error(),
            "this project has no code yet. Run the build step first");
  write_text(code() / "main.py", "print('hi')\n");
  write_text(code() / "src" / "util.py", "X = 1\n");

  // A branch or folder of blanks counts as not given. The defaults come from the project name,
  // lowercased and with "_" turned into "-": My_App-2 gives the folder my-app-2 and a branch that
  // ends in the time.
  auto id = app().propose_github(" me/site ", "  ", " ", kNow);
  ASSERT_TRUE(id) << id.error();
  const auto store = app().writes().value();
  const auto* github = store.items.back().kind.github();
  ASSERT_NE(github, nullptr);
  EXPECT_EQ(github->repo, "me/site");
  EXPECT_EQ(github->branch, fmt::format("noxel/my-app-2-{}", kNow));
  ASSERT_EQ(github->files.size(), 2u);
  EXPECT_EQ(github->files[0].first, "my-app-2/main.py");
  EXPECT_EQ(github->files[1].first, "my-app-2/src/util.py");

  // Given values are trimmed and the folder loses its trailing slashes, so " web// " puts
  // src/util.py at web/src/util.py. Lookup by path is case-sensitive.
  auto named = app().propose_github("me/site", " noxel/topic ", " web// ", kNow);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(app().write_file(*named, "web/src/util.py").value(), "X = 1\n");
  EXPECT_EQ(app().writes().value().items.back().kind.github()->branch, "noxel/topic");
  EXPECT_EQ(app().write_file(*named, "web/MAIN.py").error(), fmt::format("web/MAIN.py is not in {}", *named));
  EXPECT_EQ(app().write_file("w999", "x").error(), "no write called w999");

  const auto before = app().writes().value().items.size();
  EXPECT_FALSE(app().propose_github("me/site", "", "../out", kNow));
  // The length is passed because the bytes end in two NULs; without it the string would stop after
  // 8 of its 10 bytes. The two good files are still there, so this shows that one unreadable file
  // refuses the whole proposal.
  write_text(code() / "logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  EXPECT_EQ(app().propose_github("me/site", "", "", kNow).error(),
            "logo.png is not a text file, and NOXEL writes text files only");
  EXPECT_EQ(app().writes().value().items.size(), before);

  const std::string notion = approved_notion();
  EXPECT_EQ(app().write_file(notion, "x").error(), fmt::format("{} is not a GitHub proposal", notion));
}

// A code folder that is a link is refused as a seed or a harvest refuses it, and nothing of what
// it points at is proposed.
TEST_F(AppSending, AGithubProposalRefusesALinkedCodeFolder) {
  planned("Deck");
  // The target holds a real text file, so following the link would find something to propose.
  write_text(outside() / "private" / "config.json", "{}");
  fs::create_directory_symlink(outside() / "private", code());
  const auto before = app().writes().value().items.size();
  EXPECT_EQ(app().propose_github("me/site", "", "", kNow).error(), code().string() + " is a symbolic link");
  EXPECT_EQ(app().writes().value().items.size(), before);
}

TEST_F(AppSending, AnAskingPolicyTakesTheWriteApprovalAsTheAnswer) {
  planned("Deck");
  const std::string id = approved_notion();
  auto sent = app().authorize_send(id);
  ASSERT_TRUE(sent) << sent.error();
  bool approved_by_grace = false;
  const auto events = app().studio->journal().events_since(0).value();
  // The plan was approved under another name, so a match here has to come from the approval of the
  // write.
  for (const auto& e : events)
    if (e.kind == "policy.approved" && e.payload.dump().find("Grace") != std::string::npos) approved_by_grace = true;
  EXPECT_TRUE(approved_by_grace);
}

TEST_F(AppSending, ADenyingPolicyStands) {
  planned("Deck", /*ask=*/false);
  const std::string id = approved_notion();
  EXPECT_FALSE(app().authorize_send(id));
  // The outbox is empty here, so the guardrail refuses the call itself, whether or not a post is
  // due.
  EXPECT_EQ(app().outbox_send_due(kNow).error(),
            "Your guardrails say never to send anything outside this computer, so no post was sent. Change it on the "
            "review board to post");
}

TEST_F(AppSending, SendingNeedsAnApprovedWriteAndAWritingStep) {
  create("Bare");
  EXPECT_EQ(app().authorize_send("w1").error(), "No such write");
  const std::string id = approved_notion();
  EXPECT_EQ(app().authorize_send(id).error(), "Approve a plan before sending external work");
  auto due = app().outbox_send_due(kNow);
  ASSERT_TRUE(due) << due.error();  // without a plan the guardrail check is skipped

  // A plan with a reviewer and no writer: it can be approved, yet gives no role to send as.
  plan::Plan checkers;
  checkers.brief = "Check it.";
  checkers.stages = {plan::Stage{"c1", "Check", "reviewer", "Check.", {}, std::nullopt}};
  checkers.team = {{"reviewer", "R5", "gpt-6-luna", "low"}};
  planned("Checkers", true, true, checkers);
  EXPECT_EQ(app().authorize_send(approved_notion()).error(), "No writing role in this plan");

  planned("Edited");
  const std::string edited = approved_notion();
  const fs::path saved = projects() / "Edited" / "writes.json";
  std::string text = slurp(saved);
  // Both titles are 11 bytes long and differ only in case, so the approval covers the exact
  // content, not just the id.
  text.replace(text.find("Weekly plan"), 11, "Weekly PLAN");
  // The temporary stream closes at the end of this statement, so the edit is on disk before
  // `authorize_send` runs.
  std::ofstream(saved, std::ios::binary) << text;
  EXPECT_EQ(app().authorize_send(edited).error(), "This exact write is not approved");
  auto proposed = app().propose_notion(kPage, "Other", "Body.", true);
  ASSERT_TRUE(proposed);
  EXPECT_EQ(app().authorize_send(*proposed).error(), "This exact write is not approved");
}

TEST_F(AppSending, QueuedPostsBecomeDraftsOneSlotEach) {
  planned("Social");
  EXPECT_EQ(app().queue_to_drafts("posts 1", kNow, 0).error(), "posts 1 has not produced a result yet");
  testing::put_result(projects() / "Social", "notes", "notes.md", "# Summary\nNothing.\n");
  EXPECT_EQ(app().queue_to_drafts("notes", kNow, 0).error(),
            "notes has no posts in it. A post is a heading such as # Post 1 with a Text line under it");

  // Post 2 repeats post 1, post 3 has 300 characters against a limit of 280, and post 4 is good.
  // With a gap of 0 all share one time, which makes post 2 a duplicate.
  testing::put_result(projects() / "Social", "posts-1", "posts.md",
                      "# Post 1\n- Text: Hello\n- Hashtags: #a\n\n"
                      "# Post 2\n- Text: Hello\n- Hashtags: #a\n\n"
                      "# Post 3\n- Text: " + std::string(300, 'x') + "\n\n"
                      "# Post 4\n- Text: Later\n");
  auto answer = app().queue_to_drafts("posts 1", kNow, 0);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["created"].size(), 2u);
  EXPECT_EQ((*answer)["created"][0]["scheduled_at"], kNow);
  EXPECT_EQ((*answer)["created"][1]["title"], "Post 4");
  EXPECT_EQ((*answer)["skipped"].dump(),
            R"([{"reason":"already a draft for this time","title":"Post 2"},)"
            R"({"reason":"longer than the 280 characters a post can have","title":"Post 3"}])");
  auto box = app().outbox().value();
  EXPECT_EQ(box.posts[0].text, "Hello\n\n#a");

  // With a gap of 60 the four slots are +100, +160, +220 and +280. Post 2 now has its own time and
  // is drafted; post 3 is still too long, so the third draft is post 4 at +280.
  auto spaced = app().queue_to_drafts("posts 1", kNow + 100, 60);
  ASSERT_TRUE(spaced);
  EXPECT_EQ((*spaced)["created"][1]["scheduled_at"], kNow + 100 + 60);
  EXPECT_EQ((*spaced)["created"][2]["scheduled_at"], kNow + 100 + 180);  // the skipped post kept its slot

  // Repeats the first call: posts 1, 2 and 4 match drafts already held for this time, and post 3
  // is still too long.
  auto again = app().queue_to_drafts("posts 1", kNow, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)["created"].empty());
}

TEST_F(AppSending, AScheduleBeyondTheLargestTimeDraftsNothing) {
  planned("Social");
  testing::put_result(projects() / "Social", "posts", "posts.md",
                      "# Post 1\n- Text: a\n\n# Post 2\n- Text: b\n\n# Post 3\n- Text: c\n");
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  // Three posts 5 apart need 10 beyond the start. From last - 9 the third would overflow by 1, and
  // the first two, which fit, are not drafted either; from last - 10 it lands exactly on the
  // largest value.
  EXPECT_EQ(app().queue_to_drafts("posts", last - 9, 5).error(), "that schedule runs too far into the future");
  EXPECT_TRUE(app().outbox().value().posts.empty());
  auto fits = app().queue_to_drafts("posts", last - 10, 5);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ((*fits)["created"][2]["scheduled_at"], last);
}

TEST_F(AppSending, TheOutboxCommands) {
  // With no project open a command fails with a message, while the views still answer: null for
  // the outbox and an empty array for writes.
  EXPECT_EQ(app().outbox_draft("hi", kNow).error(), "no project is open");
  EXPECT_TRUE(app().outbox_view().is_null());
  EXPECT_EQ(app().writes_view(), json::Value::array());
  planned("Deck");
  auto id = app().outbox_draft("Hello there", kNow);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(app().outbox_approve(*id, "Ada"));
  auto sent = app().outbox_send_due(kNow);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->size(), 1u);
  // The sent text is checked in a log inside the project folder.
  EXPECT_NE(slurp(projects() / "Deck" / "fake-destination.log").find("Hello there"), std::string::npos);
  EXPECT_FALSE(app().outbox_cancel("p999"));
  EXPECT_EQ(app().outbox_view().size(), 1u);
}

}  // namespace
}  // namespace noxel_core::app
