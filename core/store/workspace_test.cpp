/*
 * Exercises the project store against real temporary folders: making and opening projects, task
 * folders, checkpoints, promotion into the artifacts folder, and the atomic writer beneath the
 * state files. Most cases arrange files, links or permissions on disk, make one call, then compare
 * the exact bytes, folder listing or error sentence, so a changed word or key order fails here.
 * The fixture gives its tests a fresh project named demo, while the others build their own
 * folders. A global callback lets two writer tests act in the moment before the rename. It is
 * shared by the whole process, so a test that sets it must clear it before another write runs.
 */
#include "store/workspace.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

// The atomic writer's seam, defined only in this test program: runs `before_rename` between the
// synced temporary file and the rename.
namespace {
// Empty by default, which makes the hook below do nothing, so ordinary writes in the other tests
// pass through it unaffected.
std::function<void(const char*, const char*)> before_rename;
}
// Has C linkage and sits outside the unnamed namespace so that the writer can reach it by its
// plain symbol name. It runs on the writing thread, inside write_atomic, and can therefore inspect
// or end the process mid-write.
extern "C" void noxel_workspace_before_rename(const char* temp, const char* target) {
  if (before_rename) before_rename(temp, target);
}

namespace noxel_core::workspace {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// Counts names beginning with a dot too, since directory_iterator leaves out only "." and "..". A
// left-over hidden temporary file would therefore raise the count.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, so the comparisons with literal lists depend on this
  // sort.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- creating and opening

TEST(ProjectCreate, NameRule) {
  // Takes the name already quoted and escaped, because the escaping is part of what is tested. The
  // "my project" row spells the whole sentence out instead, so the wording is also pinned without
  // this helper.
  auto refusal = [](const std::string& quoted) {
    return quoted + " is not a valid project name. Use letters, digits, - and _ (up to 64).";
  };
  // The rows sit on the edges of the rule: 64 letters pass and 65 fail. In the last row a quote, a
  // backslash and a line feed must come back escaped inside the sentence, while the two bytes of
  // the accented letter come back unchanged.
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(64, 'a'), ""},
      {"Az09-_", ""},
      {std::string(65, 'a'), refusal("\"" + std::string(65, 'a') + "\"")},
      {"my project", "\"my project\" is not a valid project name. Use letters, digits, - and _ (up to 64)."},
      {"", refusal("\"\"")},
      {"a.b", refusal("\"a.b\"")},
      {"a/b", refusal("\"a/b\"")},
      {"caf\xC3\xA9", refusal("\"caf\xC3\xA9\"")},
      {"a\"b\\\n", refusal("\"a\\\"b\\\\\\n\"")},
  };
  for (const auto& c : cases) {
    // A new folder for each name lets the refused cases expect exactly zero entries, whatever the
    // earlier cases created.
    testkit::TempDir tmp;
    auto p = Project::create(tmp.path(), c.name, "b", 1);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error();
      EXPECT_EQ(p->root(), tmp / c.name);
      continue;
    }
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), c.error);
    EXPECT_EQ(entries_in(tmp.path()), 0u) << "nothing is created for " << c.name;
  }
}

// Passes a fixed creation time so that project.json can be compared byte for byte. The keys come
// out in alphabetical order (brief, created_at, name), and the file ends at the closing brace
// without a line feed.
TEST(ProjectCreate, WritesLayoutAndExactRecord) {
  testkit::TempDir tmp;
  auto p = Project::create(tmp.path(), "demo", "Write a \"plan\"\nfor caf\xC3\xA9s", 1700000000);
  ASSERT_TRUE(p) << p.error();
  for (const char* sub : {"tasks", "artifacts", "checkpoints"}) EXPECT_TRUE(fs::is_directory(tmp / "demo" / sub)) << sub;
  EXPECT_EQ(read_file(tmp / "demo" / "project.json"),
            "{\n  \"brief\": \"Write a \\\"plan\\\"\\nfor caf\xC3\xA9s\",\n  \"created_at\": 1700000000,\n"
            "  \"name\": \"demo\"\n}");
  EXPECT_FALSE(fs::exists(tmp / "demo" / "project.json.tmp"));

  auto opened = Project::open(tmp / "demo");
  ASSERT_TRUE(opened) << opened.error();
  auto brief = opened->brief();
  ASSERT_TRUE(brief) << brief.error();
  // The quotes, line feed and accented letter were escaped or copied on the way out, so equality
  // here shows that writing and reading undo each other.
  EXPECT_EQ(*brief, "Write a \"plan\"\nfor caf\xC3\xA9s");
}

