#include "shell/commands/run_engines.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/catalog.hpp"
#include "providers/http.hpp"
#include "providers/spend.hpp"
#include "shell/commands/run_test_support.hpp"
#include "store/provider.hpp"

namespace noxel_app {
namespace {

namespace engine = noxel_core::engine;
namespace apiconfig = noxel_core::apiconfig;
using noxel_core::apiroute::Provider;
using run_testing::RunRig;

// Adds the two things a run owns, its stop flag and its notice slot. The rig keeps its own hold on
// the flag, so a test can raise it after the engine is built.
struct EngineRig : RunRig {
  RunStops::Flag flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<noxel_core::api_engine::NoticeSlot> notice = std::make_shared<noxel_core::api_engine::NoticeSlot>();

  noxel_core::Result<std::unique_ptr<engine::Engine>> build(std::string_view name) {
    return engine_for_at(name, *sh, kit, flag, notice);
  }
};

// The lock is broken first, so the two outcomes tell the order of steps apart: a refused name
// still returns its sentence, while "live" gets as far as the lock and throws.
TEST(EngineForAt, RefusesAnyNameButLiveBeforeTakingTheAppLock) {
  EngineRig rig;
  rig.connect({"R3"});
  // A broken app lock would stop any build that takes it.
  EXPECT_THROW(rig.sh->app->with([](noxel_core::app::App&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The name must match exactly, so a capital letter, a trailing space and the empty name are all
  // refused. The last case shows that a quote and a line break appear escaped in the sentence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"replay", "unknown engine \"replay\""}, {"Live", "unknown engine \"Live\""},
      {"live ", "unknown engine \"live \""},   {"", "unknown engine \"\""},
      {"li\"ve\n", "unknown engine \"li\\\"ve\\n\""},
  };
  for (const auto& [name, sentence] : cases) {
    auto built = rig.build(name);
    ASSERT_FALSE(built) << name;
    EXPECT_EQ(built.error(), sentence);
  }
  // Also proves that the lock really is broken; without this the refusals above would say nothing
  // about when it is taken.
  EXPECT_THROW((void)rig.build("live"), std::runtime_error) << "the live engine reads the plan under the lock";
  // R3 is connected, yet no client was planned, because the privacy choice is read before the
  // routes are looked at.
  EXPECT_TRUE(rig.plans().empty());
}

// Three states lead to the same sentence: neither settings nor key, settings without a key, and a
// key with settings that cannot be parsed. Each write replaces the whole settings file, so the
// last state keeps nothing of the valid R3 entry.
TEST(EngineForAt, WithoutAReadyRouteSaysHowToConnectOne) {
  EngineRig rig;
  auto none = rig.build("live");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoConnection);

  // Settings without a key are not ready either.
  std::ofstream(rig.dir() / "api-routes.json") << R"({"R3":{"max_input_tokens":1000,"max_output_tokens":100}})";
  auto keyless = rig.build("live");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error(), kNoConnection);

  // Unreadable settings count as none.
  std::ofstream(rig.dir() / "api-routes.json") << "{";
  rig.secrets->plant("anthropic-api", "k-" + std::string(32, 'y'));
  EXPECT_EQ(rig.build("live").error(), kNoConnection);
}

// Routes whose keys may be saved in a keyring this session cannot read keep their engines, and
// every request on them stops with the keyring's sentence before anything is sent (the own
// service too, whose key is optional): a run never goes out without its key, nor says that no key
// is connected.
TEST(EngineForAt, ARouteWhoseKeyCannotBeReadStopsEachRequestWithTheKeyringsSentence) {
  EngineRig rig;
  rig.connect({"R3", "R13"});
  rig.secrets->plant("custom-ai-api", "k-" + std::string(32, 'z'));
  // Set only after the routes are connected and the key is planted, so settings and keys exist and
  // reading them is the one thing that fails.
  rig.secrets->unreachable = true;
  int sent = 0;
  // A request that slipped through would get an ordinary answer and be counted, so the zero at the
  // end shows that both were stopped before the transport.
  rig.transport().set([&](const std::string&, const json::Value&) {
    ++sent;
    return run_testing::openai_text("unused");
  });
  auto built = rig.build("live");
  ASSERT_TRUE(built) << built.error();
  fs::create_directories(rig.dir() / "t1");
  for (const auto& [route, named] : {std::pair<std::string, std::string>{"R3", "Anthropic"},
                                     std::pair<std::string, std::string>{"R13", "your own AI service"}}) {
    auto result = (*built)->run_worker(engine::RunRequest{.route = route,
                                                          .task = "t1",
                                                          .folder = rig.dir() / "t1",
                                                          .prompt = "Hello.",
                                                          .model = route == "R3" ? "claude-sonnet-5-5" : "m",
                                                          .effort = "low"});
    EXPECT_FALSE(result.ok) << route;
    // Compared only up to the colon, which leaves the keyring's own reason after it free to vary.
    EXPECT_TRUE(result.text.starts_with("cannot start: the API key for " + named +
                                        " cannot be read. The keyring cannot be read, so a key saved for " + named +
                                        " cannot be used: "))
        << result.text;
  }
  EXPECT_EQ(sent, 0);
}

TEST(EngineForAt, PlansGoToOpenRouterWhenReadyAndOtherwiseToTheFirstRoute) {
  struct Case {
    std::vector<std::string> ready;
    std::string planner;
  };
  // R12 plans even when it is listed second. The last case connects R11, R10 and R8 in that order
  // and expects R8, so the planner follows route order and not the order of connecting.
  const std::vector<Case> cases = {
      {{"R3", "R12"}, "R12"}, {{"R3", "R5"}, "R3"},   {{"R13"}, "R13"},
      {{"R5", "R12", "R13"}, "R12"}, {{"R9", "R13"}, "R9"}, {{"R11", "R10", "R8"}, "R8"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps earlier routes and recorded client plans out of the count
    // below.
    EngineRig rig;
    rig.connect(c.ready);
    auto built = rig.build("live");
    ASSERT_TRUE(built) << built.error();
    const auto* routed = dynamic_cast<const engine::RoutedEngine*>(built->get());
    ASSERT_NE(routed, nullptr);
    ASSERT_TRUE(routed->planner());
    EXPECT_EQ(*routed->planner(), c.planner) << c.ready.front();
    EXPECT_EQ(rig.plans().size(), c.ready.size()) << "one client per ready route";
  }
}

TEST(EngineForAt, EachRouteGetsAClientForItsOwnHostOnly) {
  apiconfig::RouteConfig plain;
  apiconfig::RouteConfig own;
  own.base_url = "https://ai.example.com/v1";
  apiconfig::RouteConfig refused;
  refused.base_url = "http://ai.example.com/v1";  // plain http is only for this computer
  apiconfig::RouteConfig local;
  local.base_url = "http://localhost:11434/v1";

  // A route with a fixed host needs nothing from its settings here, so a default configuration is
  // enough.
  EXPECT_EQ(transport_plan(Provider::Anthropic, plain), (TransportPlan{std::nullopt, {"api.anthropic.com"}}));
  EXPECT_EQ(transport_plan(Provider::OpenRouter, plain), (TransportPlan{std::nullopt, {"openrouter.ai"}}));
  auto accepted = transport_plan(Provider::OwnService, own);
  ASSERT_TRUE(accepted.own);
  EXPECT_EQ(accepted.own->host, "ai.example.com");
  EXPECT_TRUE(accepted.hosts.empty());
  // Plain http is accepted for localhost, unlike the same scheme on the outside host below.
  ASSERT_TRUE(transport_plan(Provider::OwnService, local).own);
  // A refused address and a missing one give the same plan, so a refused address is not kept
  // anywhere in it.
  EXPECT_EQ(transport_plan(Provider::OwnService, refused), (TransportPlan{std::nullopt, {""}}));
  EXPECT_EQ(transport_plan(Provider::OwnService, plain), (TransportPlan{std::nullopt, {""}}));
}

TEST(EngineForAt, AnOwnServiceWithARefusedAddressBuildsAndFailsAtItsFirstRequest) {
  EngineRig rig;
  rig.kit.transport = RunKit::system().transport;  // the real client, which refuses before any network
  apiconfig::RouteConfig refused;
  refused.base_url = "http://ai.example.com/v1";
  // Limits and prices are filled in so that the address is what the request lacks. At 1,000,000
  // micro per million tokens a token costs 1, so the largest request comes to 10,000 + 1,000 =
  // 11,000, under the 100,000 ceiling.
  refused.max_input_tokens = 10'000;
  refused.max_output_tokens = 1'000;
  refused.input_micro_per_mtok = 1'000'000;
  refused.output_micro_per_mtok = 1'000'000;
  refused.max_request_micro = 100'000;
  refused.allowance_micro = 1'000'000;
  refused.counts_tokens = true;
  auto api = api_engine_for(*rig.sh, rig.kit, RunParts{rig.flag, rig.notice, false}, Provider::OwnService, refused);
  ASSERT_NE(api, nullptr);
  fs::create_directories(rig.dir() / "t1");
  auto result = api->run_worker(engine::RunRequest{
      .route = "R13", .task = "t1", .folder = rig.dir() / "t1", .prompt = "Hello.", .model = "m", .effort = "low"});
  EXPECT_FALSE(result.ok);
  // Without an accepted address the engine has no endpoint and refuses before its client is used.
  EXPECT_TRUE(result.text.starts_with("refused: your own AI service has no address saved.")) << result.text;
}

TEST(EngineForAt, OpenRouterPricesAndPicturesComeFromTheSavedCatalog) {
  EngineRig rig;
  noxel_core::catalog::Model sees;
  sees.id = "acme/vision-7";
  sees.name = sees.id;
  sees.maker = "acme";
  sees.input_per_mtok = 2.0;
  sees.output_per_mtok = 10.0;
  sees.sees_images = true;
  noxel_core::catalog::Model unpriced = sees;
  unpriced.id = "acme/vision-8";
  unpriced.name = unpriced.id;
  // With only the input price left, the catalog lookup hands over no prices at all for this model.
  unpriced.output_per_mtok.reset();
  ASSERT_TRUE(noxel_core::catalog::store(rig.dir(), noxel_core::catalog::Saved{1, {sees, unpriced}}));
  const fs::path project = rig.dir() / "projects" / "demo";
  const fs::path task = project / "tasks" / "t1";
  fs::create_directories(task / "images");
  // The task sits inside a project folder, whose spend book is read further down.
  std::ofstream(project / "project.json") << R"({"brief":"b"})";
  std::ofstream(task / "images" / "src-1.png") << "png bytes";
  rig.secrets->plant("openrouter-api", "k-" + std::string(32, 'x'));
  std::vector<std::string> bodies;
  rig.transport().set([&](const std::string&, const json::Value& body) {
    bodies.push_back(body.dump());
    return run_testing::openai_text("unused");
  });
  apiconfig::RouteConfig route;
  route.max_input_tokens = 100'000;
  route.max_output_tokens = 1'000;
  route.input_micro_per_mtok = 1'000'000;
  route.output_micro_per_mtok = 1'000'000;
  route.max_request_micro = 10'000'000;
  route.allowance_micro = 10'000'000;
  auto api = api_engine_for(*rig.sh, rig.kit, RunParts{rig.flag, rig.notice, false}, Provider::OpenRouter, route);
  auto request = [&](std::string_view model) {
    return engine::RunRequest{.route = "R12", .task = "t1", .folder = task, .prompt = "Describe the photos.",
                              .model = model, .effort = "low"};
  };
  (void)api->run_worker(request("acme/vision-7"));
  ASSERT_EQ(bodies.size(), 1u);
  // The picture from the task folder travels inside the request body, as the catalog says this
  // model takes images.
  EXPECT_NE(bodies[0].find("data:image/png;base64,cG5nIGJ5dGVz"), std::string::npos);
  // The project's hold is priced by the catalog: the longest answer at $10 and the picture's 2,000
  // input tokens at $2 a million among it. An answer that cannot be read is charged the whole hold.
  auto book = noxel_core::spend::project_book(project).with([](noxel_core::spend::SpendBook& b) { return b.status(); });
  EXPECT_EQ(book.unknown_charges, 1u);
  // $10 a million is 10 micro a token, so the bound is 1,000 × 10 + 2,000 × 2 = 14,000, and the
  // prompt adds to it. At the route's own price of 1 a token the same counts would give only
  // 3,000, so passing shows that the catalog's prices were used.
  EXPECT_GT(book.spent, 1'000u * 10 + 2'000u * 2);

  // A model the catalog lists without both prices pauses before anything is sent.
  auto paused = api->run_worker(request("acme/vision-8"));
  // The same engine served the priced model a moment ago; facts are looked up by model on each
  // call, so only this request pauses.
  EXPECT_TRUE(paused.text.starts_with("paused: the price of acme/vision-8 is not known")) << paused.text;
  EXPECT_EQ(bodies.size(), 1u);
}

TEST(EngineForAt, TheRunsOwnFlagStopsItsEngineAndNoOtherFlagDoes) {
  EngineRig rig;
  rig.connect({"R3"});
  // Stands for another run in progress, with a flag from the shared stops.
  auto other = rig.sh->stops->begin();
  auto built = rig.build("live");
  ASSERT_TRUE(built);
  const auto& routed = dynamic_cast<const engine::RoutedEngine&>(**built);
  other->flag()->store(true);
  // `blocked()` returns a result, so true means that nothing blocks the run, and an error carries
  // the reason it may not start.
  EXPECT_TRUE(routed.blocked());
  // Raised after the build and still seen, because the engine shares the flag and does not copy
  // its value.
  rig.flag->store(true);
  ASSERT_FALSE(routed.blocked());
  EXPECT_EQ(routed.blocked().error(), "paused: a stop was requested before the step started");
}

}  // namespace
}  // namespace noxel_app
