/*
 * Checks trace records through real files in temporary folders: which task names are accepted, the
 * exact keys and layout on disk, what may be absent, and how a result's hash leads back to its
 * run. Most tests need only a bare folder, since recording makes what it needs. The search tests
 * use a project made by the workspace, because the search opens the project to read its artifact
 * list.
 */
#include "stage/trace.hpp"

#include <gtest/gtest.h>

#include "store/workspace.hpp"
#include "testkit/tempdir.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace noxel_core::trace {
namespace {

// Fills each field except, by default, the result hash, so that a field lost in writing or reading
// makes the comparison with the loaded trace fail. The empty default stands for a run whose result
// is not stored.
Trace sample(std::string task, std::string stage = "draft", std::string result = "") {
  Trace t;
  t.task = std::move(task);
  t.stage = std::move(stage);
  t.route = "R3";
  t.model = "claude-sonnet-5-5";
  t.effort = "high";
  t.at = 1'700'000'000;
  t.guide = "Write the draft.";
  t.result_sha256 = std::move(result);
  t.notes = {{"n1", "", "Use British spelling.", 1'699'999'000}};
  t.everywhere_notes = {{"n4", "", "Be brief.", 5}};
  t.rules = "No jargon.";
  t.inputs = {{"source", "src-1", "src-1 (a.txt)", "", "ab"}};
  t.skills = {"stop-slop"};
  return t;
}

// The constructor uses EXPECT because the ASSERT macros return from the function, which a
// constructor does not allow.
struct Fixture {
  testkit::TempDir dir;
  fs::path project;
  Fixture() {
    fs::create_directories(dir.path() / "projects");
    auto p = workspace::Project::create(dir.path() / "projects", "demo", "brief", 1);
    EXPECT_TRUE(p) << p.error();
    project = p->root();
  }
  // Replaces the whole artifact list, so each call sets the full history that the next search
  // sees.
  void artifacts(const json::Value& list) { testkit::write_file(project / "artifacts.json", json::pretty(list)); }
};

TEST(Trace, TaskNames) {
  testkit::TempDir dir;
  // The bad names cover an empty one, a space, a dot, a slash, the parent folder, a non-ASCII
  // letter and a control character.
  for (std::string_view bad : {"", "t 1", "t.1", "a/b", "..", "t\xC3\xA9", "t\n"}) {
    auto f = file(dir.path(), bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error(), text::debug_quote(bad) + " is not a task name");
  }
  EXPECT_EQ(file(dir.path(), "T-1_x").value(), dir.path() / "trace" / "T-1_x.json");
  // A missing file would be a success holding none, so a false result here means that the name
  // itself was refused.
  EXPECT_FALSE(load(dir.path(), "../x"));
  EXPECT_FALSE(record_material(dir.path(), "a b", "m"));
}

TEST(Trace, RecordsThirteenKeysInOrderAndReadsThemBack) {
  testkit::TempDir dir;
  Trace t = sample("t3");
  ASSERT_TRUE(record(dir.path(), t));
  std::string text = testkit::read_file(dir.path() / "trace" / "t3.json");
  EXPECT_FALSE(text.ends_with("\n"));
  // The ordered parser is needed to see the order in the file; the default JSON object sorts its
  // keys.
  auto parsed = json::parse_ordered(text).value();
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "stage", "route", "model", "effort", "at", "guide", "result_sha256",
                                            "notes", "everywhere_notes", "rules", "inputs", "skills"}));
  // Pins the two-space indent and the order of a note's first keys, as the text itself shows them.
  EXPECT_NE(text.find("\n  \"notes\": [\n    {\n      \"id\": \"n1\",\n      \"stage\": \"\",\n      \"text\""),
            std::string::npos);
  EXPECT_EQ(load(dir.path(), "t3").value(), t);

  // Works only after the `record` above, which made the folder.
  ASSERT_TRUE(record_material(dir.path(), "t3", "<<DATA k x>>\nmaterial\n<<END k>>"));
  EXPECT_EQ(testkit::read_file(dir.path() / "trace" / "t3.material.txt"), "<<DATA k x>>\nmaterial\n<<END k>>");
  EXPECT_EQ(load_material(dir.path(), "t3").value(), "<<DATA k x>>\nmaterial\n<<END k>>");
  // The folder exists but these files do not, which gives none and not an error.
  EXPECT_EQ(load_material(dir.path(), "t4").value(), std::nullopt);
  EXPECT_EQ(load(dir.path(), "t4").value(), std::nullopt);
}

