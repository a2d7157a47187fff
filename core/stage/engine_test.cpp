// The engine interface as the stage engine holds it: one `const Engine&` that is the routing
// engine. Each call must reach the engine of its route with what it was given, come back
// unchanged, and reach no engine at all when the routing engine refuses it.
#include "stage/engine.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/stop.hpp"

namespace noxel_core::engine {
namespace {

// One call as an engine received it.
struct Received {
  std::string kind;  // "worker", "review" or "plan"
  std::string route, task, folder, prompt, model, effort;
  bool web_search = false;
  bool existing_artifact = false;
  json::Value schema;  // reviews only
  std::string brief;   // plan requests only

  bool operator==(const Received&) const = default;
};

// What every answer of the engine named `name` reports it used.
std::vector<meters::Entry> usage_of(const std::string& name) {
  return {meters::Entry{"t7", meters::Meter::Tokens, 42.0, meters::Status::Reported, name}};
}

Received received(std::string kind, const RunRequest& r, json::Value schema = nullptr) {
  return Received{std::move(kind), std::string(r.route), std::string(r.task), r.folder.string(), std::string(r.prompt),
                  std::string(r.model), std::string(r.effort), r.web_search, r.existing_artifact, std::move(schema),
                  {}};
}

// Answers every call with its own name and keeps what it received, in a log the test holds.
class Recording final : public Engine {
 public:
  Recording(std::string name, std::shared_ptr<std::vector<std::pair<std::string, Received>>> log)
      : name_(std::move(name)), log_(std::move(log)) {}

  std::string label() const override { return "live"; }
  std::optional<std::vector<PlanWindow>> plan_windows() const override { return std::nullopt; }

  Result<PlanProposal> propose_plan(std::string_view brief) const override {
    Received call;
    call.kind = "plan";
    call.brief = std::string(brief);
    log_->emplace_back(name_, std::move(call));
    PlanProposal proposal;
    proposal.plan.brief = name_;
    proposal.usage = usage_of(name_);
    return proposal;
  }
  WorkerResult run_worker(const RunRequest& request) const override {
    log_->emplace_back(name_, received("worker", request));
    return WorkerResult{name_, usage_of(name_), true};
  }
  ReviewRun run_review(const RunRequest& request, const json::Value& schema) const override {
    log_->emplace_back(name_, received("review", request, schema));
    return ReviewRun{name_, usage_of(name_), json::Value{{"by", name_}}, true};
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::pair<std::string, Received>>> log_;
};

struct Rig {
  std::shared_ptr<std::vector<std::pair<std::string, Received>>> log =
      std::make_shared<std::vector<std::pair<std::string, Received>>>();
  stop::StopLatch latch;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);

  std::unique_ptr<Engine> engine(std::string name) const { return std::make_unique<Recording>(std::move(name), log); }

