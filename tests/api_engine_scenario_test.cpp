// One step on an API route from end to end: prepared under the run ledger, sent by the routing
// engine through the API engine over a scripted transport, and finished; the journal and both
// spend books are checked afterwards.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/api_engine.hpp"
#include "providers/keychain.hpp"
#include "providers/spend.hpp"
#include "stage/engine.hpp"
#include "store/flow.hpp"
#include "store/stop.hpp"
#include "store/workspace.hpp"
#include "testkit/api_transport_fake.hpp"
#include "testkit/memory_secrets.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::int64_t kAt = 1'700'000'100;
constexpr std::string_view kModel = "acme/writer-1";

// Two micro-dollars per input token, ten per output token.
std::optional<std::pair<double, double>> catalog(std::string_view model) {
  if (model == kModel) return std::pair{2.0, 10.0};
  return std::nullopt;
}

class ApiStepScenario : public ::testing::Test {
 protected:
  ApiStepScenario() {
    fs::create_directories(app() / "projects");
    auto project = workspace::Project::create(app() / "projects", "demo", "brief", 1);
    if (!project) throw std::runtime_error(project.error());
    root_ = project->root();
    secrets_->plant("openrouter-api", "or-" + std::string(32, 'k'));
  }

  fs::path app() const { return dir_.path() / "app"; }

