/*
 * Tests the export of a project into a package folder: what ships, what is left out with a
 * warning, and what refuses the whole export. The rules for the final step, the final deck, slugs
 * and links are checked as plain functions on small inputs. The other tests set up a project on
 * disk, open a studio on it, call export_package and compare the folder with the returned
 * manifest. Everything on disk sits under the fixture's temp folder. An existing destination
 * refuses an export, so tests that export again with success remove it first.
 */
#include "review/package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "review/changelog.hpp"
#include "review/export_test_support.hpp"
#include "review/run_report.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::package {
namespace {

using exporting::testing::ExportTest;
using exporting::testing::key_shaped;
using exporting::testing::TracedRun;

// Passed in as the current time, so two exports in one test can be compared for equal manifests
// and equal bytes.
constexpr std::uint64_t kPackageNow = 1'741'338'359;

// Builds a plan from id and role pairs, in step order. The id fills the first two fields of each
// stage, and the last three stay empty.
plan::Plan plan_of(const std::vector<std::pair<std::string, std::string>>& steps) {
  plan::Plan p;
  for (const auto& [id, role] : steps) p.stages.push_back(plan::Stage{id, id, role, "", {}, std::nullopt});
  return p;
}

// Stands in for the project's artifact list: "write" becomes an entry with the name "write" and
// the file "write.md". No file is made, so the rules under test can go only by the entries.
std::vector<json::Value> listed(const std::vector<std::string>& names) {
  std::vector<json::Value> out;
  for (const auto& n : names) out.push_back(json::Value{{"file", n + ".md"}, {"name", n}});
  return out;
}

// Every file inside a folder, recursively, relative to it, with its bytes.
std::map<std::string, std::string> package_files(const fs::path& folder) {
  // The map sorts by name in byte order, and expect_matches_manifest relies on that when it
  // compares lists.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = testkit::read_file(entry.path());
  return out;
}

// Makes a file of the wanted size without writing its content: ftruncate extends it and the new
// range reads as zeros. It returns void because the ASSERT macros leave a function with a plain
// return.
void sparse(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The package on disk holds exactly the manifest's files, with their digests and sizes, and the manifest.
void expect_matches_manifest(const fs::path& folder, const Manifest& manifest) {
  // The comparison runs both ways: a file on disk that is not listed fails it, and so does a
  // listed file that is not on disk. The order counts too, so the manifest must list its files
  // sorted by path.
  auto files = package_files(folder);
  ASSERT_TRUE(files.contains("manifest.json"));
  // The manifest does not list itself, so it is compared as text here and then taken out before
  // the other files are checked.
  EXPECT_EQ(files["manifest.json"], json::pretty(to_json(manifest)));
  files.erase("manifest.json");
  std::vector<FileEntry> on_disk;
  for (const auto& [name, bytes] : files) on_disk.push_back(FileEntry{name, hash::sha256_hex(bytes), bytes.size()});
  EXPECT_EQ(on_disk, manifest.files);
}

// Turns an error into a short text to compare or print. Io keeps its message, while Secrets gives
// only the name, so tests that care about the found lines take them out of the variant themselves.
std::string error_name(const ExportError& e) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, ExportError::Exists>) return "Exists";
        if constexpr (std::is_same_v<K, ExportError::NoPlan>) return "NoPlan";
        if constexpr (std::is_same_v<K, ExportError::Secrets>) return "Secrets";
        if constexpr (std::is_same_v<K, ExportError::Io>) return "Io(" + kind.text + ")";
      },
      e.kind);
}

