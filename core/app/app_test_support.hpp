// Fixtures shared by the App facade's tests: an App over the projects folder of a fresh app data
// folder, with a fixed clock, and small readers of what the facade left on disk.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::app::testing {

inline constexpr std::uint64_t kNow = 1'700'000'000;

class AppTest : public ::testing::Test {
 protected:
  AppTest() { app_.root = dir_.path() / "data" / "projects"; app_.clock = [] { return kNow; }; }

  App& app() { return app_; }
  const fs::path& projects() const { return app_.root; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path outside() const { return dir_.path(); }

  // Creates and opens a project, failing the test when it cannot.
  void create(const std::string& name) {
    auto made = app_.create_project(name, "A brief.", kNow);
    ASSERT_TRUE(made) << made.error();
  }

  // The kinds of the open project's journal events, oldest first.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    auto events = app_.studio->journal().events_since(0);
    EXPECT_TRUE(events) << events.error();
    if (events)
      for (const auto& e : *events) out.push_back(e.kind);
    return out;
  }

 private:
  testkit::TempDir dir_;
  App app_;
};

}  // namespace noxel_core::app::testing
