/*
 * Drives the reading, validating, saving, listing and summarising of code drafts against exact
 * texts, so a reworded message or a changed JSON layout fails here. The table tests run each row
 * through one call and treat an empty error as success. Bundles are checked in memory, while the
 * draft-file tests work in a temporary project folder and compare what lands on disk. One sample
 * draft feeds the file tests, which save it under different task ids and then add broken entries
 * one at a time.
 */
#include <gtest/gtest.h>

#include "code/code_review.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::code_review {
namespace {

using testkit::read_file;

// Writes raw bytes without going through save, so a test can place entries that save would not
// produce. The parent folders are made first because the file may be the first thing in its tree.
void put_draft(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  testkit::write_file(file, bytes);
}

// A literal copy of say::bad_file: if that wording changes, the limit cases fail until both agree.
const std::string kBadFile = "Code bundle has a reserved, duplicate, hidden or oversized file";

TEST(Bundle, Reading) {
  // The value expected from the first three rows: the plain object, the object with its keys
  // swapped and whitespace around it, and the positional array form without keys.
  const Bundle one{"Adds a page", {{"web/index.html", "<p>hi</p>\n"}}};
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `one`
  } cases[] = {
      {R"({"summary":"Adds a page","files":[{"path":"web/index.html","content":"<p>hi</p>\n"}]})", ""},
      {"\n  " R"({"files":[{"content":"<p>hi</p>\n","path":"web/index.html"}],"summary":"Adds a page"})" "\n\n", ""},
      {R"(["Adds a page",[["web/index.html","<p>hi</p>\n"]]])", ""},
      {"```json\n{\"summary\":\"s\",\"files\":[]}\n```", "expected value at line 1 column 1"},
      {R"({"summary":"s","files":[],"language":"js"})", "unknown field `language`, expected `summary` or `files`"},
      {R"({"summary":"s","files":[{"path":"a","content":"b","mode":"755"}]})",
       "unknown field `mode`, expected `path` or `content`"},
      {R"({"summary":"s"})", "missing field `files`"},
      {R"({"summary":"s","files":[],"summary":"t"})", "duplicate field `summary` at line 1 column 35"},
      {R"({"summary":1,"files":[]})", "invalid type: integer `1`, expected a string"},
  };
  // Errors are compared in full, position included. In the duplicate row the second "summary" key
  // ends at character 35, which is the column reported. The fenced row shows that Markdown around
  // the JSON is not stripped.
  for (const auto& c : cases) {
    auto bundle = read_bundle(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(bundle) << c.text << ": " << bundle.error();
      EXPECT_EQ(*bundle, one);
    } else {
      ASSERT_FALSE(bundle) << c.text;
      EXPECT_EQ(bundle.error(), c.error) << c.text;
    }
  }
  // Writing has one form whatever form was read: summary before files, path before content, and no
  // whitespace between tokens.
  EXPECT_EQ(bundle_text(one), R"({"summary":"Adds a page","files":[{"path":"web/index.html","content":"<p>hi</p>\n"}]})");
}