// Each row gives a plan, the names of the stored results, and the step expected as final document
// and as final deck. A step without a stored result cannot be chosen, which is why the row with no
// results expects neither.
TEST(PackageRules, FinalStepAndFinalDeck) {
  using Steps = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Steps steps;
    std::vector<std::string> results;
    // An empty optional means that no step may be chosen. Otherwise the value is the step's id,
    // not the artifact's name: the result "draft-v2" gives the document "draft v2".
    std::optional<std::string> document, deck;
  } cases[] = {
      {"last writing step, passing over the deck", {{"research", "writer"}, {"write", "writer"}, {"deck", "writer"}},
       {"research", "write", "deck"}, "write", "deck"},
      {"a code-writing step leaves no final document",
       {{"research", "writer"}, {"write", "writer"}, {"build", "builder"}}, {"research", "write"}, std::nullopt,
       std::nullopt},
      {"named document steps first", {{"document", "writer"}, {"polish_document", "writer"}, {"notes", "writer"}},
       {"document", "polish_document", "notes"}, "polish_document", std::nullopt},
      {"checkers do not write the document", {{"draft", "writer"}, {"check", "reviewer"}}, {"draft", "check"}, "draft",
       std::nullopt},
      {"a role the catalog does not know writes", {{"poem", "poet"}}, {"poem"}, "poem", std::nullopt},
      {"a step id with a space matches its artifact name", {{"draft v2", "writer"}}, {"draft-v2"}, "draft v2",
       std::nullopt},
      {"nothing stored", {{"draft", "writer"}, {"deck", "writer"}}, {}, std::nullopt, std::nullopt},
      {"only a finish_deck step", {{"draft", "writer"}, {"finish_deck", "writer"}}, {"draft", "finish_deck"}, "draft",
       std::nullopt},
      {"the polished deck wins", {{"deck", "presenter"}, {"polish_deck", "presenter"}}, {"deck", "polish_deck"},
       std::nullopt, "polish_deck"},
  };
  // The row's name is added to each failure, since the line number alone would not tell the rows
  // apart.
  for (const auto& c : cases) {
    const plan::Plan p = plan_of(c.steps);
    EXPECT_EQ(final_step(p, listed(c.results)), c.document) << c.name;
    EXPECT_EQ(final_deck(p, listed(c.results)), c.deck) << c.name;
  }
}

TEST(PackageRules, SlugsAndLinks) {
  EXPECT_EQ(slug("Draft the Report (Part 2)"), "draft-the-report-part-2");
  // Runs of characters outside plain letters and digits become one dash, and dashes at the ends
  // are dropped. So the first letter vanishes, while the two-byte letters inside each leave a
  // single dash.
  EXPECT_EQ(slug("Ünïcode Straße"), "n-code-stra-e");
  EXPECT_EQ(slug("  --  "), "");
  // The slug is cut at 60 characters: 40 of "a", one dash and 19 of "b".
  EXPECT_EQ(slug(std::string(40, 'a') + " " + std::string(40, 'b')), std::string(40, 'a') + "-" + std::string(19, 'b'));

  // Only targets that name a file by relative path are kept, in the order of the text. Spaces
  // around a target and anything from "?" or "#" on are cut, so "x.md?v=1#top" gives "x.md". Web
  // and mail links, bare anchors and empty targets are dropped, and "%20" stays encoded.
  EXPECT_EQ(md_links("See [a]( ../sources/brief.pdf ) and [b](x.md?v=1#top), [c](https://x.io/a.md), "
                     "[d](mailto:a@b.c), [e](#anchor), [f](Run%20report.md), [g]()"),
            (std::vector<std::string>{"../sources/brief.pdf", "x.md", "Run%20report.md"}));
  EXPECT_EQ(md_links("[open](never closed"), std::vector<std::string>{});
}

class PackageTest : public ExportTest {
 protected:
  fs::path destination() const { return temp() / "exports" / "package-1700000000"; }
  // The name under which a package is built before it is complete: the destination's name with
  // ".partial" added, in the same parent folder. Tests look here for leftovers.
  fs::path staging() const { return temp() / "exports" / "package-1700000000.partial"; }

  // Exports and expects success. On an error it records a failure and hands back an empty
  // manifest, because ASSERT cannot be used in a function that returns a value; the calling test
  // goes on.
  Manifest exported(const flow::Studio& studio, const Extras& extras = {}) {
    fs::create_directories(temp() / "exports");
    auto made = export_package(studio, destination(), extras, kPackageNow);
    if (!made) ADD_FAILURE() << error_name(made.error());
    return made.value_or(Manifest{});
  }
};

