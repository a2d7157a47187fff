/*
 * Checks that the routing engine picks the right engine for each call, refuses calls before any
 * engine sees them, and halts later work after a serious failure. Scripted engines stand in for
 * real ones: each returns fixed answers, and a shared counter shows whether a call got through.
 * Most tests keep a copy of the stop latch they hand to the engine, because copies share state and
 * the test can then read the reason it tripped. Once tripped, a latch holds everything back, so
 * cases that need an open one create their own.
 */
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stage/engine.hpp"
#include "store/stop.hpp"

namespace noxel_core::engine {
namespace {

// The expected sentences are spelled out here instead of taken from the engine's own constants, so
// a change of wording there fails these tests.
constexpr std::string_view kSubscriptionPlan =
    "Connect an API key in Settings \u2192 AI connections first. Subscription connections are unavailable in "
    "this beta.";
constexpr std::string_view kStopRequested = "paused: a stop was requested before the step started";

// An engine that answers what it was scripted to answer and counts its calls.
class Scripted final : public Engine {
 public:
  // By default each call succeeds, the label is live and no plan windows are reported; a test
  // changes only what it needs.
  struct Script {
    std::string label = "live";
    WorkerResult worker{"done", {}, true};
    ReviewRun review{"{}", {}, json::Value::object(), true};
    Result<PlanProposal> plan = PlanProposal{};
    std::optional<std::vector<PlanWindow>> windows;
  };

  // Without a counter from the test the engine makes its own, so the calls below can increment it
  // unconditionally. Keeping it behind a pointer also lets const methods count.
  explicit Scripted(Script script, std::shared_ptr<std::atomic<int>> calls = nullptr)
      : script_(std::move(script)), calls_(calls ? std::move(calls) : std::make_shared<std::atomic<int>>(0)) {}

  std::string label() const override { return script_.label; }
  Result<PlanProposal> propose_plan(std::string_view) const override {
    ++*calls_;
    return script_.plan;
  }
  // Reading windows or the label is not counted, so a count of zero means no plan, worker or
  // review call arrived.
  std::optional<std::vector<PlanWindow>> plan_windows() const override { return script_.windows; }
  WorkerResult run_worker(const RunRequest&) const override {
    ++*calls_;
    return script_.worker;
  }
  ReviewRun run_review(const RunRequest&, const json::Value&) const override {
    ++*calls_;
    return script_.review;
  }

