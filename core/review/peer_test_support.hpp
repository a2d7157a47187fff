// Fixtures shared by the tests of running reviews and revisions: a scripted engine that plays the
// reviewer and the owner, and a project whose step s1 has a stored, registered result.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "review/peer.hpp"
#include "stage/engine_test_support.hpp"

namespace noxel_core::peer::testing {

// A call as the engine saw it.
struct SeenCall {
  std::string route;
  std::string task;
  std::filesystem::path folder;
  std::string prompt;
  std::string model;
  std::string effort;
  bool web_search = false;
  bool existing_artifact = false;
  std::optional<json::Value> schema;  // review calls only
};

// Plays the reviewer and the owner with the given functions (each may touch the task folder);
// every answer carries one "tokens" entry of 700 for the call's task.
class ScriptedEngine final : public engine::Engine {
 public:
  std::function<engine::ReviewRun(const engine::RunRequest&)> review;
  std::function<engine::WorkerResult(const engine::RunRequest&)> work;
  mutable std::vector<SeenCall> calls;

  std::string label() const override { return "live"; }
  Result<engine::PlanProposal> propose_plan(std::string_view) const override { return fail("no plans here"); }
  std::optional<std::vector<engine::PlanWindow>> plan_windows() const override { return std::nullopt; }

  engine::ReviewRun run_review(const engine::RunRequest& request, const json::Value& schema) const override {
    calls.push_back(seen(request, schema));
    engine::ReviewRun run = review ? review(request) : engine::ReviewRun{};
    run.usage = {tokens(request.task)};
    return run;
  }
  engine::WorkerResult run_worker(const engine::RunRequest& request) const override {
    calls.push_back(seen(request, std::nullopt));
    engine::WorkerResult result = work ? work(request) : engine::WorkerResult{};
    result.usage = {tokens(request.task)};
    return result;
  }

  static meters::Entry tokens(std::string_view task) {
    return meters::Entry{std::string(task), meters::Meter::Tokens, 700.0, meters::Status::Reported, "fake"};
  }
  // A completed review whose reply is `reply`.
  static engine::ReviewRun replies(json::Value reply) { return engine::ReviewRun{"ok", {}, std::move(reply), true}; }

 private:
  static SeenCall seen(const engine::RunRequest& r, std::optional<json::Value> schema) {
    return SeenCall{std::string(r.route), std::string(r.task),   r.folder,     std::string(r.prompt),
                    std::string(r.model), std::string(r.effort), r.web_search, r.existing_artifact,
                    std::move(schema)};
  }
};

// The two-step plan, approved, with s1's result stored and registered as artifact "s1" (owner
// writer; the reviewer role checks it).
class PeerRunTest : public engine::testing::StageTest {
 protected:
  static constexpr std::uint64_t kNow = 1'700'000'200;
  static constexpr const char* kDraft = "# Update\n\nSales rose by 4%.\n";

  explicit PeerRunTest(const plan::Plan& plan = engine::testing::two_steps()) : studio_(with_plan(plan)) {
    give_result(studio_, "s1", kDraft);
    auto opened = Peer::open(studio_);
    if (!opened) throw std::runtime_error(opened.error());
    peer_ = std::move(*opened);
    auto registered = peer_.register_artifact(studio_, "s1", "writer", kNow);
    if (!registered) throw std::runtime_error(registered.error());
  }

  std::string head() const { return peer_.registry().head("s1").value()->sha256; }

  // A review by the reviewer role through all three phases with this engine.
  Result<review::Outcome> review_with(const ScriptedEngine& engine) {
    auto pending = peer_.begin_review(studio_, "s1", "reviewer", kNow);
    if (!pending) return fail(pending.error());
    TimedReview call = Peer::run_review_call(engine, *pending);
    return peer_.finish_review(studio_, *pending, call.run, kNow + 1, call.secs);
  }

  // A received report on the head with these findings (id, claim, evidence).
  void reviewed(const std::vector<review::Finding>& findings) {
    ScriptedEngine engine;
    engine.review = [&](const engine::RunRequest&) {
      return ScriptedEngine::replies(findings_json(review::Report{head(), findings}));
    };
    auto outcome = review_with(engine);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
  }

  // Whether the peer equals the state replayed from the journal.
  void expect_replays() {
    auto replayed = Peer::open(studio_);
    ASSERT_TRUE(replayed.has_value()) << replayed.error();
    EXPECT_EQ(*replayed, peer_);
    EXPECT_EQ(replayed->summaries(), peer_.summaries());
  }

  flow::Studio studio_;
  Peer peer_;
};

}  // namespace noxel_core::peer::testing