// One export that meets nearly every kind of content at once: links, an address, extra files,
// code, a failed step and a stored result.
TEST_F(PackageTest, WholePackage) {
  fs::create_directories(root() / "sources");
  testkit::write_file(root() / "sources" / "notes.txt", "Figures from anna@example.org\n");
  // Links are judged from the artifact's own folder. "../sources/notes.txt" leads to a shipped
  // file, "../../x.md" leaves the package, and "Run%20report.md" would have to lie in artifacts/,
  // although a file of that name exists at the top of the package.
  const std::string text =
      "# Draft\n\n[notes](../sources/notes.txt) [far](../../x.md) [web](https://x.io) [mail](mailto:someone) "
      "[top](#top) [report](Run%20report.md)\n";
  const std::string sha = run({"t7", "draft", 100, text});
  // A stored result's file name is the step's name, a dash and the first eight characters of its
  // digest.
  const std::string draft_file = "draft-" + sha.substr(0, 8) + ".md";
  // The target is a regular file in the same folder, yet the link must still be left out with a
  // warning: the rule does not depend on where a link leads.
  fs::create_symlink(root() / "artifacts" / draft_file, root() / "artifacts" / "link.md");
  const fs::path code = temp() / "code";
  // The .git folder must stay out. Unlike the symlinks it brings no warning, as the exact lists
  // below show.
  fs::create_directories(code / ".git");
  testkit::write_file(code / ".git" / "config", "[core]\n");
  testkit::write_file(code / "main.py", "print('hi')\n");
  fs::create_symlink("/etc/hostname", code / "host");

  flow::Studio studio = with_plan();
  // A step that is dispatched and then fails, with no later success, is what fills the manifest's
  // incomplete list and the extra section of RUN.md.
  auto dispatched = studio.dispatch("finish", 200);
  ASSERT_TRUE(dispatched) << dispatched.error();
  ASSERT_TRUE(studio.fail(dispatched->task, "the model was busy", {}, 201));

  Extras extras;
  extras.run_text = "Run `make`.";
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this covers an extra file that is not text.
  extras.extra_files = {{"client/draft-document.docx", std::string("PK\x03\x04\xff\xfe", 6)}};
  extras.evidence = json::Value{{"claims", 3}};
  extras.code = code;
  const Manifest manifest = exported(studio, extras);
  expect_matches_manifest(destination(), manifest);

  std::vector<std::string> paths;
  for (const auto& f : manifest.files) paths.push_back(f.path);
  // The order is by byte: capitals come before small letters, and "artifacts.json" comes before
  // "artifacts/" because "." sorts just below "/".
  EXPECT_EQ(paths, (std::vector<std::string>{"Final document.md", "README.md", "RUN.md", "Run report.md",
                                             "artifacts.json", "artifacts/" + draft_file, "brief.md",
                                             "client/draft-document.docx", "code/main.py", "decision-log.md",
                                             "decisions.md", "evidence.json", "plan.json", "sources/notes.txt",
                                             "steps/01-draft.md"}));
  // Warnings do not stop an export. The address in notes.txt is reported, and the file still
  // ships.
  EXPECT_EQ(manifest.warnings, (std::vector<std::string>{"artifacts/link.md: symlink not followed",
                                                         "code/host: symlink not followed",
                                                         "sources/notes.txt: email address"}));
  // The same text also ships as the final document and as the step's result, but only the copy
  // under artifacts/ has its broken links listed.
  EXPECT_EQ(manifest.broken_links, (std::vector<std::string>{"artifacts/" + draft_file + " -> ../../x.md",
                                                             "artifacts/" + draft_file + " -> Run%20report.md"}));
  EXPECT_EQ(manifest.missing, std::vector<std::string>{});
  EXPECT_EQ(manifest.incomplete, std::vector<std::string>{"finish: the model was busy"});

  auto files = package_files(destination());
  // The brief is shipped as it was given, with the spaces at both ends.
  EXPECT_EQ(files["brief.md"], "  The quarterly update.  ");
  EXPECT_EQ(files["RUN.md"], "# How to run this package\n\nRun `make`.\n\n## This package is incomplete\n\nThese stages "
                             "failed and did not finish:\n\n- finish: the model was busy\n");
  EXPECT_EQ(files["decisions.md"], "# Decisions\n\n- Plan approved by Ada.\n- Task t1 failed: the model was busy\n");
  EXPECT_EQ(files["Final document.md"], text);
  EXPECT_EQ(files["steps/01-draft.md"], text);
  EXPECT_EQ(files["README.md"],
            "# What is in this folder\n\n- **Final document**: the finished result, as Markdown, and as Word and PDF "
            "when those could be made.\n- **code/**: everything that was built.\n- **sources/**: the files the work was "
            "based on.\n- **decision-log.md**: what the checkers said and what changed.\n\n## Each step's result\n\n"
            "1. Draft: steps/01-draft.md\n");
  EXPECT_EQ(files["evidence.json"], "{\n  \"claims\": 3\n}");
  // symlink_status does not follow links, so even a dangling link left at the staging path would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));

  // A second export to the same place changes nothing.
  auto again = export_package(studio, destination(), extras, kPackageNow + 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(error_name(again.error()), "Exists");
  expect_matches_manifest(destination(), manifest);
}

// A caller that has already built the report and the decision log may hand them in. The result
// must be equal, byte for byte, to an export that builds them itself.
TEST_F(PackageTest, TheReportAndLogTheCallerMadeGiveTheSamePackage) {
  run({"t1", "draft", 100, "# Draft\n\nFirst.\n"});
  run({"t2", "draft", 200, "# Draft\n\nSecond.\n"});
  flow::Studio studio = with_plan();
  // A usage record with an address: the report lists it, so the report's scan finds it.
  append(studio, "usage", {{"detail", "mail anna@example.org"}, {"meter", "tokens"}, {"status", "unknown"}, {"step", "t1"}, {"value", nullptr}}, 300);
  ASSERT_TRUE(studio.catch_up());
  // Both the parts and the separately built log come from this one list of events, so they
  // describe the same state of the journal.
  const auto events = studio.journal().events_since(0).value();
  const stored_results::StoredResults results(studio.project());
  auto parts = run_report::checked_parts(studio, events, kPackageNow, results);
  ASSERT_TRUE(parts) << parts.error();
  // Without a finding here, the later comparison could not show that handed-in findings become
  // warnings.
  ASSERT_FALSE(parts->findings.empty()) << "the usage record's address stands in the report";
  EXPECT_EQ(parts->decision_log, changelog::build(studio, events, kPackageNow).value());

  const Manifest made_here = exported(studio);
  const auto files_made_here = package_files(destination());
  fs::remove_all(destination());
  Extras given;
  given.report = parts->text;
  // The findings travel with the text they were made from, so the export can give the same
  // warnings as when it scans the report itself.
  given.report_findings = parts->findings;
  given.decision_log = parts->decision_log;
  EXPECT_EQ(exported(studio, given), made_here);
  EXPECT_EQ(package_files(destination()), files_made_here);
  // Equal manifests alone would also pass if both had lost the warning, so its presence is checked
  // too.
  EXPECT_NE(std::find(made_here.warnings.begin(), made_here.warnings.end(), "Run report.md: email address"),
            made_here.warnings.end());

  // Findings are of the report they came with: a file put in its place is scanned.
  fs::remove_all(destination());
  // An extra file takes the report's place, while the handed-in findings still speak only of an
  // address. The key must be found all the same, so those findings may not stand in for a scan of
  // the new text.
  given.extra_files = {{"Run report.md", "key " + key_shaped() + "\n"}};
  auto refused = export_package(studio, destination(), given, kPackageNow);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<ExportError::Secrets>(refused.error().kind)) << error_name(refused.error());
  EXPECT_EQ(std::get<ExportError::Secrets>(refused.error().kind).lines,
            std::vector<std::string>{"Run report.md: provider key (line 1)"});
}