 private:
  Script script_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// Puts the same text in the worker answer, the review answer and the plan's brief, so any of the
// three calls tells which engine replied.
std::unique_ptr<Engine> answering(std::string text) {
  Scripted::Script script;
  script.worker = WorkerResult{text, {}, true};
  script.review = ReviewRun{text, {}, json::Value::object(), true};
  PlanProposal proposal;
  proposal.plan.brief = text;
  script.plan = proposal;
  return std::make_unique<Scripted>(script);
}

// The same sentence fails all three calls, which lets one case check that each of them classifies
// failures alike.
std::unique_ptr<Engine> failing(std::string sentence) {
  Scripted::Script script;
  script.worker = WorkerResult{sentence, {}, false};
  script.review = ReviewRun{sentence, {}, std::nullopt, false};
  script.plan = fail(sentence);
  return std::make_unique<Scripted>(script);
}

// The request keeps views of the route and model, so the strings passed in must outlive it. The
// literals used here do.
RunRequest routed_request(std::string_view route, std::string_view model = "claude-sonnet-5-5") {
  return RunRequest{.route = route, .task = "t4", .folder = "tasks/t4", .prompt = "Do it.", .model = model,
                    .effort = "medium"};
}

// The two "unknown" entries of a call that reached no provider.
std::vector<meters::Entry> unknown_usage(std::string_view model) {
  // The model name goes only into the token entry; the plan window entry says "codex" whatever the
  // route, R2 included.
  return {meters::Entry{"t4", meters::Meter::Tokens, std::nullopt, meters::Status::Unknown, std::string(model)},
          meters::Entry{"t4", meters::Meter::PlanWindow, std::nullopt, meters::Status::Unknown, "codex"}};
}

TEST(SubscriptionUnavailable, RefusesEveryCall) {
  SubscriptionUnavailable engine;
  // Refusing every call does not make it a replay engine. A default RoutedEngine, built from two
  // of these, therefore also reports live.
  EXPECT_EQ(engine.label(), "live");
  EXPECT_FALSE(engine.plan_windows().has_value());
  EXPECT_EQ(engine.propose_plan("brief").error(), kSubscriptionPlan);
  EXPECT_EQ(engine.run_worker(routed_request("R1")),
            (WorkerResult{"Subscription connections are unavailable in this beta. Change this step to a connected "
                          "API provider and approve the updated plan.",
                          unknown_usage("claude-sonnet-5-5"), false}));
  // The review refusal names the route of the request, while the worker refusal above is a fixed
  // sentence.
  EXPECT_EQ(engine.run_review(routed_request("R2"), json::Value::object()),
            (ReviewRun{"route R2 reviews are not available in this engine", unknown_usage("claude-sonnet-5-5"),
                       std::nullopt, false}));
}

// R3 is registered twice to show that the later engine wins, and R1 is put in the table to show
// that such an entry is ignored.
TEST(RoutedEngine, SendsEachCallToTheEngineOfItsRoute) {
  stop::StopLatch latch;
  auto engine = RoutedEngine()
                    .with_latch(latch)
                    .with_route("R3", answering("first R3"))
                    .with_route("R5", answering("R5"))
                    .with_route("R3", answering("second R3"))
                    .with_route("R1", answering("table R1"));
  EXPECT_EQ(engine.run_worker(routed_request("R3")).text, "second R3");
  EXPECT_EQ(engine.run_worker(routed_request("R5")).text, "R5");
  EXPECT_EQ(engine.run_review(routed_request("R5"), json::Value::object()).text, "R5");
  // R1 and R2 always reach the subscription engines.
  EXPECT_EQ(engine.run_worker(routed_request("R1")).text.substr(0, 40), "Subscription connections are unavailable");
  EXPECT_EQ(engine.run_review(routed_request("R2"), json::Value::object()).text,
            "route R2 reviews are not available in this engine");

  const WorkerResult none = engine.run_worker(routed_request("R7"));
  EXPECT_EQ(none, (WorkerResult{"there is no engine for route R7", unknown_usage("claude-sonnet-5-5"), false}));
  // Route ids match exactly, so lower-case "r3" finds nothing although R3 has an engine.
  const ReviewRun no_review = engine.run_review(routed_request("r3"), json::Value::object());
  EXPECT_EQ(no_review.text, "there is no engine for route r3");
  EXPECT_FALSE(no_review.reply.has_value());
  // After two calls to missing routes the latch is still open: a route without an engine fails its
  // own call and does not halt other work.
  EXPECT_FALSE(latch.reason().has_value());
}

TEST(RoutedEngine, Label) {
  EXPECT_EQ(RoutedEngine().label(), "live");
  EXPECT_EQ(RoutedEngine().with_route("R3", answering("x")).label(), "live");
  Scripted::Script replay;
  replay.label = "replay-ish";
  // One engine that isn't live turns the whole label to "replay". Its own label, "replay-ish", is
  // not passed on.
  EXPECT_EQ(RoutedEngine().with_route("R3", answering("x")).with_route("R5", std::make_unique<Scripted>(replay)).label(),
            "replay");
  // The two constructor engines count towards the label as much as those in the table.
  EXPECT_EQ(RoutedEngine(std::make_unique<Scripted>(replay), std::make_unique<SubscriptionUnavailable>()).label(),
            "replay");
  EXPECT_FALSE(RoutedEngine().plan_windows().has_value());
}

TEST(RoutedEngine, ExcludedModelTripsTheLatchAndLaterCallsAreHeld) {
  stop::StopLatch latch;
  auto calls = std::make_shared<std::atomic<int>>(0);
  // R3 has a working engine here, so the refusal below can only come from the model.
  auto engine = RoutedEngine().with_latch(latch).with_route("R3", std::make_unique<Scripted>(Scripted::Script{}, calls));

  const std::string excluded = "stopped: the model claude-astra-1 is excluded and is not run";
  EXPECT_EQ(engine.run_worker(routed_request("R3", "claude-astra-1")),
            (WorkerResult{excluded, unknown_usage("claude-astra-1"), false}));
  EXPECT_EQ(calls->load(), 0);
  // The refusal sentence itself becomes the latch's reason, and the hold sentence below is built
  // from it.
  ASSERT_EQ(latch.reason(), excluded);

  // Another routing engine on the same latch is held too: worker calls with no usage, reviews
  // with the two unknown entries, plan requests with the sentence.
  auto other = RoutedEngine().with_latch(latch).with_route("R3", std::make_unique<Scripted>(Scripted::Script{}, calls));
  // Later callers get the reason wrapped in a hold sentence, not the bare refusal that the first
  // caller saw.
  const std::string hold = stop::hold_sentence(excluded);
  EXPECT_EQ(other.run_worker(routed_request("R3")), (WorkerResult{hold, {}, false}));
  EXPECT_EQ(other.run_review(routed_request("R3"), json::Value::object()),
            (ReviewRun{hold, unknown_usage("claude-sonnet-5-5"), std::nullopt, false}));
  EXPECT_EQ(other.propose_plan("brief").error(), hold);
  EXPECT_EQ(other.blocked().error(), hold);
  // Both routing engines share this counter, so zero covers the excluded call and all the held
  // ones.
  EXPECT_EQ(calls->load(), 0);
}

// Runs each sentence through a worker, a review and a plan call, since each of the three has its
// own path to the classifier.
TEST(RoutedEngine, SafetyStopsTripTheLatchAndOtherFailuresDoNot) {
  struct Case {
    std::string sentence;
    bool trips;
  };
  const Case cases[] = {
      {"The request went out on the wrong billing route.", true},
      {"stopped: budget is spent", true},
      {"a write outside the task folder was refused", true},
      {"policy violation: shell is denied", true},
      {"The model timed out after 600 seconds.", false},
      {"the provider was unavailable (503)", false},
      {"something nobody recognises", false},
  };
  for (const auto& c : cases) {
    for (int call = 0; call < 3; ++call) {
      // A new latch for each call, because a trip by the worker call would hold back the review
      // and plan calls before they reached the engine.
      stop::StopLatch latch;
      auto engine = RoutedEngine().with_latch(latch).with_route("R3", failing(c.sentence));
      if (call == 0) {
        EXPECT_EQ(engine.run_worker(routed_request("R3")).text, c.sentence);
      } else if (call == 1) {
        EXPECT_EQ(engine.run_review(routed_request("R3"), json::Value::object()).text, c.sentence);
      } else {
        // with_planner() works only on an rvalue, so the named engine is moved into it; it is not
        // used again afterwards.
        EXPECT_EQ(std::move(engine).with_planner("R3").propose_plan("brief").error(), c.sentence);
      }
      // A tripped latch must hold the engine's sentence word for word, and an untripped one no
      // reason at all.
      const std::optional<std::string> reason = c.trips ? std::optional<std::string>(c.sentence) : std::nullopt;
      EXPECT_EQ(latch.reason(), reason) << c.sentence << " call " << call;
    }
  }
  // Without a latch nothing is classified and the failure comes back unchanged.
  EXPECT_EQ(RoutedEngine().with_route("R3", failing("wrong billing route")).run_worker(routed_request("R3")).text,
            "wrong billing route");
}

TEST(RoutedEngine, StopFlagPausesEveryCall) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  stop::StopLatch latch;
  auto engine = RoutedEngine()
                    .with_latch(latch)
                    .with_cancel(flag)
                    .with_planner("R3")
                    .with_route("R3", std::make_unique<Scripted>(Scripted::Script{}, calls));
  EXPECT_TRUE(engine.run_worker(routed_request("R3")).ok);
  // The flag is set after the engine was built, which works because both hold the same atomic.
  flag->store(true);
  EXPECT_EQ(engine.run_worker(routed_request("R3")), (WorkerResult{std::string(kStopRequested), {}, false}));
  // As with a tripped latch, a paused review lists unknown usage where a paused worker call lists
  // none.
  EXPECT_EQ(engine.run_review(routed_request("R3"), json::Value::object()),
            (ReviewRun{std::string(kStopRequested), unknown_usage("claude-sonnet-5-5"), std::nullopt, false}));
  EXPECT_EQ(engine.propose_plan("brief").error(), kStopRequested);
  // The one call is the worker run made before the flag was set.
  EXPECT_EQ(calls->load(), 1);
  // A pause must not become a lasting halt, so the latch has no reason to report.
  EXPECT_FALSE(latch.reason().has_value());
}

TEST(RoutedEngine, PlanRoute) {
  // Unset, or R1: the subscription engine refuses.
  EXPECT_EQ(RoutedEngine().with_route("R3", answering("R3 plan")).propose_plan("brief").error(), kSubscriptionPlan);
  // Naming R1 as planner doesn't reach the table's R1 engine either, so its "R1 plan" must not
  // come back.
  EXPECT_EQ(RoutedEngine().with_route("R1", answering("R1 plan")).with_planner("R1").propose_plan("brief").error(),
            kSubscriptionPlan);
  // A route without an engine.
  auto none = RoutedEngine().with_route("R3", answering("R3 plan")).with_planner("R5");
  ASSERT_EQ(none.planner(), "R5");
  // A planner id without an engine is an error. It does not fall back to the R1 engine, as an
  // unset planner does.
  EXPECT_EQ(none.propose_plan("brief").error(), "Connect an API key before asking for a plan");
  // A route with one answers through it.
  auto planned = RoutedEngine().with_planner("R12").with_route("R12", answering("R12 plan")).propose_plan("brief");
  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_EQ(planned->plan.brief, "R12 plan");
}

TEST(RoutedEngine, FullPlanWindowTripsTheLatch) {
  // An empty list still counts as reported windows; there is just nothing in it to reach the
  // limit.
  auto with_windows = [](std::vector<PlanWindow> windows) {
    Scripted::Script script;
    script.windows = std::move(windows);
    return std::make_unique<Scripted>(script);
  };
  struct Case {
    std::vector<PlanWindow> r1;
    std::vector<PlanWindow> r2;
    std::optional<std::string> reason;
  };
  // The cases cover the rounding edge and the order of the search. 49.4 rounds to 49 and passes,
  // 49.5 rounds to 50 and trips. In the third case R1's weekly window at 50 is named although R2
  // has one at 90, because R1 is searched first. In the fourth, 72.5 is named ahead of 99 because
  // it comes earlier in the list.
  const Case cases[] = {
      {{{"five_hour", 49.4}}, {{"weekly", 10}}, std::nullopt},
      {{{"five_hour", 49.5}}, {}, "Codex plan window five_hour is at 49.5%"},
      {{{"five_hour", 12}, {"weekly", 50}}, {{"weekly", 90}}, "Codex plan window weekly is at 50%"},
      {{}, {{"five_hour", 72.5}, {"weekly", 99}}, "Claude plan window five_hour is at 72.5%"},
  };
  for (const auto& c : cases) {
    stop::StopLatch latch;
    auto engine = RoutedEngine(with_windows(c.r1), with_windows(c.r2)).with_latch(latch);
    // A new latch is due for its first poll at once, so this single call already reads the
    // windows.
    auto open = engine.blocked();
    EXPECT_EQ(latch.reason(), c.reason);
    if (c.reason) {
      // The caller gets the hold sentence, while the latch keeps the bare reason.
      EXPECT_EQ(open.error(), stop::hold_sentence(*c.reason));
    } else {
      EXPECT_TRUE(open.has_value());
    }
  }
  // The windows are looked at only when the latch's poll is due.
  stop::StopLatch latch;
  // Uses up the poll before the engine can, so the 80% window below goes unseen and the gate stays
  // open.
  ASSERT_TRUE(latch.poll_due(std::chrono::seconds(120)));
  auto engine = RoutedEngine(with_windows({{"five_hour", 80}}), with_windows({})).with_latch(latch);
  EXPECT_TRUE(engine.blocked().has_value());
  EXPECT_FALSE(latch.reason().has_value());
}

}  // namespace
}  // namespace noxel_core::engine
