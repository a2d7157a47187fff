// Fixtures shared by the App facade's tests: an App over the projects folder of a fresh app data
// folder, with a fixed clock, and small readers of what the facade left on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::app::testing {

// Writes a file, making its folders.
inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Adds a result entry {file, name} to a project's artifacts.json and writes the file into its
// artifacts folder, as a finished step would.
inline void put_result(const fs::path& project, const std::string& name, const std::string& file,
                       const std::string& text) {
  fs::create_directories(project / "artifacts");
  std::ofstream(project / "artifacts" / file, std::ios::binary) << text;
  json::Value list = json::Value::array();
  if (fs::exists(project / "artifacts.json")) list = json::Value::parse(std::ifstream(project / "artifacts.json"));
  list.push_back(json::Value{{"file", file}, {"name", name}});
  std::ofstream(project / "artifacts.json", std::ios::binary) << list.dump();
}

// The same with the entry's `sha256`, as a promoted result has it.
inline void put_hashed_result(const fs::path& project, const std::string& name, const std::string& file,
                              const std::string& text) {
  write_text(project / "artifacts" / file, text);
  json::Value list = json::Value::array();
  if (fs::exists(project / "artifacts.json")) list = json::Value::parse(std::ifstream(project / "artifacts.json"));
  list.push_back(json::Value{{"file", file}, {"name", name}, {"sha256", hash::sha256_hex(text)}});
  std::ofstream(project / "artifacts.json", std::ios::binary) << list.dump();
}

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