TEST(Trace, OptionalKeysAndUnreadableFiles) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "trace");
  auto write = [&](const std::string& task, json::Value v) {
    testkit::write_file(dir.path() / "trace" / (task + ".json"), json::compact(v));
  };
  // Going through text turns the ordered object into a plain JSON value that can be edited.
  json::Value minimal = json::parse(json::compact(to_json(sample("t1")))).value();
  for (const char* key : {"result_sha256", "everywhere_notes", "rules", "skills"}) minimal.erase(key);
  // An unknown key must not stop the trace from loading.
  minimal["later"] = 1;
  write("t1", minimal);
  auto loaded = load(dir.path(), "t1");
  ASSERT_TRUE(loaded) << loaded.error();
  // The result hash needs no clearing, because the sample leaves it empty already.
  Trace want = sample("t1");
  want.everywhere_notes.clear();
  want.rules.clear();
  want.skills.clear();
  EXPECT_EQ(**loaded, want);

  const fs::path path = dir.path() / "trace" / "t2.json";
  struct Case {
    std::string what;
    std::function<void(json::Value&)> change;
    std::string fault;
  };
  // Each case breaks one thing in an otherwise whole trace. The faults inside a note and an input
  // show that nested records are checked too, and that the message still begins with the file's
  // path.
  const Case cases[] = {
      {"no inputs", [](json::Value& v) { v.erase("inputs"); }, "missing field `inputs`"},
      {"no notes", [](json::Value& v) { v.erase("notes"); }, "missing field `notes`"},
      {"note without time", [](json::Value& v) { v["notes"][0].erase("at"); }, "missing field `at`"},
      {"input without hash", [](json::Value& v) { v["inputs"][0].erase("sha256"); }, "missing field `sha256`"},
      {"negative time", [](json::Value& v) { v["at"] = -1; }, "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    // Starts from a fresh sample each time, so that one case's damage does not reach the next.
    json::Value v = json::parse(json::compact(to_json(sample("t2")))).value();
    c.change(v);
    write("t2", v);
    auto r = load(dir.path(), "t2");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), path.string() + ": " + c.fault) << c.what;
  }
  testkit::write_file(path, "{");
  auto broken = load(dir.path(), "t2");
  ASSERT_FALSE(broken);
  // Only the path is compared, since the rest of the message is the parser's own wording.
  EXPECT_TRUE(broken.error().starts_with(path.string() + ": ")) << broken.error();
}

TEST(Trace, SetResult) {
  testkit::TempDir dir;
  // Not even the folder exists yet; that reads as no trace, and `set_result` turns it into its own
  // error.
  auto missing = set_result(dir.path(), "t3", "aa");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no trace for task t3");
  ASSERT_TRUE(record(dir.path(), sample("t3")));
  ASSERT_TRUE(set_result(dir.path(), "t3", "aa"));
  // The second hash replaces the first, and the comparison below shows that the other fields
  // survive both rewrites.
  ASSERT_TRUE(set_result(dir.path(), "t3", "bb"));
  Trace want = sample("t3");
  want.result_sha256 = "bb";
  EXPECT_EQ(load(dir.path(), "t3").value(), want);
}

TEST(Trace, LatestForPicksTheHighestTaskOfTheCurrentResult) {
  Fixture f;
  // No artifact and no folder: none.
  EXPECT_EQ(latest_for(f.project, "draft").value(), std::nullopt);
  f.artifacts(json::Value::array({json::Value{{"name", "draft"}, {"sha256", "h1"}, {"file", "draft-1.md"}}}));
  // The entry has a hash now, but there is still no trace to match it.
  EXPECT_EQ(latest_for(f.project, "draft").value(), std::nullopt);

  // Compared as text, "t9" would come last; compared by number, 10 beats 9 and 2. The two higher
  // tasks below must lose, one for its empty hash and one for its step.
  ASSERT_TRUE(record(f.project, sample("t9", "draft", "h1")));
  ASSERT_TRUE(record(f.project, sample("t10", "draft", "h1")));
  ASSERT_TRUE(record(f.project, sample("t2", "draft", "h1")));
  ASSERT_TRUE(record(f.project, sample("t11", "draft", "")));      // a failed run
  ASSERT_TRUE(record(f.project, sample("t12", "outline", "h1")));  // another step
  // Puts a second file beside the trace of "t10", which the search must pass over.
  ASSERT_TRUE(record_material(f.project, "t10", "m"));
  EXPECT_EQ(latest_for(f.project, "draft").value()->task, "t10");

  // A re-run whose result was stored is found; the older trace keeps its hash.
  ASSERT_TRUE(record(f.project, sample("t13", "draft", "h2")));
  // Both entries have the same name, so the later one, "h2", is the current result and leads to
  // "t13".
  f.artifacts(json::Value::array({json::Value{{"name", "draft"}, {"sha256", "h1"}},
                                  json::Value{{"name", "draft"}, {"sha256", "h2"}}}));
  EXPECT_EQ(latest_for(f.project, "draft").value()->task, "t13");
  EXPECT_EQ(load(f.project, "t10").value()->result_sha256, "h1");

  // The latest entry decides, even without a hash.
  f.artifacts(json::Value::array({json::Value{{"name", "draft"}, {"sha256", "h2"}}, json::Value{{"name", "draft"}}}));
  EXPECT_EQ(latest_for(f.project, "draft").value(), std::nullopt);

  // Step ids become artifact names.
  ASSERT_TRUE(record(f.project, sample("t14", "step 1", "h3")));
  // The artifact carries the converted name while the trace keeps the step id "step 1", so the
  // search has to use both forms.
  f.artifacts(json::Value::array({json::Value{{"name", "step-1"}, {"sha256", "h3"}}}));
  EXPECT_EQ(latest_for(f.project, "step 1").value()->task, "t14");

  // A file whose name is no task name fails the search.
  testkit::write_file(f.project / "trace" / "a.b.json", "{}");
  auto bad = latest_for(f.project, "step 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "\"a.b\" is not a task name");
}

TEST(Trace, LatestForReportsAProjectThatCannotOpen) {
  testkit::TempDir dir;
  // A project that cannot be opened is an error, whereas a trace folder that cannot be listed
  // gives none.
  EXPECT_FALSE(latest_for(dir.path(), "draft"));
}

}  // namespace
}  // namespace noxel_core::trace