// Covers a project without a plan, then one with a plan but no decisions, sources or results.
TEST_F(PackageTest, NoPlanNothingDecidedAndMissingParts) {
  {
    // The inner block ends this studio before the next one is opened on the same project.
    flow::Studio bare = open();
    auto refused = export_package(bare, destination(), {}, kPackageNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_name(refused.error()), "NoPlan");
  }
  flow::Studio studio = with_plan(exporting::testing::export_plan(), false);
  const Manifest manifest = exported(studio);
  // Missing folders are noted in the manifest, and the export still succeeds.
  EXPECT_EQ(manifest.missing, (std::vector<std::string>{"sources", "artifacts"}));
  auto files = package_files(destination());
  EXPECT_EQ(files["decisions.md"], "# Decisions\n\n");
  // The run text stands between a blank line and a newline, so an empty text leaves three line
  // ends after the heading.
  EXPECT_EQ(files["RUN.md"], "# How to run this package\n\n\n");
  EXPECT_FALSE(files.contains("Final document.md"));
  EXPECT_FALSE(files.contains("evidence.json"));
}

// A key in any shipped source refuses the whole export, unlike an address, which only warns.
TEST_F(PackageTest, SecretsStopTheExportAndLeaveNoFolder) {
  fs::create_directories(root() / "sources");
  testkit::write_file(root() / "sources" / "notes.txt", "first line\nkey " + key_shaped() + "\n");
  flow::Studio studio = with_plan();
  fs::create_directories(temp() / "exports");
  auto refused = export_package(studio, destination(), {}, kPackageNow);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<ExportError::Secrets>(refused.error().kind)) << error_name(refused.error());
  // The refusal names the file, the kind of secret and the line, and does not repeat the key.
  EXPECT_EQ(std::get<ExportError::Secrets>(refused.error().kind).lines,
            std::vector<std::string>{"sources/notes.txt: provider key (line 2)"});
  // Both paths are checked: a refusal may leave neither a finished package nor a half-built one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
}

