// One peer review on an API route from end to end: a checking role reviews a stored step result
// through the routing engine, the API engine and a scripted transport; the person accepts the
// finding; the owner's revision that only answers "done" changes nothing, and one that answers
// with the whole revised Markdown, as its prompt asks, becomes the next version.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "review/peer.hpp"
#include "stage/engine.hpp"
#include "store/flow.hpp"
#include "testkit/api_scenario.hpp"
#include "util/hash.hpp"

namespace noxel_core {
namespace {

using json::Value;

constexpr const char* kDraft = "# Update\n\nSales rose by 4%.\n";

class ReviewScenario : public testkit::ApiScenario {
 protected:
  // The writer's step s1 and a checker who reviews it, both on R12.
  flow::Studio studio_with_checker() {
    plan::Plan p = one_step_plan();
    p.team.push_back({"checker", "R12", std::string(kModel), "low"});
    return studio_with(p);
  }

  // Stores `text` as the result of s1 through a finished task of its own.
  static void give_result(flow::Studio& studio, const std::string& text) {
    auto dispatch = studio.dispatch("s1", kAt);
    ASSERT_TRUE(dispatch.has_value()) << dispatch.error();
    testkit::write_file(dispatch->folder / "artifact.md", text);
    ASSERT_TRUE(studio.complete(dispatch->task, "artifact.md", "s1", {}, kAt).has_value());
  }

  // An OpenRouter answer whose message is `content`.
  static testkit::FakeApiTransport::Answer answer(const std::string& content) {
    return testkit::FakeApiTransport::answer(
        200, Value{{"choices", Value::array({{{"message", {{"content", content}}}}})},
                   {"usage", {{"prompt_tokens", 800}, {"completion_tokens", 60}, {"cost", 0.0021}}}});
  }

  // The text of the request's last message.
  static std::string last_message(const testkit::FakeApiTransport::Sent& sent) {
    const Value& messages = sent.body.at("messages");
    return messages.back().at("content").get<std::string>();
  }

  std::vector<std::string> kinds_after(const flow::Studio& studio, std::int64_t after) {
    std::vector<std::string> out;
    for (const auto& e : events_after(studio, after)) out.push_back(e.kind);
    return out;
  }
};

TEST_F(ReviewScenario, AReviewOnTheApiThenRevisionsByAnswer) {
  flow::Studio studio = studio_with_checker();
  give_result(studio, kDraft);
  peer::Peer peer = peer::Peer::open(studio).value();
  ASSERT_EQ(peer.register_artifact(studio, "s1", "writer", kAt), 1u);
  const std::string sha = hash::sha256_hex(kDraft);

  // The review: the request carries the fenced copy, the answer is the report.
  const std::int64_t mark = events_after(studio, 0).back().id;
  auto pending = peer.begin_review(studio, "s1", "checker", kAt);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  const Value report{{"reviewed_sha256", sha},
                     {"findings", Value::array({{{"id", "F1"}, {"claim", "The rise was 5%"}, {"evidence", "4%"}}})}};
  transport_->replies.push_back(answer(json::compact(report)));
  auto engine = routed();
  peer::TimedReview call = peer::Peer::run_review_call(engine, *pending);
  ASSERT_TRUE(call.run.ok) << call.run.text;
  ASSERT_EQ(transport_->sent.size(), 1u);
  const std::string sent = last_message(transport_->sent[0]);
  EXPECT_NE(sent.find(pending->prompt), std::string::npos);
  const std::size_t open = sent.find("<<DATA ");
  ASSERT_NE(open, std::string::npos);
  EXPECT_NE(sent.find(" artifact.md>>\n" + std::string(kDraft), open), std::string::npos) << sent;
  EXPECT_NE(sent.find("<<END ", open), std::string::npos);

  auto outcome = peer.finish_review(studio, *pending, call.run, kAt + 5, call.secs);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, review::Outcome(review::New{{"F1"}}));
  EXPECT_EQ(kinds_after(studio, mark), (std::vector<std::string>{"worker.dispatched", "worker.timing",
                                                                  "review.received", "usage", "usage", "usage",
                                                                  "worker.finished"}));

  // The person accepts the finding; the owner answers only "done", so nothing changes.
  ASSERT_TRUE(peer.decide(studio, "s1", "F1", review::Accept{}, kAt + 6).has_value());
  transport_->replies.push_back(answer("Done."));
  const std::int64_t before_revision = events_after(studio, 0).back().id;
  auto revised = peer.revise(studio, engine, "s1", "writer", sha, kAt + 7);
  ASSERT_FALSE(revised.has_value());
  EXPECT_EQ(revised.error(), "the owner made no change to the artifact");
  ASSERT_EQ(transport_->sent.size(), 2u);
  EXPECT_NE(last_message(transport_->sent[1]).find(" artifact.md>>\n" + std::string(kDraft)), std::string::npos);
  const std::vector<journal::Event> revision = events_after(studio, before_revision);
  ASSERT_FALSE(revision.empty());
  EXPECT_EQ(revision.back().kind, "worker.failed");
  EXPECT_EQ(revision.back().payload["reason"], "the owner made no change to the artifact");
  EXPECT_EQ(peer.summaries()["s1"]["version"], 1);

  // The route cannot write files, so the prompt asks for the revised text alone, never for an edit
  // in place followed by "done".
  const std::string asked = last_message(transport_->sent[1]);
  EXPECT_NE(asked.find("Reply with the complete revised Markdown of artifact.md."), std::string::npos) << asked;
  EXPECT_EQ(asked.find("reply done"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("in the current directory"), std::string::npos) << asked;

  // An owner that answers with the whole revised Markdown changes the artifact.
  const std::string fixed = "# Update\n\nSales rose by 5%.\n";
  transport_->replies.push_back(answer(fixed));
  auto second = peer.revise(studio, engine, "s1", "writer", sha, kAt + 8);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, 2u);
  auto now_stored = peer::stored(studio, "s1");
  ASSERT_TRUE(now_stored.has_value()) << now_stored.error();
  EXPECT_NE(now_stored->bytes.find("Sales rose by 5%."), std::string::npos) << now_stored->bytes;
  EXPECT_EQ(events_after(studio, 0).back().kind, "artifact.changed");
  EXPECT_EQ(peer.summaries()["s1"]["version"], 2);

  // The state replays from the journal, and every hold was settled.
  EXPECT_EQ(peer::Peer::open(studio).value().summaries(), peer.summaries());
  EXPECT_EQ(app_status().held + project_status().held, 0u);
  EXPECT_EQ(app_status().spent, 6'300u);
  EXPECT_FALSE(latch_.reason());
}

}  // namespace
}  // namespace noxel_core