TEST(ProjectCreate, RefusesExistingOrUnmakeableFolder) {
  testkit::TempDir tmp;
  fs::create_directory(tmp / "taken");
  write_file(tmp / "taken" / "keep.txt", "mine");

  auto p = Project::create(tmp.path(), "taken", "b", 1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "cannot create " + (tmp / "taken").string() + ": File exists (os error 17)");
  // One entry means that neither the subfolders nor project.json were added to a folder that
  // somebody else already filled.
  EXPECT_EQ(entries_in(tmp / "taken"), 1u);
  EXPECT_EQ(read_file(tmp / "taken" / "keep.txt"), "mine");

  // The projects folder itself must exist: only one level is made.
  auto q = Project::create(tmp / "missing", "demo", "b", 1);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "cannot create " + (tmp / "missing" / "demo").string() + ": No such file or directory (os error 2). The folder it goes in does not exist: create it, or choose another folder.");
}

TEST(ProjectOpen, NeedsReadableJsonOnly) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "a");
  auto missing = Project::open(tmp / "a");
  ASSERT_FALSE(missing);
  // Opening reports the plain system error for the project file, without the "cannot create" lead
  // or the advice that a failed creation carries.
  EXPECT_EQ(missing.error(), (tmp / "a" / "project.json").string() + ": No such file or directory (os error 2)");

  write_file(tmp / "a" / "project.json", "{\"brief\": ");
  auto broken = Project::open(tmp / "a");
  ASSERT_FALSE(broken);
  // The text breaks off after its tenth character, the space behind the colon, hence column 10.
  // Parser errors carry no file name.
  EXPECT_EQ(broken.error(), "EOF while parsing a value at line 1 column 10");

  // Any JSON document opens (the folder name is not checked either); the brief must be a string.
  fs::create_directories(tmp / "not a name");
  // The three documents cover a value that is not an object, a brief of the wrong type and a
  // missing brief. All give the same sentence, and only when the brief is asked for, so a
  // successful open does not promise a usable brief.
  for (const char* doc : {"[]", "{\"brief\": 5}", "{}"}) {
    write_file(tmp / "not a name" / "project.json", doc);
    auto p = Project::open(tmp / "not a name");
    ASSERT_TRUE(p) << doc;
    auto brief = p->brief();
    ASSERT_FALSE(brief) << doc;
    EXPECT_EQ(brief.error(), "project.json has no brief");
  }
}

// ---------------------------------------------------------------- task folders and checkpoints

class ProjectTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies can dereference
  // project_ without checking it.
  void SetUp() override {
    auto p = Project::create(tmp_.path(), "demo", "brief", 1);
    ASSERT_TRUE(p) << p.error();
    project_.emplace(std::move(*p));
  }
  const Project& project() const { return *project_; }
  fs::path root() const { return project_->root(); }
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. After a failure the caller goes on with an empty path, and the test is
  // already marked as failed.
  fs::path task(const std::string& name) {
    auto dir = project_->new_task_dir(name);
    EXPECT_TRUE(dir) << dir.error();
    return dir.value_or(fs::path());
  }

  // Declared before project_, so the folder outlives the project object when the fixture is
  // destroyed.
  testkit::TempDir tmp_;
  // Optional because Project has no public constructor: the value can be filled in only once
  // create has succeeded in SetUp.
  std::optional<Project> project_;
};

TEST_F(ProjectTest, TaskFoldersAreMadeOnce) {
  auto path = project().task_path("t1");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, root() / "tasks" / "t1");
  // task_path only computes the path. Creating the folder is left to new_task_dir, which the next
  // step calls through the fixture's helper.
  EXPECT_FALSE(fs::exists(*path));

  EXPECT_EQ(task("t1"), root() / "tasks" / "t1");
  auto again = project().new_task_dir("t1");
  ASSERT_FALSE(again);
  // The second call must fail rather than reuse the folder, so two tasks can't end up sharing one.
  EXPECT_EQ(again.error(), "task folder t1: File exists (os error 17)");

  // "../t" would climb out of tasks/ if it were joined unchecked. The same name rule has to stop
  // it in all three methods that take a task name here, not only in task_path.
  for (auto bad : {"t 1", "../t", ""}) {
    auto r = project().task_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "\"" + std::string(bad) + "\" is not a valid task name");
    EXPECT_FALSE(project().new_task_dir(bad));
    EXPECT_FALSE(project().checkpoint(bad));
  }
}