// The limit is inclusive: a file of exactly kMostWalkedBytes ships, and one byte more is left out
// with a warning while the rest is exported.
TEST_F(PackageTest, WalkedFileSizeLimit) {
  fs::create_directories(root() / "sources");
  sparse(root() / "sources" / "exact.bin", static_cast<off_t>(kMostWalkedBytes));
  sparse(root() / "sources" / "over.bin", static_cast<off_t>(kMostWalkedBytes + 1));
  flow::Studio studio = with_plan();
  const Manifest manifest = exported(studio);
  EXPECT_EQ(manifest.warnings, std::vector<std::string>{"sources/over.bin: larger than the package limit, left out"});
  auto exact = std::find_if(manifest.files.begin(), manifest.files.end(),
                            [](const FileEntry& f) { return f.path == "sources/exact.bin"; });
  ASSERT_NE(exact, manifest.files.end());
  EXPECT_EQ(exact->bytes, kMostWalkedBytes);
  EXPECT_EQ(fs::file_size(destination() / "sources" / "exact.bin"), kMostWalkedBytes);
  EXPECT_FALSE(fs::exists(destination() / "sources" / "over.bin"));
}

TEST_F(PackageTest, LeftoverStagingFoldersNeverShip) {
  flow::Studio studio = with_plan();
  // A folder left by an interrupted export, holding a file nobody listed or scanned.
  fs::create_directories(staging() / "sources");
  // The stray file holds a key, so a stale folder that was scanned would refuse the export, and
  // one that was merely reused would ship the file. Success without it shows that staging starts
  // empty.
  testkit::write_file(staging() / "sources" / "stray.txt", "key " + key_shaped());
  const Manifest first = exported(studio);
  expect_matches_manifest(destination(), first);
  EXPECT_FALSE(fs::exists(destination() / "sources" / "stray.txt"));

  // A link at the staging path to a folder outside: the link goes, its target stays as it was.
  fs::remove_all(destination());
  fs::create_directories(temp() / "outside");
  testkit::write_file(temp() / "outside" / "keep.txt", "keep");
  // Clearing the staging path must remove the link itself. Following it would empty the outside
  // folder or write the package into it.
  fs::create_directory_symlink(temp() / "outside", staging());
  const Manifest second = exported(studio);
  expect_matches_manifest(destination(), second);
  EXPECT_EQ(package_files(temp() / "outside"), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
}

// Both the destination and its staging folder lie below "exports", so a link there would redirect
// everything that is written.
TEST_F(PackageTest, NothingIsWrittenIntoALinkedExportsFolder) {
  flow::Studio studio = with_plan();
  fs::create_directories(temp() / "outside");
  fs::create_directory_symlink(temp() / "outside", temp() / "exports");
  auto made = export_package(studio, destination(), {}, kPackageNow);
  ASSERT_FALSE(made);
  EXPECT_TRUE(error_name(made.error()).starts_with("Io(")) << error_name(made.error());
  EXPECT_TRUE(fs::is_empty(temp() / "outside"));
}

// The plan has two steps, but only the second has a result that can be read, so the first must
// leave no trace in the package.
TEST_F(PackageTest, StepIdsWithSpacesAndRefusedArtifactFiles) {
  const plan::Plan p = exporting::testing::export_plan(
      {plan::Stage{"notes", "Notes", "writer", "", {}, std::nullopt},
       plan::Stage{"draft v2", "Draft v2", "writer", "", {}, std::nullopt}});
  store_result("draft v2", "# The draft\n");
  // A listed entry whose file lies outside the artifacts folder is passed over.
  testkit::write_file(temp() / "outside.md", "outside text");
  // The name matches the step "notes", so only the position of the file can be the reason to pass
  // this entry over.
  list_artifact(json::Value{{"file", "../../outside.md"}, {"name", "notes"}, {"sha256", std::string(64, 'a')}});
  flow::Studio studio = with_plan(p);
  exported(studio);
  auto files = package_files(destination());
  EXPECT_EQ(files["Final document.md"], "# The draft\n");
  // Numbers count the shipped results, not the plan's steps: the second step gets 01 because the
  // first has nothing to ship.
  EXPECT_EQ(files["steps/01-draft-v2.md"], "# The draft\n");
  EXPECT_NE(files["README.md"].find("## Each step's result\n\n1. Draft v2: steps/01-draft-v2.md\n"), std::string::npos);
  EXPECT_EQ(files["README.md"].find("Notes"), std::string::npos);
  for (const auto& [name, bytes] : files) EXPECT_NE(bytes, "outside text") << name;
}

// Checks which steps count as incomplete when tasks are tried more than once.
TEST_F(PackageTest, IncompleteSteps) {
  flow::Studio studio = open();
  // Each row is an event kind, a task and a detail: the step for a dispatch, the reason for a
  // failure, unused for a finish. Step "a" fails and then finishes, "b" finishes and then fails,
  // and "c" fails twice.
  const char* events[][3] = {
      {"worker.dispatched", "t1", "a"}, {"worker.failed", "t1", "first"},  {"worker.dispatched", "t2", "a"},
      {"worker.finished", "t2", ""},    {"worker.dispatched", "t3", "b"},  {"worker.finished", "t3", ""},
      {"worker.dispatched", "t4", "b"}, {"worker.failed", "t4", "late"},   {"worker.dispatched", "t5", "c"},
      {"worker.failed", "t5", "one"},   {"worker.dispatched", "t6", "c"},  {"worker.failed", "t6", "two"},
      {"worker.failed", "t9", "never dispatched"},
  };
  for (const auto& [kind, task, detail] : events) {
    json::Value payload{{"task", task}};
    // The kind is a char pointer, and comparing two of those with == would compare addresses, so
    // it is wrapped in a string_view first.
    if (std::string_view(kind) == "worker.dispatched") payload["stage"] = detail;
    if (std::string_view(kind) == "worker.failed") payload["reason"] = detail;
    append(studio, kind, payload, 1);
  }
  auto lines = incomplete(studio);
  ASSERT_TRUE(lines);
  // One finished task completes a step for good, even if a later one fails, so "a" and "b" are
  // absent. Step "c" gets one line with its last reason, and t9 has no dispatch to tie it to a
  // step.
  EXPECT_EQ(*lines, std::vector<std::string>{"c: two"});
}

TEST_F(PackageTest, LinkedFoldersAndUnwritableNames) {
  // A project folder planted as a link to somewhere else is not followed.
  fs::create_directories(temp() / "elsewhere");
  testkit::write_file(temp() / "elsewhere" / "private.txt", "not part of the project");
  // The name must be free before the link can be made.
  fs::remove_all(root() / "artifacts");
  fs::create_directory_symlink(temp() / "elsewhere", root() / "artifacts");
  flow::Studio studio = with_plan();
  const Manifest manifest = exported(studio);
  // The warning is for the folder itself; nothing inside it is listed. The folder also counts as
  // missing.
  EXPECT_EQ(manifest.warnings, std::vector<std::string>{"artifacts: symlink not followed"});
  EXPECT_EQ(manifest.missing, (std::vector<std::string>{"sources", "artifacts"}));
  // With the old package still there, the calls below could be refused as "Exists" before the
  // names matter.
  fs::remove_all(destination());

  // Names the caller hands in must stay inside the package.
  for (std::string name : {"../escape.txt", "a//b.txt", "/abs.txt", "manifest.json"}) {
    Extras extras;
    // The names tried climb out of the package, have an empty part, start at the root, or take the
    // place of the manifest.
    extras.extra_files = {{name, "x"}};
    auto refused = export_package(studio, destination(), extras, kPackageNow);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(error_name(refused.error()), "Io(" + name + ": not a file name inside the package)");
  }
  // A file and a folder of the same name cannot both be written: the export fails whole.
  Extras clash;
  // Once "client" is a file, no folder of that name can be made for "client/deck.pptx", so the
  // second write fails.
  clash.extra_files = {{"client", "a file"}, {"client/deck.pptx", "a file inside"}};
  auto failed = export_package(studio, destination(), clash, kPackageNow);
  ASSERT_FALSE(failed);
  // The message holds the full path, which depends on the temp folder, so only its start and the
  // end of the path are checked.
  EXPECT_TRUE(error_name(failed.error()).starts_with("Io(cannot write ")) << error_name(failed.error());
  EXPECT_TRUE(error_name(failed.error()).find("/client/deck.pptx: ") != std::string::npos) << error_name(failed.error());
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
  EXPECT_FALSE(fs::exists(temp() / "escape.txt"));
}

}  // namespace
}  // namespace noxel_core::package