  // R1 and R2 through the constructor; R3, R12 and R13 in the table; plans on `planner`.
  RoutedEngine routed(std::string planner = "R12") const {
    return RoutedEngine(engine("r1"), engine("r2"))
        .with_latch(latch)
        .with_cancel(stop_flag)
        .with_route("R3", engine("r3"))
        .with_route("R12", engine("r12"))
        .with_route("R13", engine("r13"))
        .with_planner(std::move(planner));
  }
};

RunRequest request(std::string_view route, std::string_view model = "acme/writer-1") {
  return RunRequest{.route = route, .task = "t7", .folder = "tasks/t7", .prompt = "Write the summary.",
                    .model = model, .effort = "high", .web_search = true, .existing_artifact = true};
}

TEST(EngineInterface, EachCallReachesTheEngineOfItsRouteUnchanged) {
  Rig rig;
  const RoutedEngine routed = rig.routed();
  const Engine& engine = routed;
  const json::Value schema = {{"type", "object"}, {"required", json::Value::array({"verdict"})}};

  struct Case {
    std::string_view route;
    std::string reached;
  };
  const Case cases[] = {{"R1", "r1"}, {"R2", "r2"}, {"R3", "r3"}, {"R12", "r12"}, {"R13", "r13"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    rig.log->clear();
    const RunRequest r = request(c.route);

    EXPECT_EQ(engine.run_worker(r), (WorkerResult{c.reached, usage_of(c.reached), true}));
    EXPECT_EQ(engine.run_review(r, schema),
              (ReviewRun{c.reached, usage_of(c.reached), json::Value{{"by", c.reached}}, true}));
    ASSERT_EQ(rig.log->size(), 2u);
    EXPECT_EQ(rig.log->at(0), std::pair(c.reached, received("worker", r)));
    EXPECT_EQ(rig.log->at(1), std::pair(c.reached, received("review", r, schema)));
  }

  // Plan requests go to the plan route's engine, whatever route the steps use.
  for (std::string planner : {"R3", "R12", "R13"}) {
    rig.log->clear();
    auto proposal = static_cast<const Engine&>(rig.routed(planner)).propose_plan("Plan the launch.");
    ASSERT_TRUE(proposal.has_value()) << proposal.error();
    std::string reached = "r" + planner.substr(1);
    EXPECT_EQ(proposal->plan.brief, reached);
    ASSERT_EQ(rig.log->size(), 1u);
    EXPECT_EQ(rig.log->at(0).first, reached);
    EXPECT_EQ(rig.log->at(0).second.brief, "Plan the launch.");
  }
}

TEST(EngineInterface, RefusedCallsReachNoEngine) {
  const std::string stop_requested = "paused: a stop was requested before the step started";
  struct Case {
    std::string what;
    std::string_view route;
    std::string_view model;
    std::string planner;
    std::string worker;  // the refusal of a worker or review call
    std::string plan;    // the refusal of a plan request, empty when the plan goes through
  };
  const Case cases[] = {
      {"an excluded model", "R3", "vendor/Astra-2", "R12",
       "stopped: the model vendor/Astra-2 is excluded and is not run", ""},
      {"a route without an engine", "R9", "acme/writer-1", "R12", "there is no engine for route R9", ""},
      {"a plan route without an engine", "R3", "acme/writer-1", "R5", "", "Connect an API key before asking for a plan"},
  };
  // Each call on a routing engine of its own: an excluded model also trips the latch, which
  // holds every later call back (below).
  for (const auto& c : cases) {
    for (std::string_view call : {"worker", "review", "plan"}) {
      const std::string& refusal = call == "plan" ? c.plan : c.worker;
      if (refusal.empty()) continue;
      SCOPED_TRACE(c.what + ", " + std::string(call));
      Rig rig;
      const RoutedEngine routed = rig.routed(c.planner);
      const Engine& engine = routed;
      const RunRequest r = request(c.route, c.model);
      if (call == "worker") {
        WorkerResult worker = engine.run_worker(r);
        EXPECT_EQ(worker.text, refusal);
        EXPECT_FALSE(worker.ok);
      } else if (call == "review") {
        ReviewRun review = engine.run_review(r, json::Value::object());
        EXPECT_EQ(review.text, refusal);
        EXPECT_FALSE(review.ok);
        EXPECT_FALSE(review.reply.has_value());
      } else {
        EXPECT_EQ(engine.propose_plan("brief").error(), refusal);
      }
      EXPECT_TRUE(rig.log->empty());
    }
  }

  // A stop request and a tripped latch hold every call of every route back.
  for (bool latched : {false, true}) {
    SCOPED_TRACE(latched ? "latch" : "stop flag");
    Rig rig;
    const RoutedEngine routed = rig.routed("R3");
    const Engine& engine = routed;
    if (latched) {
      rig.latch.trip("stopped: budget is spent");
    } else {
      rig.stop_flag->store(true);
    }
    const std::string held = latched ? stop::hold_sentence("stopped: budget is spent") : stop_requested;
    for (std::string_view route : {"R1", "R3", "R13"}) {
      EXPECT_EQ(engine.run_worker(request(route)).text, held);
      EXPECT_EQ(engine.run_review(request(route), json::Value::object()).text, held);
    }
    EXPECT_EQ(engine.propose_plan("brief").error(), held);
    EXPECT_TRUE(rig.log->empty());
  }
}

}  // namespace
}  // namespace noxel_core::engine