TEST_F(ProjectTest, CheckpointNumbersTakeTheFirstFreeOne) {
  fs::path dir = task("t1");
  // Formats the path only, with no look at the disk: checkpoint 7 doesn't exist, and the numbering
  // below still starts at 1.
  EXPECT_EQ(project().manifest_path("t1", 7), root() / "checkpoints" / "t1-7.json");

  auto first = project().checkpoint("t1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->first, 1u);
  EXPECT_EQ(first->second, root() / "checkpoints" / "t1-1.json");
  EXPECT_EQ(read_file(first->second), "{}");  // an empty task folder

  // Nothing in the task folder changed, yet each call makes a new numbered file. Identical
  // checkpoints are not merged.
  EXPECT_EQ(project().checkpoint("t1")->first, 2u);
  EXPECT_EQ(project().checkpoint("t1")->first, 3u);

  // Numbers are per task, and a gap is filled first.
  task("t2");
  // Takes number 2 for t2 in advance. The next call gets 1, the lowest free number, and the one
  // after it must skip 2 and get 3. Using the highest number plus one would give 3 and then 4.
  write_file(root() / "checkpoints" / "t2-2.json", "{}");
  EXPECT_EQ(project().checkpoint("t2")->first, 1u);
  EXPECT_EQ(project().checkpoint("t2")->first, 3u);
}

TEST_F(ProjectTest, CheckpointListsFilesFoldersAndLinks) {
  fs::path dir = task("t1");
  fs::create_directories(tmp_ / "elsewhere");
  write_file(tmp_ / "elsewhere" / "x.txt", "outside");
  write_file(dir / "a.txt", "alpha");
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "b.txt", "beta");
  // The link leads to a folder that holds x.txt. A checkpoint that followed it would list a
  // zlink/x.txt entry and take in content from outside the task.
  fs::create_directory_symlink(tmp_ / "elsewhere", dir / "zlink");

  auto cp = project().checkpoint("t1");
  ASSERT_TRUE(cp) << cp.error();
  // Each kind of entry has its own member: a file carries the SHA-256 of its bytes, a folder
  // carries true, and a link carries its target as text. Paths are relative to the task folder,
  // nested ones are joined with "/", and the keys are sorted, so "sub" comes right before
  // "sub/b.txt".
  EXPECT_EQ(read_file(cp->second), "{\n  \"a.txt\": {\n    \"file\": \"" + hash::sha256_hex("alpha") +
                                        "\"\n  },\n  \"sub\": {\n    \"dir\": true\n  },\n  \"sub/b.txt\": {\n"
                                        "    \"file\": \"" + hash::sha256_hex("beta") +
                                        "\"\n  },\n  \"zlink\": {\n    \"link\": \"" + (tmp_ / "elsewhere").string() +
                                        "\"\n  }\n}");

  auto missing = project().checkpoint("t9");
  ASSERT_FALSE(missing);
  // The name t9 is valid, so the name check passes and the failure comes from the absent folder.
  EXPECT_EQ(missing.error(), "task t9: No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- promotion and the artifact list

TEST_F(ProjectTest, PromoteStoresOnceAndRepeatsAreNoOps) {
  fs::path dir = task("t1");
  write_file(dir / "artifact.md", "# Summary\n");
  std::string h = hash::sha256_hex("# Summary\n");

  auto stored = project().promote("t1", "artifact.md", "summary");
  ASSERT_TRUE(stored) << stored.error();
  // The stored name joins the artifact name, the first 8 hex digits of the content's hash and the
  // source's extension, so the same name and extension with different bytes normally get a
  // different file.
  EXPECT_EQ(*stored, root() / "artifacts" / ("summary-" + h.substr(0, 8) + ".md"));
  EXPECT_EQ(read_file(*stored), "# Summary\n");
  std::string list = read_file(root() / "artifacts.json");
  // The list keeps the full hash although the file name holds only 8 digits of it, and file is a
  // bare name relative to artifacts/, not a path.
  EXPECT_EQ(list, "[\n  {\n    \"file\": \"summary-" + h.substr(0, 8) + ".md\",\n    \"from_task\": \"t1\",\n"
                  "    \"name\": \"summary\",\n    \"sha256\": \"" + h + "\"\n  }\n]");

  // The same bytes again, from this task or another one: same path, list byte for byte unchanged.
  auto again = project().promote("t1", "artifact.md", "summary");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *stored);
  fs::path other = task("t2");
  write_file(other / "copy.md", "# Summary\n");
  EXPECT_EQ(project().promote("t2", "copy.md", "summary").value_or(fs::path()), *stored);
  // An unchanged list also means that the entry still says from_task t1. The second promotion,
  // from t2, is not recorded.
  EXPECT_EQ(read_file(root() / "artifacts.json"), list);

  // New content under the same name sits beside the first; the same content under a new name
  // reuses nothing but adds its own file and entry.
  write_file(dir / "artifact.md", "# Summary v2\n");
  auto second = project().promote("t1", "artifact.md", "summary");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *stored);
  auto entries = project().artifacts();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // Index 1 is the newer entry, because promotion appends and the list runs from oldest to newest.
  EXPECT_EQ((*entries)[1]["sha256"], hash::sha256_hex("# Summary v2\n"));
}