TEST(Bundle, Limits) {
  // Joined at run time, so the whole marker line never stands in this source.
  const std::string private_key = std::string("-----BEGIN ") + "PRIVATE KEY-----\nMIIB\n-----END " + "PRIVATE KEY-----\n";
  // One byte of content for each path, so only the path can make such a case fail.
  auto files = [](std::vector<std::string> paths) {
    std::vector<File> out;
    for (auto& p : paths) out.push_back({p, "x"});
    return out;
  };
  // Failures print the label instead of the bundle, whose contents run to megabytes.
  struct Case {
    std::string label;
    Bundle bundle;
    std::string error;  // empty: passes
  } cases[] = {
      {"no files", {"s", {}}, ""},
      {"blank summary", {" \n\t", {}}, "Invalid code bundle summary or file count"},
      {"16,000 bytes", {std::string(16'000, 's'), {}}, ""},
      {"16,001 bytes", {std::string(16'001, 's'), {}}, "Invalid code bundle summary or file count"},
      {"50 files", {"s", std::vector<File>(50, File{"a", "x"})}, kBadFile},  // the same path repeated
      {"51 files", {"s", std::vector<File>(51, File{"a", "x"})}, "Invalid code bundle summary or file count"},
      {"gitignores", {"s", files({".gitignore", "web/.gitignore", "docs/artifact.md"})}, ""},
      {"hidden file", {"s", files({".env"})}, kBadFile},
      {"hidden folder", {"s", files({"config/.secrets/x"})}, kBadFile},
      {"the result", {"s", files({"artifact.md"})}, kBadFile},
      {"twice", {"s", files({"a.js", "b.js", "a.js"})}, kBadFile},
      {"repository path", {"s", files({".github/workflows/ci.yml"})},
       "\".github/workflows/ci.yml\" is not a usable repository path: it is inside .git or .github, which NOXEL does "
       "not write"},
      {"1 MiB", {"s", {{"a", std::string(1'048'576, 'a')}}}, ""},
      {"over 1 MiB", {"s", {{"a", std::string(1'048'577, 'a')}}}, kBadFile},
      {"e-mail only", {"s", {{"a", "contact: someone@example.org\n"}}}, ""},
      {"private key", {"s", {{"a", "ok\n"}, {"key.pem", private_key}}}, "Code draft blocked: possible secret"},
      {"10 MiB",
       {"s", std::vector<File>{{"a", std::string(1'048'576, 'a')}, {"b", std::string(1'048'576, 'b')},
                               {"c", std::string(1'048'576, 'c')}, {"d", std::string(1'048'576, 'd')},
                               {"e", std::string(1'048'576, 'e')}, {"f", std::string(1'048'576, 'f')},
                               {"g", std::string(1'048'576, 'g')}, {"h", std::string(1'048'576, 'h')},
                               {"i", std::string(1'048'576, 'i')}, {"j", std::string(1'048'576, 'j')}}},
       ""},
  };
  // The rows sit on both sides of each limit. Fifty equal paths pass the count and fail as
  // duplicates, while fifty-one equal paths report the count, so the count is checked before the
  // files.
  for (const auto& c : cases) {
    auto checked = validate(c.bundle);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.label << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.label;
      EXPECT_EQ(checked.error(), c.error) << c.label;
    }
  }
  // Each file within its limit, together over 10 MiB.
  Bundle over{"s", {}};
  // Ten files of 1,048,576 bytes make 10,485,760, the total that passes in the table. The one byte
  // in "last" makes 10,485,761 and is refused. The names differ so that the duplicate check cannot
  // answer first.
  for (int i = 0; i < 10; ++i) over.files.push_back({"f" + std::to_string(i), std::string(1'048'576, 'x')});
  over.files.push_back({"last", "x"});
  auto checked = validate(over);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Code bundle exceeds 10 MB");
}

// The values are given by position, so reordering the members of Draft changes what each one means
// here. The patch hash is a plain word, not a digest of the patch, and the round trips below still
// succeed because reading does not recompute it.
Draft sample(std::string task) {
  return Draft{std::move(task), "build", "builder", "scope", "base", "hash", "patch",
               {{"a.js", "1"}},  Status::Pending, "summary"};
}

TEST(DraftFile, TextAndReading) {
  const Draft d = sample("t1");
  EXPECT_EQ(draft_text(d),
            "{\n  \"task\": \"t1\",\n  \"stage\": \"build\",\n  \"role\": \"builder\",\n  \"scope\": \"scope\",\n"
            "  \"base\": \"base\",\n  \"patch_hash\": \"hash\",\n  \"patch\": \"patch\",\n  \"files\": [\n    {\n"
            "      \"path\": \"a.js\",\n      \"content\": \"1\"\n    }\n  ],\n  \"status\": \"pending\",\n"
            "  \"summary\": \"summary\"\n}");
  // A newline after the closing brace does not stop a draft from being read.
  auto back = read_draft(draft_text(d) + "\n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);

  // One JSON value is altered step by step, and each fault is undone before the next, so every
  // error has a single cause.
  json::Value v = json::parse(draft_text(d)).value();
  // An unknown field at the top of a draft is accepted, unlike in a bundle. Inside an entry of
  // files it is still refused, as the "mode" step below shows.
  v["later"] = 1;
  EXPECT_TRUE(read_draft(json::compact(v)));
  v.erase("summary");
  EXPECT_EQ(read_draft(json::compact(v)).error(), "missing field `summary`");
  v["summary"] = "s";
  v["files"][0]["mode"] = "x";
  EXPECT_EQ(read_draft(json::compact(v)).error(), "unknown field `mode`, expected `path` or `content`");
  v["files"][0].erase("mode");
  v["status"] = "done";
  // Only the start is compared, which leaves the rest of the message free to change.
  EXPECT_TRUE(read_draft(json::compact(v)).error().starts_with("unknown variant `done`")) << read_draft(json::compact(v)).error();
  // The statuses are listed by hand, so a new one is covered only once it is added here.
  for (Status s : {Status::Drafting, Status::NeedsPermission, Status::Pending, Status::NoChanges, Status::Stale,
                   Status::Applying, Status::Applied, Status::Rejected, Status::Superseded}) {
    Draft with = d;
    with.status = s;
    EXPECT_EQ(read_draft(draft_text(with)).value().status, s) << name(s);
  }
}

TEST(DraftFile, SaveLoadListAndSummary) {
  testkit::TempDir project;
  // The drafts folder does not exist yet, and that counts as no drafts, not as an error.
  auto none = list(project.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  for (const char* task : {"t2", "t10", "t1-r1"}) ASSERT_TRUE(save(project.path(), sample(task)));
  EXPECT_EQ(read_file(project / "code-review/drafts/t2.json"), draft_text(sample("t2")));
  auto loaded = load(project.path(), "t10");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, sample("t10"));
  // A well-formed id without a file gives the system's error text, whereas an id that climbs out
  // of the folder is refused as an id.
  EXPECT_EQ(load(project.path(), "t3").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(load(project.path(), "../t2").error(), "Invalid code task id");

  // Neither text is JSON, so list succeeds only if it skips both files. In std::filesystem the
  // name ".json" is all stem and has no extension.
  put_draft(project / "code-review/drafts/notes.txt", "ignored");
  put_draft(project / "code-review/drafts/.json", "ignored: no extension");
  auto all = list(project.path());
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> tasks;
  for (const auto& d : *all) tasks.push_back(d.task);
  // The order is that of the text, not of saving or of numbers: '-' sorts before '0', so t1-r1
  // precedes t10, and '1' sorts before '2', so t10 precedes t2.
  EXPECT_EQ(tasks, (std::vector<std::string>{"t1-r1", "t10", "t2"}));

  auto shown = summary(project.path());
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(shown->size(), 3u);
  // The sample holds a file, yet the summary shows an empty files list: file entries are left out
  // while the patch stays.
  EXPECT_EQ(json::compact((*shown)[0]),
            R"({"base":"base","files":[],"patch":"patch","patch_hash":"hash","role":"builder","scope":"scope",)"
            R"("stage":"build","status":"pending","summary":"summary","task":"t1-r1"})");

  // A folder with a draft's name fails the whole listing instead of being skipped. It is removed
  // afterwards so that the next case fails for its own reason.
  fs::create_directories(project / "code-review/drafts/x.json");
  auto refused = list(project.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Code draft metadata must be a regular file");
  fs::remove(project / "code-review/drafts/x.json");

  put_draft(project / "code-review/drafts/broken.json", "{}");
  EXPECT_EQ(list(project.path()).error(), "missing field `task`");
}

// A draft is never saved through a link planted at the drafts folder or the folder above it.
TEST(DraftFile, SaveRefusesALinkedDraftsFolder) {
  for (const char* linked : {"code-review", "code-review/drafts"}) {
    testkit::TempDir tmp;
    const fs::path project = tmp / "project";
    // Only the parent is made, because the linked name itself must be free for the symlink.
    fs::create_directories((project / linked).parent_path());
    put_draft(tmp / "outside" / "victim.json", "keep");
    fs::create_directory_symlink(tmp / "outside", project / linked);
    auto saved = save(project, sample("t1"));
    ASSERT_FALSE(saved) << linked;
    EXPECT_EQ(saved.error(), (project / linked).string() + " is a symbolic link");
    // A count of one shows that nothing was created through the link, not even a drafts folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "outside"), {}), 1) << linked;
    EXPECT_EQ(read_file(tmp / "outside" / "victim.json"), "keep");
  }
}

}  // namespace
}  // namespace noxel_core::code_review