  flow::Studio studio_with_plan() {
    auto project = workspace::Project::open(root_);
    auto studio = flow::Studio::open(*project, [] { return 1'700'000'000ULL; });
    if (!studio) throw std::runtime_error(studio.error());
    plan::Plan p;
    p.brief = "Write the quarterly update.";
    p.stages = {plan::Stage{"s1", "Draft", "writer", "Write the update.", {}, std::nullopt}};
    p.team = {{"writer", "R12", std::string(kModel), "medium"}};
    auto set = studio->set_plan(p, 10);
    if (!set) throw std::runtime_error("the plan was refused: " + set.error().front());
    auto approved = studio->approve("Ada", 11);
    if (!approved) throw std::runtime_error(approved.error());
    return std::move(*studio);
  }

  // The routing engine of a run command: the OpenRouter engine as the shell makes it.
  engine::RoutedEngine routed() {
    apiroute::Limits limits{1'000'000, 2'000, 100'000'000, 4, {}};
    auto api = api_engine::ApiEngine(apiroute::Provider::OpenRouter, transport_,
                                     std::make_shared<keychain::Keychain>(secrets_), limits,
                                     {2'000'000, 10'000'000, 0}, 5'000'000)
                   .with_waits(stop_flag_, notice_, [](std::chrono::milliseconds) {})
                   .with_project_limit(catalog)
                   .with_book(app_book_);
    return engine::RoutedEngine()
        .with_route("R12", std::make_unique<api_engine::ApiEngine>(std::move(api)))
        .with_latch(latch_);
  }

  // Prepares, runs and finishes step s1 once.
  engine::Next run_step(flow::Studio& studio) {
    auto assignment = engine::first_hand(studio, "s1");
    EXPECT_TRUE(assignment) << assignment.error();
    auto prepared = engine::prepare_stage(studio, "s1", *assignment, 0, kAt);
    EXPECT_TRUE(prepared) << prepared.error();
    auto engine = routed();
    engine::TimedResult run = engine::run_prepared(engine, *prepared);
    auto next = engine::finish_stage(studio, std::move(*prepared), run.result, kAt + 5, run.secs);
    EXPECT_TRUE(next) << next.error();
    return *next;
  }

  std::vector<journal::Event> events_after(const flow::Studio& studio, std::int64_t after) {
    auto all = studio.journal().events_since(after);
    if (!all) throw std::runtime_error(all.error());
    return *all;
  }

  spend::Status app_status() const {
    return app_book_.with([](spend::SpendBook& b) { return b.status(); });
  }
  spend::Status project_status() const {
    return spend::project_book(root_).with([](spend::SpendBook& b) { return b.status(); });
  }

  testkit::TempDir dir_;
  fs::path root_;
  std::shared_ptr<testkit::MemorySecrets> secrets_ = std::make_shared<testkit::MemorySecrets>();
  std::shared_ptr<testkit::FakeApiTransport> transport_ = std::make_shared<testkit::FakeApiTransport>();
  spend::SharedBook app_book_{*spend::SpendBook::open(dir_.path() / "app" / "spend.json"), spend::kAppBookLock};
  stop::StopLatch latch_;
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<api_engine::NoticeSlot> notice_ = std::make_shared<api_engine::NoticeSlot>();
};

TEST_F(ApiStepScenario, AStepRunsOnTheApiAndIsPromotedWithItsSpendInBothBooks) {
  flow::Studio studio = studio_with_plan();
  auto start = events_after(studio, 0).back().id;
  transport_->replies.push_back(api_engine::HintedReply{
      200,
      Value{{"choices", Value::array({{{"message", {{"content", "```md\n# Update\n\nSales rose.\n```"}}}}})},
            {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 120}, {"cost", 0.0031}}}},
      {}});

  engine::Next next = run_step(studio);
  ASSERT_TRUE(std::holds_alternative<engine::Done>(next));
  const auto& outcome = std::get<engine::Done>(next).outcome;
  ASSERT_TRUE(outcome.artifact) << outcome.note;
  EXPECT_EQ(testkit::read_file(*outcome.artifact), "# Update\n\nSales rose.");

  std::vector<std::string> kinds;
  std::vector<Value> usage;
  Value timing;
  for (const auto& e : events_after(studio, start)) {
    kinds.push_back(e.kind);
    if (e.kind == "usage") usage.push_back(e.payload);
    if (e.kind == "worker.timing") timing = e.payload;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"policy.action", "policy.action", "worker.dispatched", "worker.timing",
                                             "usage", "usage", "usage", "worker.finished"}));
  EXPECT_EQ(timing["route"], "R12");
  EXPECT_EQ(timing["model"], std::string(kModel));
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0], (Value{{"step", "t1"}, {"meter", "tokens"}, {"value", 1020.0}, {"status", "reported"},
                             {"detail", std::string(kModel)}}));
  EXPECT_EQ(usage[1], (Value{{"step", "t1"}, {"meter", "api_dollars"}, {"value", 0.0031}, {"status", "reported"},
                             {"detail", "api"}}));

  EXPECT_EQ(app_status().spent, 3'100u);
  EXPECT_EQ(project_status().spent, 3'100u);
  EXPECT_EQ(app_status().held + project_status().held, 0u);
  EXPECT_FALSE(latch_.reason());
}

TEST_F(ApiStepScenario, AServerErrorAfterSendingStopsAllAiWork) {
  flow::Studio studio = studio_with_plan();
  auto start = events_after(studio, 0).back().id;
  transport_->replies.push_back(api_engine::HintedReply{503, nullptr, {}});

  engine::Next next = run_step(studio);
  ASSERT_TRUE(std::holds_alternative<engine::Done>(next));
  const std::string stop =
      "stopped: OpenRouter had a server error after receiving the request, so Fernhive cannot tell whether the "
      "request was charged. It counted the most the request could have cost and stopped all AI work, so nothing "
      "more is spent until you have checked.";
  EXPECT_EQ(std::get<engine::Done>(next).outcome.note, stop);
  ASSERT_TRUE(latch_.reason());
  EXPECT_EQ(*latch_.reason(), stop.substr(0, 300));
  std::vector<std::string> kinds;
  for (const auto& e : events_after(studio, start)) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"policy.action", "policy.action", "worker.dispatched", "worker.timing",
                                             "usage", "usage", "usage", "worker.failed"}))
      << "a safety stop takes no fallback";

  // The worst case of the request (the same at these prices in both books: its input and 2,000
  // answer tokens) is counted in both books as one unconfirmed charge.
  EXPECT_EQ(app_status().unknown_charges, 1u);
  EXPECT_GT(app_status().spent, 20'000u);
  EXPECT_EQ(project_status().unknown_charges, 1u);
  EXPECT_EQ(project_status().spent, app_status().spent);
  EXPECT_EQ(app_status().held + project_status().held, 0u);

  // Nothing more is sent while the latch holds.
  auto engine = routed();
  auto blocked = engine.run_worker(engine::RunRequest{.route = "R12", .task = "t9", .folder = root_ / "tasks" / "t9",
                                                      .prompt = "Again.", .model = kModel, .effort = "medium"});
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.text, stop::hold_sentence(stop));
  EXPECT_EQ(transport_->sent.size(), 1u);
}

}  // namespace
}  // namespace noxel_core
