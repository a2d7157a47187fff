// Fixtures shared by the tests of the decision log, the run report and the export package: a
// project whose plan, stored results, traces and journal events are written straight into its
// folder, and a ledger over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stage/trace.hpp"
#include "store/flow.hpp"
#include "store/workspace.hpp"
#include "testkit/tempdir.hpp"
#include "util/artifact_name.hpp"
#include "util/hash.hpp"

namespace noxel_core::exporting::testing {

namespace fs = std::filesystem;

// A key-shaped string, built at run time so that no such literal sits in the sources.
inline std::string key_shaped() {
  std::string s = "sk-";
  for (std::size_t i = 0; s.size() < 48; ++i)
    s.push_back(i % 2 ? static_cast<char>('0' + i % 10) : static_cast<char>('g' + i % 13));
  return s;
}

// The writer drafts, the reviewer checks, the writer finishes.
inline plan::Plan export_plan(std::vector<plan::Stage> stages = {}) {
  plan::Plan p;
  p.brief = "Write the quarterly update.";
  p.stages = stages.empty() ? std::vector<plan::Stage>{plan::Stage{"draft", "Draft", "writer", "", {}, std::nullopt},
                                                       plan::Stage{"check", "Check", "reviewer", "", {}, std::nullopt},
                                                       plan::Stage{"finish", "Finish", "writer", "", {}, std::nullopt}}
                            : std::move(stages);
  p.team = {{"writer", "R3", "claude-sonnet-5-5", "medium"}, {"reviewer", "R5", "gpt-6-luna", "low"}};
  return p;
}

// One traced run as the fixture stores it.
struct TracedRun {
  std::string task;
  std::string step;
  std::uint64_t at = 0;
  std::string text;
  std::vector<notes::Note> notes = {};
  std::string rules = {};
  std::vector<context::Input> inputs = {};
  std::string model = "claude-sonnet-5-5";
};

class ExportTest : public ::testing::Test {
 protected:
  ExportTest() {
    fs::create_directories(dir_.path() / "projects");
    auto project = workspace::Project::create(dir_.path() / "projects", "demo", "  The quarterly update.  ", 1);
    if (!project) throw std::runtime_error(project.error());
    root_ = project->root();
  }

  const fs::path& root() const { return root_; }
  fs::path temp() const { return dir_.path(); }

  flow::Studio open() const {
    auto project = workspace::Project::open(root_);
    if (!project) throw std::runtime_error(project.error());
    auto studio = flow::Studio::open(*project, [] { return 1'700'000'000ULL; });
    if (!studio) throw std::runtime_error(studio.error());
    return std::move(*studio);
  }

  flow::Studio with_plan(const plan::Plan& plan = export_plan(), bool approve = true) const {
    flow::Studio studio = open();
    if (!studio.set_plan(plan, 10)) throw std::runtime_error("the plan was refused");
    if (approve) {
      auto approved = studio.approve("Ada", 11);
      if (!approved) throw std::runtime_error(approved.error());
    }
    return studio;
  }

  // Replaces the brief in project.json.
  void set_brief(const std::string& brief) const {
    auto value = json::Value::parse(testkit::read_file(root_ / "project.json"));
    value["brief"] = brief;
    auto written = workspace::write_json(root_ / "project.json", value);
    if (!written) throw std::runtime_error(written.error());
  }

  // Appends an entry to artifacts.json as it stands.
  void list_artifact(const json::Value& entry) const {
    auto project = workspace::Project::open(root_);
    auto list = project->artifacts();
    if (!list) throw std::runtime_error(list.error());
    json::Value all = json::Value::array();
    for (auto& e : *list) all.push_back(std::move(e));
    all.push_back(entry);
    auto written = workspace::write_json(root_ / "artifacts.json", all);
    if (!written) throw std::runtime_error(written.error());
  }

  // Stores `text` as a result of `step` (file "{artifact name}-{8 hex}.md", listed) and gives its SHA-256.
  std::string store_result(const std::string& step, const std::string& text) const {
    const std::string sha = hash::sha256_hex(text);
    const std::string file = app::artifact_name(step) + "-" + sha.substr(0, 8) + ".md";
    fs::create_directories(root_ / "artifacts");
    testkit::write_file(root_ / "artifacts" / file, text);
    list_artifact(json::Value{{"file", file}, {"name", app::artifact_name(step)}, {"sha256", sha}});
    return sha;
  }

  // A stored result with its instruction trace; gives the result's SHA-256.
  std::string run(const TracedRun& given) const {
    const std::string sha = store_result(given.step, given.text);
    trace::Trace t;
    t.task = given.task;
    t.stage = given.step;
    t.route = given.model == "gpt-6-luna" ? "R5" : "R3";
    t.model = given.model;
    t.effort = "medium";
    t.at = given.at;
    t.result_sha256 = sha;
    t.notes = given.notes;
    t.rules = given.rules;
    t.inputs = given.inputs;
    auto recorded = trace::record(root_, t);
    if (!recorded) throw std::runtime_error(recorded.error());
    return sha;
  }

  static void append(flow::Studio& studio, const std::string& kind, const json::Value& payload, std::int64_t at) {
    auto id = studio.journal().append(kind, payload, at);
    if (!id) throw std::runtime_error(id.error());
  }

 private:
  testkit::TempDir dir_;
  fs::path root_;
};

}  // namespace noxel_core::exporting::testing
