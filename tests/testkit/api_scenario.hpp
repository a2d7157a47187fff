// The fixture of the scenarios that run AI calls on an API route from end to end: an app data
// folder with project "demo" and its approved plan, the OpenRouter engine as the shell builds it
// (over a scripted transport, an in-memory key store and the application's spend book) inside
// the routing engine, and readers of the journal and both spend books.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

namespace testkit {

class ApiScenario : public ::testing::Test {
 protected:
  static constexpr std::int64_t kAt = 1'700'000'100;
  static constexpr std::string_view kModel = "acme/writer-1";

  // Two micro-dollars per input token, ten per output token.
  static std::optional<std::pair<double, double>> catalog(std::string_view model) {
    if (model == kModel) return std::pair{2.0, 10.0};
    return std::nullopt;
  }

  ApiScenario() {
    std::filesystem::create_directories(app() / "projects");
    auto project = noxel_core::workspace::Project::create(app() / "projects", "demo", "brief", 1);
    if (!project) throw std::runtime_error(project.error());
    root_ = project->root();
    secrets_->plant("openrouter-api", "or-" + std::string(32, 'k'));
  }

  std::filesystem::path app() const { return dir_.path() / "app"; }

  // One step s1 owned by the writer, on route R12 with the catalog's model.
  static noxel_core::plan::Plan one_step_plan() {
    noxel_core::plan::Plan p;
    p.brief = "Write the quarterly update.";
    p.stages = {noxel_core::plan::Stage{"s1", "Draft", "writer", "Write the update.", {}, std::nullopt}};
    p.team = {{"writer", "R12", std::string(kModel), "medium"}};
    return p;
  }

  // The project's ledger with `plan` set and approved by Ada.
  noxel_core::flow::Studio studio_with(const noxel_core::plan::Plan& plan) {
    auto project = noxel_core::workspace::Project::open(root_);
    auto studio = noxel_core::flow::Studio::open(*project, [] { return 1'700'000'000ULL; });
    if (!studio) throw std::runtime_error(studio.error());
    auto set = studio->set_plan(plan, 10);
    if (!set) throw std::runtime_error("the plan was refused: " + set.error().front());
    auto approved = studio->approve("Ada", 11);
    if (!approved) throw std::runtime_error(approved.error());
    return std::move(*studio);
  }
  noxel_core::flow::Studio studio_with_plan() { return studio_with(one_step_plan()); }

  // The routing engine of a run command: the OpenRouter engine as the shell makes it.
  noxel_core::engine::RoutedEngine routed() {
    using namespace noxel_core;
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

  std::vector<noxel_core::journal::Event> events_after(const noxel_core::flow::Studio& studio, std::int64_t after) {
    auto all = studio.journal().events_since(after);
    if (!all) throw std::runtime_error(all.error());
    return *all;
  }

  noxel_core::spend::Status app_status() const {
    return app_book_.with([](noxel_core::spend::SpendBook& b) { return b.status(); });
  }
  noxel_core::spend::Status project_status() const {
    return noxel_core::spend::project_book(root_).with([](noxel_core::spend::SpendBook& b) { return b.status(); });
  }

  TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<MemorySecrets> secrets_ = std::make_shared<MemorySecrets>();
  std::shared_ptr<FakeApiTransport> transport_ = std::make_shared<FakeApiTransport>();
  noxel_core::spend::SharedBook app_book_{*noxel_core::spend::SpendBook::open(dir_.path() / "app" / "spend.json"),
                                          noxel_core::spend::kAppBookLock};
  noxel_core::stop::StopLatch latch_;
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<noxel_core::api_engine::NoticeSlot> notice_ = std::make_shared<noxel_core::api_engine::NoticeSlot>();
};

}  // namespace testkit
