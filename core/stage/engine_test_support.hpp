// Fixtures shared by the stage engine's tests: a scripted engine that writes artifact.md or
// answers a failure, and a project inside an app data folder with a ledger over it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stage/engine.hpp"
#include "testkit/tempdir.hpp"
#include "util/artifact_name.hpp"

namespace noxel_core::engine::testing {

// What one worker call does.
struct Reply {
  std::optional<std::string> write;  // written to artifact.md in the task folder first
  WorkerResult result;

  // Writes the result file and answers ok, with 1,200 reported tokens.
  static Reply writes(std::string text) { return Reply{std::move(text), WorkerResult{"done", {}, true}}; }
  // Answers ok without writing anything.
  static Reply answers(std::string text) { return Reply{std::nullopt, WorkerResult{std::move(text), {}, true}}; }
  // Answers a failure sentence.
  static Reply fails(std::string sentence) {
    return Reply{std::nullopt, WorkerResult{std::move(sentence), {}, false}};
  }
};

// A call as the engine saw it.
struct Call {
  std::string route;
  std::string task;
  std::filesystem::path folder;
  std::string prompt;
  std::string model;
  bool web_search = false;
};

// Answers worker calls with its replies in turn (the last one repeats). Each reply's usage is one
// "tokens" entry of 1,200 for the call's task. May be called from several threads.
class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(std::vector<Reply> replies) : replies_(std::move(replies)) {}

  std::string label() const override { return "live"; }
  Result<PlanProposal> propose_plan(std::string_view) const override { return fail("no plans here"); }
  std::optional<std::vector<PlanWindow>> plan_windows() const override { return std::nullopt; }
  ReviewRun run_review(const RunRequest&, const json::Value&) const override { return ReviewRun{}; }

  WorkerResult run_worker(const RunRequest& request) const override {
    std::lock_guard<std::mutex> hold(mutex_);
    const Reply& reply = replies_.at(std::min(calls_.size(), replies_.size() - 1));
    calls_.push_back(Call{std::string(request.route), std::string(request.task), request.folder,
                          std::string(request.prompt), std::string(request.model), request.web_search});
    if (reply.write) {
      std::filesystem::create_directories(request.folder);
      testkit::write_file(request.folder / "artifact.md", *reply.write);
    }
    WorkerResult result = reply.result;
    result.usage = {tokens(request.task)};
    return result;
  }

  static meters::Entry tokens(std::string_view task) {
    return meters::Entry{std::string(task), meters::Meter::Tokens, 1200.0, meters::Status::Reported, "fake"};
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  std::vector<Reply> replies_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// s1 (writer on R3) and s2 (reviewer on R5, after s1); the writer falls back to R5.
inline plan::Plan two_steps() {
  plan::Plan p;
  p.brief = "Write the quarterly update.";
  p.stages = {plan::Stage{"s1", "Draft", "writer", "Write the update.", {}, std::nullopt},
              plan::Stage{"s2", "Review", "reviewer", "Check the update.", {"s1"}, std::nullopt}};
  p.team = {{"writer", "R3", "claude-sonnet-5-5", "medium"}, {"reviewer", "R5", "gpt-6-luna", "low"}};
  p.fallbacks = {{"writer", "R5", "gpt-6.1-terra", "medium"}};
  return p;
}

// app/projects/demo with its ledger.
class StageTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kAt = 1'700'000'100;

  StageTest() {
    std::filesystem::create_directories(app() / "projects");
    auto project = workspace::Project::create(app() / "projects", "demo", "brief", 1);
    if (!project) throw std::runtime_error(project.error());
    root_ = project->root();
  }

  std::filesystem::path app() const { return dir_.path() / "app"; }
  const std::filesystem::path& root() const { return root_; }

  flow::Studio open() const {
    auto project = workspace::Project::open(root_);
    if (!project) throw std::runtime_error(project.error());
    auto studio = flow::Studio::open(*project, [] { return 1'700'000'000ULL; });
    if (!studio) throw std::runtime_error("the ledger did not open: " + studio.error());
    return std::move(*studio);
  }

  // A ledger with the plan set and, unless told otherwise, approved by Ada.
  flow::Studio with_plan(const plan::Plan& plan, bool approve = true) const {
    flow::Studio studio = open();
    auto set = studio.set_plan(plan, 10);
    if (!set) {
      std::string all;
      for (const auto& s : set.error()) all += s + "\n";
      throw std::runtime_error("the plan was refused: " + all);
    }
    if (approve) {
      auto approved = studio.approve("Ada", 11);
      if (!approved) throw std::runtime_error(approved.error());
    }
    return studio;
  }

  static std::vector<journal::Event> events(const flow::Studio& studio, std::int64_t after = 0) {
    auto all = studio.journal().events_since(after);
    if (!all) throw std::runtime_error(all.error());
    return *all;
  }

  static std::vector<std::string> kinds(const flow::Studio& studio, std::int64_t after = 0) {
    std::vector<std::string> out;
    for (const auto& e : events(studio, after)) out.push_back(e.kind);
    return out;
  }

  // The id of the last event so far.
  static std::int64_t last_id(const flow::Studio& studio) {
    auto all = events(studio);
    return all.empty() ? 0 : all.back().id;
  }

  // The payloads of the events of one kind after `after`.
  static std::vector<json::Value> payloads(const flow::Studio& studio, std::string_view kind, std::int64_t after = 0) {
    std::vector<json::Value> out;
    for (const auto& e : events(studio, after))
      if (e.kind == kind) out.push_back(e.payload);
    return out;
  }

  // Stores `text` as the promoted result of step `id` through a finished task of its own.
  void give_result(flow::Studio& studio, const std::string& id, const std::string& text) const {
    auto dispatch = studio.dispatch(id, kAt);
    if (!dispatch) throw std::runtime_error(dispatch.error());
    testkit::write_file(dispatch->folder / "artifact.md", text);
    auto done = studio.complete(dispatch->task, "artifact.md", app::artifact_name(id), {}, kAt);
    if (!done) throw std::runtime_error(done.error());
  }

 private:
  testkit::TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace noxel_core::engine::testing
