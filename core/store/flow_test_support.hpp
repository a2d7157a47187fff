// Fixtures shared by the run ledger's tests: a project inside an app data folder, a valid plan
// and an open ledger over it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/flow.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::flow::testing {

// Supplies the starting state for the ledger tests: a valid two-step plan and a fixture with a
// project in a temporary app folder. The constructor creates the project and keeps its path, and
// each open() builds a separate Studio on that path, so a test can hold several at once.
// approved() builds on open(), while append() and events() go to the journal directly.
inline plan::Plan two_step_plan() {
  plan::Plan p;
  p.brief = "Write the quarterly update.";
  // Neither step names its own route, so both run on their owner's assignment, and the second
  // waits for the first.
  p.stages = {plan::Stage{"s1", "Draft", "writer", "", {}, std::nullopt},
              plan::Stage{"s2", "Review", "reviewer", "", {"s1"}, std::nullopt}};
  p.team = {{"writer", "R3", "claude-sonnet-5-5", "medium"}, {"reviewer", "R5", "gpt-6-luna", "low"}};
  return p;
}

// app/projects/demo with its ledger.
class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest() {
    std::filesystem::create_directories(app() / "projects");
    auto project = workspace::Project::create(app() / "projects", "demo", "brief", 1);
    EXPECT_TRUE(project.has_value()) << project.error();
    project_ = project->root();
  }

  std::filesystem::path app() const { return dir_.path() / "app"; }
  const std::filesystem::path& root() const { return project_; }

  Studio open() {
    auto project = workspace::Project::open(project_);
    EXPECT_TRUE(project.has_value()) << project.error();
    // The function passed in returns a constant, so results do not depend on the real time.
    auto studio = Studio::open(*project, [] { return 1'700'000'000ULL; });
    // ASSERT needs a function that returns void, so a failed open throws to end the test.
    if (!studio) throw std::runtime_error("the ledger did not open: " + studio.error());
    return std::move(*studio);
  }

  // A ledger with the two-step plan set and approved by Ada.
  Studio approved() {
    Studio s = open();
    EXPECT_TRUE(s.set_plan(two_step_plan(), 10).has_value());
    EXPECT_TRUE(s.approve("Ada", 11).has_value());
    return s;
  }

  std::vector<journal::Event> events(const Studio& s) const {
    auto all = s.journal().events_since(0);
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<journal::Event>{};
  }

  std::vector<std::string> kinds(const Studio& s) const {
    std::vector<std::string> out;
    for (const auto& e : events(s)) out.push_back(e.kind);
    return out;
  }

  void append(Studio& s, const std::string& kind, const std::string& payload) {
    // Skips Studio's own checks, which lets a test plant events that Studio might refuse to write.
    auto id = s.journal().append(kind, json::Value::parse(payload), 5);
    ASSERT_TRUE(id.has_value()) << id.error();
  }

 private:
  testkit::TempDir dir_;
  std::filesystem::path project_;
};

}  // namespace noxel_core::flow::testing