TEST_F(ProjectTest, PromoteNamesTheStoredFileFromTheExtension) {
  fs::path dir = task("t1");
  // The extension follows the std::filesystem rule: only the last suffix counts, so a.tar.gz gives
  // .gz, and a name whose only dot is the leading one has none, so .hidden gives "out-" and 8
  // digits alone. Folders in the source path are dropped from the stored name.
  struct Case {
    const char* file;
    const char* ext;
  } cases[] = {{"notes", ""}, {".hidden", ""}, {"a.tar.gz", ".gz"}, {"sub/deep.txt", ".txt"}};
  fs::create_directory(dir / "sub");
  for (const auto& c : cases) {
    // Each file holds its own path as content, so the four hashes differ and no promotion meets a
    // file stored by an earlier one.
    write_file(dir / c.file, c.file);
    auto stored = project().promote("t1", c.file, "out");
    ASSERT_TRUE(stored) << c.file << ": " << stored.error();
    EXPECT_EQ(stored->filename().string(), "out-" + hash::sha256_hex(c.file).substr(0, 8) + c.ext) << c.file;
  }
}

TEST_F(ProjectTest, PromoteRefusals) {
  fs::path dir = task("t1");
  write_file(dir / "ok.md", "fine");
  fs::create_directory(dir / "sub");
  write_file(tmp_ / "outside.md", "secret");
  // The three links cover an absolute way out, a relative way out and a link that stays inside.
  // From demo/tasks/t1, "../../../outside.md" climbs through tasks and demo to the temporary
  // folder, where outside.md does exist. The refusal therefore can't come from a missing target.
  fs::create_symlink(tmp_ / "outside.md", dir / "out.md");
  fs::create_symlink("../../../outside.md", dir / "rel.md");
  fs::create_symlink("ok.md", dir / "inside.md");

  // A path with ".." or a leading slash is refused by its text alone, even "sub/../ok.md", which
  // would end inside the folder. Links are judged by where they lead. Folders are refused as not
  // being files, and a missing source keeps its system error.
  struct Case {
    const char* task;
    const char* path;
    const char* name;
    std::string error;
  } cases[] = {
      {"t1", "ok.md", "my summary", "\"my summary\" is not a valid artifact name"},
      {"t 1", "ok.md", "summary", "\"t 1\" is not a valid task name"},
      {"t7", "ok.md", "summary", "task t7: No such file or directory (os error 2)"},
      {"t1", "../ok.md", "summary", "\"../ok.md\" leaves the task folder"},
      {"t1", "sub/../ok.md", "summary", "\"sub/../ok.md\" leaves the task folder"},
      {"t1", "/etc/hostname", "summary", "\"/etc/hostname\" leaves the task folder"},
      {"t1", "out.md", "summary", "\"out.md\" is not a file inside the task folder"},
      {"t1", "rel.md", "summary", "\"rel.md\" is not a file inside the task folder"},
      {"t1", "sub", "summary", "\"sub\" is not a file inside the task folder"},
      {"t1", "missing.md", "summary", "missing.md: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = project().promote(c.task, c.path, c.name);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  // Checked after all the refusals together: none of them may leave a stored copy or start the
  // list.
  EXPECT_EQ(entries_in(root() / "artifacts"), 0u);
  EXPECT_FALSE(fs::exists(root() / "artifacts.json"));

  // A link that stays inside the task folder is promoted as its target.
  auto inside = project().promote("t1", "inside.md", "summary");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(read_file(*inside), "fine");
}

// A project folder replaced by a link to a folder elsewhere is refused before anything is
// written below it; the folder the link points at keeps exactly what it held.
TEST_F(ProjectTest, LinkedProjectFoldersAreRefused) {
  fs::path dir = task("t1");
  write_file(dir / "artifact.md", "# Result\n");
  const fs::path outside = tmp_ / "outside";
  // Pairs each project folder with the call that writes below it. std::function gives the three
  // lambdas one type, and the checkpoint lambda keeps only the path from its pair so that the
  // results match too.
  struct Case {
    const char* folder;
    std::function<Result<fs::path>()> write;
  } cases[] = {
      {"artifacts", [&] { return project().promote("t1", "artifact.md", "summary"); }},
      {"checkpoints", [&]() -> Result<fs::path> { return TRY(project().checkpoint("t1")).second; }},
      {"tasks", [&] { return project().new_task_dir("t2"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(outside);
    fs::create_directories(outside);
    write_file(outside / "victim.txt", "keep");
    const fs::path real = tmp_ / (std::string("real-") + c.folder);
    // The real folder is moved aside, not deleted, because later rounds still need its contents,
    // such as the task t1 that promotion and checkpointing read.
    fs::rename(root() / c.folder, real);
    fs::create_directory_symlink(outside, root() / c.folder);

    auto r = c.write();
    ASSERT_FALSE(r) << c.folder;
    // The sentence names the linked folder itself rather than the file that was to be written
    // below it.
    EXPECT_EQ(r.error(), (root() / c.folder).string() + " is a symbolic link");
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim.txt"}) << c.folder;
    EXPECT_EQ(read_file(outside / "victim.txt"), "keep");

    // fs::remove deletes the link and not the folder behind it, which frees the name for the real
    // folder to move back.
    fs::remove(root() / c.folder);
    fs::rename(real, root() / c.folder);
  }
  // Promotion has to stop at the linked folder before it touches the list, which lies outside
  // artifacts/ and would otherwise name a file that was never stored.
  EXPECT_FALSE(fs::exists(root() / "artifacts.json"));
  // Back in place, the same calls go through.
  for (const auto& c : cases) EXPECT_TRUE(c.write()) << c.folder;
}

TEST(RefuseLinks, ChecksEveryLevelBelowTheRoot) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "root" / "code-review" / "drafts");
  fs::create_directories(tmp / "elsewhere" / "drafts");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "root" / "linked");
  fs::create_directory_symlink(tmp / "elsewhere" / "drafts", tmp / "root" / "code-review" / "shortcut");
  fs::create_directory_symlink(tmp / "root", tmp / "root-link");
  write_file(tmp / "root" / "file", "x");
  const fs::path root = tmp / "root";
  // A missing level ends the check with success, so callers can run it before they create folders.
  // In "linked/drafts" the first link is named, not the path asked about. In "file/below" the
  // plain file passes as not being a link, and the error comes from looking below it.
  struct Case {
    fs::path root;
    const char* relative;
    std::string error;  // empty: accepted
  } cases[] = {
      {root, "code-review/drafts", ""},
      {root, "code-review/not-yet/deeper", ""},
      {root, "missing/drafts", ""},
      {tmp / "root-link", "code-review/drafts", ""},  // the root itself is not checked
      {root, "linked", (root / "linked").string() + " is a symbolic link"},
      {root, "linked/drafts", (root / "linked").string() + " is a symbolic link"},
      {root, "code-review/shortcut", (root / "code-review" / "shortcut").string() + " is a symbolic link"},
      {root, "file/below", (root / "file" / "below").string() + ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = refuse_links(c.root, c.relative);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.relative << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.relative;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(ProjectTest, PromoteRefusesAStoredCopyWithOtherBytes) {
  fs::path dir = task("t1");
  write_file(dir / "a.md", "real");
  // Builds the very name that promotion will choose for the bytes "real", then fills that file
  // with other bytes. The name alone would suggest that the result is already stored, so promotion
  // must compare contents.
  fs::path clash = root() / "artifacts" / ("summary-" + hash::sha256_hex("real").substr(0, 8) + ".md");
  write_file(clash, "tampered");
  auto r = project().promote("t1", "a.md", "summary");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), clash.string() + " exists with different content");
  EXPECT_EQ(read_file(clash), "tampered");

  // An identical stored copy that the list does not know yet gets its entry.
  write_file(clash, "real");
  // Covers a copy that was stored without its entry, as when a run stops between the two writes.
  // Repeating the promotion completes the list instead of failing.
  ASSERT_TRUE(project().promote("t1", "a.md", "summary"));
  EXPECT_EQ(project().artifacts()->size(), 1u);
}

TEST_F(ProjectTest, ArtifactListKeepsOtherMembersAndChecksItsShape) {
  EXPECT_EQ(project().artifacts().value().size(), 0u);  // no file yet

  // The keys are deliberately unsorted and two of them are unknown to promotion. Rewriting the
  // list sorts the keys but must keep zeta and extra, so members added by others survive.
  write_file(root() / "artifacts.json", "[{\"zeta\": 1, \"name\": \"old\", \"file\": \"old.md\", \"extra\": [true]}]");
  fs::path dir = task("t1");
  write_file(dir / "x", "x");
  ASSERT_TRUE(project().promote("t1", "x", "new"));
  std::string h = hash::sha256_hex("x");
  EXPECT_EQ(read_file(root() / "artifacts.json"),
            "[\n  {\n    \"extra\": [\n      true\n    ],\n    \"file\": \"old.md\",\n    \"name\": \"old\",\n"
            "    \"zeta\": 1\n  },\n  {\n    \"file\": \"new-" + h.substr(0, 8) + "\",\n    \"from_task\": \"t1\",\n"
            "    \"name\": \"new\",\n    \"sha256\": \"" + h + "\"\n  }\n]");

  write_file(root() / "artifacts.json", "{}");
  EXPECT_EQ(project().artifacts().error(), "artifacts.json is not a list");
  // Promotion reads the existing list too. A list of the wrong shape makes it fail, not start a
  // new list over the old file.
  EXPECT_EQ(project().promote("t1", "x", "other").error(), "artifacts.json is not a list");
  write_file(root() / "artifacts.json", "[1,");
  EXPECT_EQ(project().artifacts().error(), "EOF while parsing a value at line 1 column 3");
}

TEST_F(ProjectTest, ReadArtifactReadsOnlyPlainRegularFilesOfTheArtifactsFolder) {
  write_file(root() / "artifacts" / "doc-1.md", "# Doc");
  // This file exists and is regular, so only the rule against ".." anywhere in a name can refuse
  // it below.
  write_file(root() / "artifacts" / "a..b", "two dots");
  write_file(root() / "secret.md", "outside");
  write_file(root() / "artifacts" / ".hidden", "hidden");
  fs::create_symlink(root() / "secret.md", root() / "artifacts" / "link.md");
  fs::create_symlink("doc-1.md", root() / "artifacts" / "near.md");
  fs::create_directory(root() / "artifacts" / "folder");
  // Opening a pipe for reading normally blocks until a writer appears, so a reader that opened it
  // that way before checking its type would hang this test.
  ASSERT_EQ(::mkfifo((root() / "artifacts" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(project().read_artifact("doc-1.md").value(), "# Doc");

  // Every name that is not a plain regular file directly inside artifacts/ is refused alike,
  // whatever lies behind it.
  const std::vector<std::string> refused = {
      "", ".", "..", ".hidden", "../secret.md", "sub/doc-1.md", "..\\secret.md", "doc\\1.md", "a..b",
      std::string("doc-1.md\0x", 10), "link.md", "near.md", "folder", "pipe", "/etc/hostname"};
  for (const std::string& file : refused) {
    auto read = project().read_artifact(file);
    ASSERT_FALSE(read) << file;
    EXPECT_EQ(read.error(), file + ": not a file of the artifacts folder");
  }
  // A well-formed name with nothing behind it gets the system error, which tells a lost file apart
  // from a refused name.
  EXPECT_EQ(project().read_artifact("gone.md").error(), "gone.md: No such file or directory (os error 2)");

  // A linked artifacts folder is not followed either.
  fs::rename(root() / "artifacts", root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", root() / "artifacts");
  // The file is still there behind the link and its name is plain, so this refusal comes from the
  // folder alone.
  EXPECT_EQ(project().read_artifact("doc-1.md").error(), "doc-1.md: not a file of the artifacts folder");
  fs::remove(root() / "artifacts");
  EXPECT_EQ(project().read_artifact("doc-1.md").error(), "doc-1.md: No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- the atomic writer

TEST(AtomicWriteDeathTest, AWriterKilledBeforeTheRenameKeepsTheOldContentAndLeavesNothing) {
  // EXPECT_EXIT runs its statement in a child process. The callback set there never reaches this
  // process, which is why the later write goes through without a reset. If the callback did not
  // run, the child would leave through _exit(0) and fail the check for SIGKILL.
  testkit::TempDir tmp;
  fs::path target = tmp / "state.json";
  ASSERT_TRUE(write_atomic(target, "old"));

  // The process is killed after the new bytes are written and synced, before the rename.
  EXPECT_EXIT(
      {
        before_rename = [](const char*, const char*) { ::raise(SIGKILL); };
        (void)write_atomic(target, "new content");
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");

  // The target is untouched, and the dead writer left no file beside it.
  EXPECT_EQ(read_file(target), "old");
  // Holds where the file system supports unnamed files: the kernel frees such a file when its
  // writer dies. The named fallback described for write_atomic would leave its sibling behind
  // here.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});

  // A later write completes.
  ASSERT_TRUE(write_atomic(target, "newer"));
  EXPECT_EQ(read_file(target), "newer");
}

TEST(AtomicWrite, SeesTheCompleteNewBytesBeforeTheyTakeTheName) {
  testkit::TempDir tmp;
  fs::path target = tmp / "artifacts.json";
  write_file(target, "old");
  std::string seen_temp, seen_content, seen_target;
  std::vector<std::string> seen_names;
  // Captures local variables by reference, so it must not stay installed after this test returns.
  before_rename = [&](const char* temp, const char* told) {
    seen_temp = temp;
    seen_content = read_file(temp);
    seen_target = read_file(told);
    seen_names = names_in(tmp.path());
  };
  auto r = write_atomic(target, "[1]");
  // Cleared before the first ASSERT, which returns from the test on failure and would otherwise
  // leave a callback that refers to dead locals for the next write.
  before_rename = nullptr;
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(seen_temp.starts_with("/proc/self/fd/")) << seen_temp;
  EXPECT_EQ(seen_content, "[1]");
  EXPECT_EQ(seen_target, "old");
  // The new bytes were already complete when read through the descriptor path, yet the folder
  // listed only the target. They had no name in it at that moment.
  EXPECT_EQ(seen_names, std::vector<std::string>{"artifacts.json"});
  EXPECT_EQ(read_file(target), "[1]");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"artifacts.json"});
}

TEST(AtomicWrite, TemporaryNameIsHiddenAndOwnedByTheWritingThread) {
  fs::path here = temp_path("/p/state.json");
  EXPECT_EQ(here.parent_path(), fs::path("/p"));
  EXPECT_EQ(here.filename().string(), fmt::format(".state.json.{}-{}.fernhive-tmp", ::getpid(), ::gettid()));
  // A bare file name has no folder part, and the temporary name must not gain one, so that it
  // stays a sibling relative to the current directory.
  EXPECT_EQ(temp_path("f").parent_path(), fs::path());
  fs::path there;
  // The thread computes its own name and is joined before the comparison. The main thread is still
  // running, so the two thread ids, and with them the names, must differ.
  std::thread([&] { there = temp_path("/p/state.json"); }).join();
  EXPECT_NE(there, here);
}

TEST(AtomicWrite, FailureSentencesNameTheTargetAndNeverTheTemporaryFile) {
  testkit::TempDir tmp;
  // The folder cannot be opened.
  auto no_folder = write_atomic(tmp / "missing" / "f.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "cannot write " + (tmp / "missing" / "f.json").string() +
                                   ": No such file or directory (os error 2). The folder it goes in does not exist: "
                                   "create it, or choose another folder.");

  // A file where the folder should be.
  write_file(tmp / "plain", "x");
  auto not_folder = write_atomic(tmp / "plain" / "f.json", "x");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), "cannot write " + (tmp / "plain" / "f.json").string() +
                                    ": Not a directory (os error 20). A part of that path is a file, not a folder.");

  // The rename fails: the target stays untouched, and the temporary file is gone.
  fs::create_directories(tmp / "busy" / "inside");
  // A file can't be renamed over a folder, so this write gets as far as the last step. The listing
  // then shows that the temporary file was removed after the failure.
  auto rename = write_atomic(tmp / "busy", "x");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error(), "cannot write " + (tmp / "busy").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"busy", "plain"}));
  EXPECT_TRUE(fs::is_directory(tmp / "busy" / "inside"));

  // What sits at the temporary name and cannot be cleared away stops the write there.
  fs::create_directory(temp_path(tmp / "blocked"));
  write_file(temp_path(tmp / "blocked") / "inside", "x");
  auto blocked = write_atomic(tmp / "blocked", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "cannot write " + (tmp / "blocked").string() + ": File exists (os error 17)");
  EXPECT_FALSE(fs::exists(tmp / "blocked"));
}

// A link planted at either temporary name, or at the target itself, is never written through: the
// file it points at keeps its bytes, and the target ends as a plain file with the new content.
TEST(AtomicWrite, NeverWritesThroughALink) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "outside");
  fs::create_directories(tmp / "project");
  const fs::path victim = tmp / "outside" / "victim.txt";
  const fs::path target = tmp / "project" / "state.json";
  struct Case {
    const char* what;
    fs::path planted;
  } cases[] = {
      {"the temporary name", temp_path(target)},
      {"the old fixed temporary name", target.string() + ".tmp"},
      {"the target", target},
  };
  for (const auto& c : cases) {
    write_file(victim, "keep");
    // Rebuilt for each round, since the previous write left a plain file at the target and the
    // last case needs that place free for its link.
    fs::remove_all(tmp / "project");
    fs::create_directories(tmp / "project");
    fs::create_symlink(victim, c.planted);
    auto r = write_atomic(target, "new");
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(read_file(victim), "keep") << c.what;
    EXPECT_EQ(names_in(tmp / "outside"), std::vector<std::string>{"victim.txt"}) << c.what;
    EXPECT_FALSE(fs::is_symlink(target)) << c.what;
    EXPECT_EQ(read_file(target), "new") << c.what;
    // symlink_status looks at the entry itself. Plain exists would follow a link and report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path(target)))) << c.what;
  }

  // The target's folder itself is a link: nothing is written.
  fs::create_directory_symlink(tmp / "outside", tmp / "linked");
  // Only the last folder of the path is a link here, and it leads to an existing, writable folder,
  // so nothing but the refusal to follow it can stop the write.
  auto linked = write_atomic(tmp / "linked" / "state.json", "new");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "cannot write " + (tmp / "linked" / "state.json").string() +
                                ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(names_in(tmp / "outside"), std::vector<std::string>{"victim.txt"});
}

TEST(AtomicWrite, ClearsAStaleEntryOfAnyKindAtItsTemporaryName) {
  testkit::TempDir tmp;
  const fs::path target = tmp / "state.json";
  const fs::path temp = temp_path(target);
  // Unlike the filled folder in the failure test, each of these can be removed as a single entry,
  // so the write must succeed. The link to a folder leads to the test's own folder, so clearing it
  // must remove the link and not what it points at.
  std::vector<std::pair<const char*, std::function<void()>>> stale = {
      {"a file", [&] { write_file(temp, "half written"); }},
      {"a dangling link", [&] { fs::create_symlink(tmp / "nowhere", temp); }},
      {"a link to a folder", [&] { fs::create_directory_symlink(tmp.path(), temp); }},
      {"an empty folder", [&] { fs::create_directory(temp); }},
  };
  for (const auto& [what, plant] : stale) {
    plant();
    // The label doubles as the content, so each round proves that its own write reached the target
    // and not an earlier one.
    auto r = write_atomic(target, what);
    ASSERT_TRUE(r) << what << ": " << r.error();
    EXPECT_EQ(read_file(target), what);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"}) << what;
  }
}

// A state file is the person's alone whatever the umask, and one that was open to others before
// is replaced by a private one.
TEST(AtomicWrite, CreatesPrivateFilesWhateverTheMask) {
  testkit::TempDir tmp;
  write_file(tmp / "old", "x");
  // Sets the mode explicitly, since the mode of a newly written file depends on the umask the
  // tests run under. Only the first round replaces this open file; later rounds find it private
  // already.
  ASSERT_EQ(::chmod((tmp / "old").c_str(), 0644), 0);
  // A file requested with mode 0666 would end as 0644, 0640 and 0664 under these masks, so a
  // writer that relied on the umask would fail in every round.
  for (const mode_t mask : {022, 027, 002}) {
    // The umask belongs to the whole process. It is put back before any ASSERT can leave the test,
    // so a failure doesn't change the modes of files made by later tests.
    mode_t was = ::umask(mask);
    auto made = write_atomic(tmp / "f", "x");
    auto replaced = write_atomic(tmp / "old", "y");
    ::umask(was);
    ASSERT_TRUE(made && replaced);
    for (const char* name : {"f", "old"}) {
      struct stat st;
      ASSERT_EQ(::stat((tmp / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name << " under umask " << mask;
    }
  }
}

TEST(AtomicWrite, JsonFormsAndReading) {
  testkit::TempDir tmp;
  // b is given before a, but json::Value writes its keys sorted. The number 1.0 must keep its
  // decimal part, so that it reads back as the same kind of number.
  json::Value v = {{"b", json::Value::array()}, {"a", {{"x", 1.0}}}};
  ASSERT_TRUE(write_json(tmp / "v.json", v));
  EXPECT_EQ(read_file(tmp / "v.json"), "{\n  \"a\": {\n    \"x\": 1.0\n  },\n  \"b\": []\n}");
  auto back = json::read_file(tmp / "v.json", 1024);
  ASSERT_TRUE(back && *back) << back.error();
  EXPECT_EQ(**back, v);

  // The ordered form keeps the order of insertion, so z stays ahead of a where json::Value would
  // swap them.
  json::Ordered o;
  o["z"] = "last first";
  o["a"] = json::Ordered::object();
  ASSERT_TRUE(write_json(tmp / "o.json", o));
  EXPECT_EQ(read_file(tmp / "o.json"), "{\n  \"z\": \"last first\",\n  \"a\": {}\n}");

}

TEST(ProjectOpen, StateFileFailures) {
  // Failures to read project.json or its encoding name the file; the parser's description
  // stands alone. artifacts.json reads the same way.
  testkit::TempDir tmp;
  fs::create_directories(tmp / "p");
  const fs::path file = tmp / "p" / "project.json";
  // The byte FF can't occur in UTF-8 at all. The encoding is checked before the text counts as
  // JSON, so the message names the file rather than a line and column.
  write_file(file, "{\"brief\": \"\xFF\"}");
  EXPECT_EQ(Project::open(tmp / "p").error(), file.string() + ": stream did not contain valid UTF-8");
  write_file(file, " {} {}");
  // After a leading space and {} comes another space, so the second document begins at the fifth
  // character. One complete value followed by more text is an error.
  EXPECT_EQ(Project::open(tmp / "p").error(), "trailing characters at line 1 column 5");
  // Repeated keys are read as before: the last one counts.
  write_file(file, R"({"brief": "old", "brief": "new"})");
  EXPECT_EQ(Project::open(tmp / "p")->brief().value(), "new");
  // C3 opens a two-byte character, but a quote follows it. The project file still holds valid JSON
  // from the step before, so opening succeeds and the error comes from the list.
  write_file(tmp / "p" / "artifacts.json", "[\"\xC3\"]");
  EXPECT_EQ(Project::open(tmp / "p")->artifacts().error(),
            (tmp / "p" / "artifacts.json").string() + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace noxel_core::workspace
