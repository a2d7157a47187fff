#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "documents/clientfiles.hpp"
#include "documents/clientfiles_test_support.hpp"
#include "documents/look.hpp"
#include "sources/reader.hpp"
#include "sources/sources.hpp"
#include "stage/engine_test_support.hpp"
#include "testkit/refusal.hpp"
#include "util/hash.hpp"

// Told when an export waits for its turn at a folder another call is making.
namespace {
std::function<void(const char*)> export_waiting;
}
extern "C" void noxel_export_waiting(const char* folder) {
  if (export_waiting) export_waiting(folder);
}
// Typst's time limit for a test, in milliseconds; 0 keeps the one given.
namespace {
long typst_limit_ms = 0;
}
extern "C" long noxel_typst_limit_ms() { return typst_limit_ms; }

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testing::put_hashed_result;
using testing::write_text;
using testkit::read_file;

const std::string kKeyLike = std::string("ghp_") + "A1b2C3d4E5f6G7h8I9j0" + "K1l2M3n4O5p6Q7r8";

class AppExportFiles : public AppTest {
 protected:
  fs::path root() { return app().studio->project().root(); }
  void planned() {
    create("demo");
    ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  }
  // Both steps of the plan with a hashed result; s1 is the final document.
  void finished(const std::string& draft) {
    planned();
    put_hashed_result(root(), "s1", "s1-1.md", draft);
    put_hashed_result(root(), "s2", "s2-1.md", "Checked.");
  }
  // A Typst stand-in that writes a small PDF.
  fs::path fake_typst() {
    const fs::path path = outside() / "typst";
    write_text(path, "#!/bin/sh\nprintf '%%PDF-1.7 fake' > \"$5\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<fs::path> final_folders() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(root() / "exports", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("final-")) out.push_back(it->path());
    return out;
  }
  void note_event(const std::string& text) {
    ASSERT_TRUE(app().studio->journal().append(
        "note.added", json::Value{{"id", "n1"}, {"stage", "s1"}, {"text", text}}, static_cast<std::int64_t>(kNow)));
  }
};

TEST(MadeFiles, OneFilePerKindInKindOrderWithoutLockFiles) {
  testkit::TempDir dir;
  const fs::path f = dir.path();
  EXPECT_EQ(made_files(f / "missing"), json::Value::array());
  for (const char* name : {"~$Final.docx", "notes.json", "Deck.pptx", "Final.key", "Sheet.xlsx", "Final.pdf"})
    write_text(f / name, "x");
  auto listed = made_files(f);
  std::vector<std::string> kinds;
  for (const auto& item : listed) kinds.push_back(item["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"sheet", "pdf", "deck", "keynote"}));
  EXPECT_EQ(listed[0]["path"], (f / "Sheet.xlsx").string());
  write_text(f / "Final.docx", "x");
  listed = made_files(f);
  EXPECT_EQ(listed[0], (json::Value{{"kind", "word"}, {"path", (f / "Final.docx").string()}}));
}

TEST_F(AppExportFiles, DecisionLogIsWrittenUnlessItHoldsAKeyLikeString) {
  EXPECT_EQ(app().export_decision_log(kNow).error(), "no project is open");
  planned();
  note_event("Write to ada@example.com about /home/ada/plans.");
  auto written = app().export_decision_log(kNow);
  ASSERT_TRUE(written) << written.error();
  const fs::path path = root() / "exports" / fmt::format("decision-log-{}.md", kNow);
  EXPECT_EQ((*written)["path"], path.string());
  EXPECT_EQ(read_file(path), (*written)["text"].get<std::string>());
  EXPECT_NE(read_file(path).find("ada@example.com"), std::string::npos);

  note_event(fmt::format("Use the key {}", kKeyLike));
  EXPECT_EQ(app().export_decision_log(kNow + 1).error(), "Decision log blocked: possible secret");
  EXPECT_FALSE(fs::exists(root() / "exports" / fmt::format("decision-log-{}.md", kNow + 1)));
}

TEST_F(AppExportFiles, UsageCsvIsWrittenUnderTheRequestTime) {
  EXPECT_EQ(app().export_usage_csv(kNow).error(), "no project is open");
  planned();
  auto path = app().export_usage_csv(kNow);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (root() / "exports" / fmt::format("usage-{}.csv", kNow)).string());
  EXPECT_FALSE(read_file(*path).empty());
}

TEST_F(AppExportFiles, FinalFilesAreMadeOnceAndListedAgainWithTheirNotes) {
  planned();
  put_hashed_result(root(), "s1", "s1-1.md", "# Report\n\nIntro.\n\n## Still open before sending\n\n- the date\n");
  // s2 has no result yet: the empty answer, and nothing is touched.
  auto none = app().final_files(clientfiles::Tools{});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), R"({"files":[],"notes":[],"open":""})");
  EXPECT_FALSE(fs::exists(root() / "exports"));

  put_hashed_result(root(), "s2", "s2-1.md", "Checked.");
  auto first = app().final_files(clientfiles::Tools{});
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE((*first)["files"].empty());
  EXPECT_EQ((*first)["files"][0]["kind"], "word");
  EXPECT_EQ((*first)["open"], "- the date");
  ASSERT_EQ(final_folders().size(), 1u);
  const fs::path folder = final_folders()[0];
  // A note of our own in the kept notes shows that the second call made nothing.
  write_text(folder / "export-notes.json", R"(["kept note"])");
  auto again = app().final_files(clientfiles::Tools{});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["notes"], json::Value({"kept note"}));
  EXPECT_EQ((*again)["files"], (*first)["files"]);

  // Typst found later: a new folder, with the PDF.
  auto with_pdf = app().final_files(clientfiles::Tools{fake_typst(), false});
  ASSERT_TRUE(with_pdf) << with_pdf.error();
  EXPECT_EQ(final_folders().size(), 2u);
  bool pdf = false;
  for (const auto& file : (*with_pdf)["files"]) pdf = pdf || file["kind"] == "pdf";
  EXPECT_TRUE(pdf);
}

TEST_F(AppExportFiles, FinalFilesOfEachModeAreKeptApart) {
  finished("# Report\n\nWritten in /home/ada/work.\n");
  auto plain = app().final_files(clientfiles::Tools{});
  ASSERT_TRUE(plain) << plain.error();
  app().set_presentation(true, "/home/ada");
  auto shown = app().final_files(clientfiles::Tools{});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(final_folders().size(), 2u);
  EXPECT_NE((*shown)["files"][0]["path"], (*plain)["files"][0]["path"]);
  // Back to each mode: its own folder again, nothing new made.
  app().set_presentation(false, "");
  EXPECT_EQ(app().final_files(clientfiles::Tools{})->at("files"), (*plain)["files"]);
  app().set_presentation(true, "/home/ada");
  EXPECT_EQ(app().final_files(clientfiles::Tools{})->at("files"), (*shown)["files"]);
  EXPECT_EQ(final_folders().size(), 2u);
}

TEST_F(AppExportFiles, KeynoteIsAllowedOnlyForTheApprovedPlan) {
  const clientfiles::Tools offered{std::nullopt, true};
  EXPECT_FALSE(app().file_tools(offered).keynote);
  create("demo");
  plan::Plan p = engine::testing::two_steps();
  p.stages.push_back(plan::Stage{"deck", "Deck", "writer", "Make the deck.", {"s1"}, std::nullopt});
  ASSERT_TRUE(app().studio->set_plan(p, 5));
  ASSERT_TRUE(app().set_keynote(true, kNow));
  EXPECT_FALSE(app().file_tools(offered).keynote);  // not approved
  ASSERT_TRUE(app().approve("Ada", kNow));
  EXPECT_TRUE(app().file_tools(offered).keynote);
  EXPECT_FALSE(app().file_tools(clientfiles::Tools{}).keynote);
  ASSERT_TRUE(app().set_web_research(true, kNow));  // the plan changed since the approval
  EXPECT_FALSE(app().file_tools(offered).keynote);
}

TEST_F(AppExportFiles, ClientFilesOfChosenSteps) {
  EXPECT_EQ(app().export_client_files("s1", std::nullopt, "", {}, kNow).error(), "no project is open");
  planned();
  EXPECT_EQ(app().export_client_files(std::nullopt, std::nullopt, "", {}, kNow).error(),
            "choose a step for the document or for the deck");
  EXPECT_EQ(app().export_client_files("s1", std::nullopt, "", {}, kNow).error(), "the step s1 has no result yet");
  put_hashed_result(root(), "s1", "s1-1.md", "# Old\n\nOld text.\n");
  put_hashed_result(root(), "s1", "s1-2.md", "# New\n\nNew text.\n");
  // Only the newer result can be read: the older one would fail the export.
  fs::remove(root() / "artifacts" / "s1-1.md");
  auto made = app().export_client_files("s1", std::nullopt, "For the board", {}, kNow);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["folder"], (root() / "exports" / fmt::format("client-{}", kNow)).string());
  ASSERT_FALSE((*made)["files"].empty());
  const std::string word = read_file((*made)["files"][0]["path"].get<std::string>());
  EXPECT_FALSE(word.empty());
  // A second in the same second takes the next free name; nothing is overwritten.
  auto twice = app().export_client_files("s1", std::nullopt, "", {}, kNow);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ((*twice)["folder"], (root() / "exports" / fmt::format("client-{} 2", kNow)).string());
  EXPECT_EQ(read_file((*made)["files"][0]["path"].get<std::string>()), word);
}

// A file where the exports folder belongs: every export says which folder it could not create, and
// why, in the system's words.
TEST_F(AppExportFiles, WhenExportsCannotBeMadeEachExportNamesTheFolder) {
  finished("# Report\n\nThe quarter went well.\n");
  write_text(root() / "exports", "not a folder");
  const auto error_of = [](const auto& result) { return result ? std::string("(no error)") : result.error(); };
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"final files", error_of(app().final_files(clientfiles::Tools{}))},
      {"client files", error_of(app().export_client_files("s1", std::nullopt, "", {}, kNow))},
      {"package", error_of(app().export_package("", clientfiles::Tools{}, kNow))},
      {"run report", error_of(app().export_run_report(clientfiles::Tools{}, kNow))},
      {"decision log", error_of(app().export_decision_log(kNow))},
      {"usage", error_of(app().export_usage_csv(kNow))},
  };
  for (const auto& [what, error] : errors) {
    EXPECT_TRUE(error.starts_with("cannot create " + (root() / "exports").string())) << what << ": " << error;
    EXPECT_TRUE(error.ends_with(": Not a directory (os error 20). A part of that path is a file, not a folder.") ||
                error.ends_with(": File exists (os error 17)"))
        << what << ": " << error;
    EXPECT_EQ(error.find("/."), std::string::npos) << what << " names a hidden work folder: " << error;
  }
}

// Everything the program makes inside the app data folder is the person's alone whatever the umask,
// and alike: folders 0700 and files 0600, those of the export folders (written by the program, by
// the document writers and by Typst) included.
TEST_F(AppExportFiles, EverythingInTheDataFolderIsMadeAlikeAndPrivate) {
  struct Masked {
    mode_t was = ::umask(022);
    ~Masked() { ::umask(was); }
  } masked;
  finished("# Report\n\nThe quarter went well.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  std::vector<IntakeItem> items;
  items.push_back(IntakeItem{"notes.txt", std::string("Figures from the call.")});
  auto kept = app().keep_prepared(App::prepare_files(std::move(items)));
  ASSERT_TRUE(kept) << kept.error();
  const clientfiles::Tools typst{fake_typst(), false};
  auto package = app().export_package("", typst, kNow);
  ASSERT_TRUE(package) << package.error();
  ASSERT_TRUE(app().export_client_files("s1", std::nullopt, "", typst, kNow));
  ASSERT_TRUE(app().export_run_report(typst, kNow));
  ASSERT_TRUE(app().final_files(typst));
  ASSERT_TRUE(app().export_decision_log(kNow));
  ASSERT_TRUE(app().export_usage_csv(kNow));
  ASSERT_TRUE(app().memory_save("Use the short form.", std::nullopt, kNow));
  EXPECT_TRUE(fs::exists(root() / "exports" / fmt::format("package-{}", kNow) / "Run report.pdf"));

  // What the test itself wrote as results is left out; everything else is the program's.
  const std::set<fs::path> planted = {root() / "artifacts.json", root() / "artifacts" / "s1-1.md",
                                      root() / "artifacts" / "s2-1.md"};
  std::vector<std::string> unlike;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    if (planted.contains(entry.path())) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    const bool folder = S_ISDIR(st.st_mode);
    files += folder ? 0 : 1;
    if ((st.st_mode & 07777) != (folder ? 0700u : 0600u))
      unlike.push_back(fmt::format("{:o} {}", st.st_mode & 07777, entry.path().lexically_relative(data()).string()));
  }
  EXPECT_EQ(unlike, std::vector<std::string>{});
  EXPECT_GT(files, 20u) << "the exports and the project's own files were all looked at";
}

TEST_F(AppExportFiles, PackageWithoutTypstNotesItAndASecondInOneSecondTakesTheNextName) {
  finished("# Report\n\nThe quarter went well.\n");
  auto package = app().export_package("Open README.md.", clientfiles::Tools{}, kNow);
  ASSERT_TRUE(package) << package.error();
  ASSERT_FALSE((*package)["notes"].empty());
  EXPECT_TRUE((*package)["notes"][0].get<std::string>().starts_with("Run report PDF was not made: Typst is unavailable"));
  EXPECT_EQ((*package)["final"], "Draft");
  EXPECT_TRUE(fs::is_directory(root() / "exports" / fmt::format("package-{}", kNow)));
  EXPECT_FALSE(fs::exists(root() / "exports" / fmt::format(".final-package-{}", kNow)));
  auto again = app().export_package("", clientfiles::Tools{}, kNow);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["path"], (root() / "exports" / fmt::format("package-{} 2", kNow)).string());

  auto with_pdf = app().export_package("", clientfiles::Tools{fake_typst(), false}, kNow + 1);
  ASSERT_TRUE(with_pdf) << with_pdf.error();
  EXPECT_TRUE(fs::exists(root() / "exports" / fmt::format("package-{}", kNow + 1) / "Run report.pdf"));
  EXPECT_FALSE(fs::exists(root() / "exports" / fmt::format(".report-package-{}", kNow + 1)));
}

TEST_F(AppExportFiles, ALinkedExportsFolderIsRefusedByEveryExport) {
  finished("# Report\n\nThe quarter went well.\n");
  const fs::path elsewhere = outside() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root() / "exports");
  const std::string refusal = (root() / "exports").string() + " is a symbolic link";
  const clientfiles::Tools typst{fake_typst(), false};
  struct Case {
    const char* name;
    std::function<std::string()> run;
  } cases[] = {
      {"final files", [&] { return testkit::refusal(app().final_files(typst)); }},
      {"package", [&] { return testkit::refusal(app().export_package("", typst, kNow)); }},
      {"client files",
       [&] { return testkit::refusal(app().export_client_files("s1", std::nullopt, "", typst, kNow)); }},
      {"run report", [&] { return testkit::refusal(app().export_run_report(typst, kNow)); }},
      {"decision log", [&] { return testkit::refusal(app().export_decision_log(kNow)); }},
      {"usage", [&] { return testkit::refusal(app().export_usage_csv(kNow)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), refusal) << c.name;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(AppExportFiles, ATimedNameThatIsTakenGetsTheNextFreeOne) {
  planned();
  auto first_log = app().export_decision_log(kNow);
  ASSERT_TRUE(first_log) << first_log.error();
  note_event("A second thought.");
  auto second_log = app().export_decision_log(kNow);
  ASSERT_TRUE(second_log) << second_log.error();
  const fs::path exports = root() / "exports";
  EXPECT_EQ((*second_log)["path"], (exports / fmt::format("decision-log-{} 2.md", kNow)).string());
  EXPECT_EQ(read_file(exports / fmt::format("decision-log-{}.md", kNow)), (*first_log)["text"].get<std::string>());
  EXPECT_EQ(read_file(exports / fmt::format("decision-log-{} 2.md", kNow)), (*second_log)["text"].get<std::string>());

  // A link planted under the name is a taken name: the file it points to stays as it was.
  write_text(outside() / "private.csv", "private");
  fs::create_symlink(outside() / "private.csv", exports / fmt::format("usage-{}.csv", kNow));
  auto usage = app().export_usage_csv(kNow);
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_EQ(*usage, (exports / fmt::format("usage-{} 2.csv", kNow)).string());
  EXPECT_EQ(read_file(outside() / "private.csv"), "private");
}

TEST_F(AppExportFiles, FinalFilesAreAWholeSetOrMadeAgain) {
  finished("# Report\n\n| Quarter | Sales |\n|---|---|\n| Q1 | 10 |\n");
  auto first = app().final_files(clientfiles::Tools{});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)["files"].size(), 2u);
  ASSERT_EQ(final_folders().size(), 1u);
  const fs::path folder = final_folders()[0];
  const std::string name = folder.filename().string();
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(root() / "exports")) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{name}) << "no staging folder is left";

  // A set cut short while it was made (only its Word file there) is never listed: the next
  // request makes the whole set again.
  fs::remove_all(folder);
  const fs::path staged = root() / "exports" / fmt::format(".{}.partial", name);
  write_text(staged / "demo-document.docx", "half");
  auto again = app().final_files(clientfiles::Tools{});
  ASSERT_TRUE(again) << again.error();
  std::vector<std::string> kinds;
  for (const auto& file : (*again)["files"]) kinds.push_back(file["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"word", "sheet"}));
  EXPECT_EQ((*again)["files"][0]["path"], (folder / "demo-document.docx").string());
  EXPECT_NE(read_file(folder / "demo-document.docx"), "half");
  EXPECT_TRUE(fs::exists(folder / "export-notes.json"));
  EXPECT_FALSE(fs::exists(staged));

  // A link in the place of the set's folder is refused, not listed.
  fs::remove_all(folder);
  fs::create_directories(outside() / "planted");
  write_text(outside() / "planted" / "x.docx", "x");
  fs::create_directory_symlink(outside() / "planted", folder);
  EXPECT_EQ(testkit::refusal(app().final_files(clientfiles::Tools{})), folder.string() + " is a symbolic link");
}

TEST_F(AppExportFiles, PackageWithASecretInASourceIsNotMade) {
  finished("# Report\n\nFine.\n");
  auto store = sources::SourceStore::open(root());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->import_with("keys.txt", fmt::format("token {}\n", kKeyLike), {}, ""));
  auto package = app().export_package("", clientfiles::Tools{}, kNow);
  ASSERT_FALSE(package);
  EXPECT_TRUE(package.error().starts_with("Secrets([\"")) << package.error();
  EXPECT_FALSE(fs::exists(root() / "exports" / fmt::format("package-{}", kNow)));
}

// A latch a test waits on for something another thread does, and lets go of from there.
class Signal {
 public:
  void raise() {
    std::lock_guard held(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock held(mutex_);
    changed_.wait(held, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// The answers to the same finished work come from what was made: a repeat parses nothing, and a
// text refused once is refused again without a parse.
TEST_F(AppExportFiles, TheSameFinishedWorkIsParsedOnce) {
  clientfiles::testing::Hooks hooks;
  int parses = 0;
  clientfiles::testing::on_parsing = [&] { ++parses; };
  finished("# Report\n\nIntro.\n\n## Still open before sending\n\n- the date\n");
  auto first = app().final_files(clientfiles::Tools{});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["open"], "- the date");
  EXPECT_EQ(parses, 1);
  auto again = app().final_files(clientfiles::Tools{});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(parses, 1);

  std::string columns = "|";
  std::string rule = "|";
  for (int i = 0; i < 33; ++i) {
    columns += " c |";
    rule += "---|";
  }
  put_hashed_result(root(), "s1", "s1-2.md", "# Report\n\n" + columns + "\n" + rule + "\n");
  auto refused = app().final_files(clientfiles::Tools{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Office tables support at most 32 columns");
  EXPECT_EQ(parses, 2);
  EXPECT_EQ(testkit::refusal(app().final_files(clientfiles::Tools{})), refused.error());
  EXPECT_EQ(parses, 2);
  EXPECT_EQ(final_folders().size(), 1u);
}

// Two requests for the same final set while it is made: the second waits for the first, which
// holds no app lock meanwhile (the state view answers), and then answers from what it made.
TEST_F(AppExportFiles, TwoRequestsForOneFinalSetMakeItOnceWithoutTheLock) {
  finished("# Report\n\nThe quarter in brief.\n");
  std::mutex app_lock;
  const auto locked = [&](const ExportWork::Step& step) {
    std::lock_guard held(app_lock);
    return step(app());
  };
  const auto request = [&] {
    auto work = [&] {
      std::lock_guard held(app_lock);
      return app().begin_final_files(clientfiles::Tools{});
    }();
    if (!work) return Result<json::Value>(std::unexpected(work.error()));
    return std::move(*work).run(locked);
  };
  clientfiles::testing::Hooks hooks;
  int parses = 0;
  int writings = 0;
  Signal writing;
  Signal waiting;
  Signal release;
  clientfiles::testing::on_parsing = [&] { ++parses; };
  clientfiles::testing::on_writing = [&](const fs::path&) {
    ++writings;
    writing.raise();
    release.wait();
  };
  export_waiting = [&](const char*) { waiting.raise(); };
  Result<json::Value> first = std::unexpected(std::string("not answered"));
  Result<json::Value> second = std::unexpected(std::string("not answered"));
  std::thread one([&] { first = request(); });
  writing.wait();
  {
    std::unique_lock held(app_lock, std::try_to_lock);
    EXPECT_TRUE(held.owns_lock()) << "the app lock is free while the files are made";
    if (held.owns_lock()) {
      auto state = app().state("live");
      EXPECT_TRUE(state) << state.error();
    }
  }
  std::thread two([&] { second = request(); });
  waiting.wait();
  release.raise();
  one.join();
  two.join();
  export_waiting = nullptr;
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE((*first)["files"].empty());
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(writings, 1);
  EXPECT_EQ(final_folders().size(), 1u);
}

// Work begun in one project whose files are ready after another was opened: nothing goes into the
// other project, the answer says why, and the first keeps only its final set (named by what it
// was made from), no timed export and no staging folder.
// Work the person began is finished in the project it began in, though another project was opened
// meanwhile: its files are in that project's exports, and nothing is written into the other.
TEST_F(AppExportFiles, WorkOfAProjectNoLongerOpenIsFinishedInIt) {
  finished("# Report\n\nThe quarter in brief.\n");
  const fs::path first = root();
  const clientfiles::Tools typst{fake_typst(), false};
  struct Case {
    std::string name;
    std::function<Result<ExportWork>()> begin;
    std::string made;  // how the made folder's name begins
  };
  const std::vector<Case> cases = {
      {"final files", [&] { return app().begin_final_files(typst); }, "final-"},
      {"client files", [&] { return app().begin_export_client_files("s1", std::nullopt, "", typst, kNow); }, "client-"},
      {"package", [&] { return app().begin_export_package("", typst, kNow); }, "package-"},
      {"run report", [&] { return app().begin_export_run_report(typst, kNow); }, "run-report-"},
  };
  int other = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(app().open_project("demo"));
    auto work = c.begin();
    ASSERT_TRUE(work) << c.name << ": " << work.error();
    create(fmt::format("other-{}", ++other));
    const fs::path elsewhere = root();
    auto answer = std::move(*work).run([&](const ExportWork::Step& step) { return step(app()); });
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_FALSE(fs::exists(elsewhere / "exports")) << c.name;
    bool made = false;
    for (const auto& entry : fs::directory_iterator(first / "exports")) {
      const std::string name = entry.path().filename();
      EXPECT_FALSE(name.starts_with(".")) << c.name << ": " << entry.path();
      made = made || name.starts_with(c.made);
    }
    EXPECT_TRUE(made) << c.name;
  }
}

// An export refused after its folder was made (the PDF's logo cannot be written) leaves nothing in
// `exports`: not the Word file made before, not a staging folder.
TEST_F(AppExportFiles, ARefusedExportLeavesNothingInExports) {
  finished("# Report\n\nThe quarter in brief.\n");
  look::Saved saved = look::starters().front().second;
  saved.look = look::Look::defaults();
  ASSERT_TRUE(app().keep_template(saved, std::string("\x89PNG logo"), kNow));
  clientfiles::testing::Hooks hooks;
  clientfiles::testing::on_writing = [](const fs::path& made) {
    write_text(made / std::string(clientfiles::kWorkFolder), "in the way");
  };
  const clientfiles::Tools typst{fake_typst(), false};
  struct Case {
    std::string name;
    std::function<Result<json::Value>()> run;
  };
  const std::vector<Case> cases = {
      {"client files", [&] { return app().export_client_files("s1", std::nullopt, "", typst, kNow); }},
      {"final files", [&] { return app().final_files(typst); }},
  };
  for (const auto& c : cases) {
    auto answer = c.run();
    EXPECT_FALSE(answer) << c.name;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root() / "exports")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
  }
}

// A refusal of the moment (the reader could not be started) is not kept as the texts' answer: once
// the reader can run, the same texts make their files. The texts' own refusal is kept (above).
TEST_F(AppExportFiles, ARefusalOfTheMomentIsNotRemembered) {
  finished("# Report\n\nThe quarter in brief.\n");
  const fs::path reader = reader::program();
  reader::set_program(outside() / "no-reader-here");
  auto refused = app().final_files(clientfiles::Tools{});
  reader::set_program(reader);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(clientfiles::texts_own_refusal(refused.error())) << refused.error();
  auto made = app().final_files(clientfiles::Tools{});
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE((*made)["files"].empty());
}

// A set whose PDF was not made for a reason of the moment (Typst past its time limit) is answered
// with its note, and its PDF is tried again at the next request, added to the set as it stands: a
// file the person opened and changed meanwhile stays as they left it.
TEST_F(AppExportFiles, ASetWhosePdfRanPastItsTimeGetsItsPdfLater) {
  finished("# Report\n\nThe quarter in brief.\n");
  const fs::path typst = outside() / "typst";
  write_text(typst, "#!/bin/sh\nsleep 30\n");
  ::chmod(typst.c_str(), 0755);
  typst_limit_ms = 200;
  auto first = app().final_files(clientfiles::Tools{typst, false});
  typst_limit_ms = 0;
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)["notes"].size(), 1u) << first->dump();
  EXPECT_TRUE(clientfiles::momentary_note((*first)["notes"][0].get<std::string>())) << first->dump();
  for (const auto& file : (*first)["files"]) EXPECT_NE(file["kind"], "pdf");
  const fs::path word = (*first)["files"][0]["path"].get<std::string>();
  write_text(word, "changed by the person");

  write_text(typst, "#!/bin/sh\nprintf '%%PDF-1.7 fake' > \"$5\"\n");
  auto again = app().final_files(clientfiles::Tools{typst, false});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["notes"], json::Value::array());
  bool pdf = false;
  for (const auto& file : (*again)["files"]) pdf = pdf || file["kind"] == "pdf";
  EXPECT_TRUE(pdf) << again->dump();
  EXPECT_EQ(read_file(word), "changed by the person");
  EXPECT_EQ(final_folders().size(), 1u);
  // Whole now, it is answered as it stands.
  auto kept = app().final_files(clientfiles::Tools{typst, false});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *again);
}

TEST(ExportLeftovers, OnlyTheProgramsStagingFormsAreLeftovers) {
  for (const char* name : {".report-package-1700000000", ".final-package-1700000000 2", ".client-1700000000.partial",
                           ".final-0123456789ab.partial", ".run-report-42-1700000000", "package-1700000000.partial",
                           "package-1700000000 2.partial"})
    EXPECT_TRUE(export_leftover(name)) << name;
  for (const char* name : {"package-1700000000", "client-1700000000", "final-0123456789ab", "run-report-1700000000",
                           "decision-log-1700000000.md", ".report-", ".partial", "notes.partial", ".holiday.2024-12.tmp",
                           "mine.txt"})
    EXPECT_FALSE(export_leftover(name)) << name;
}

// An export ended by a kill while it writes leaves its staging folder; the next start knows it as
// the program's own and removes it, and nothing else of the folder.
TEST_F(AppExportFiles, WhatAKilledExportLeftIsClearedAtTheNextStart) {
  finished("# Report\n\nThe quarter in brief.\n");
  ASSERT_TRUE(app().export_client_files("s1", std::nullopt, "", {}, kNow));
  write_text(root() / "exports" / "mine.txt", "the person's own");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    clientfiles::testing::on_writing = [](const fs::path&) { ::kill(::getpid(), SIGKILL); };
    (void)app().export_client_files("s1", std::nullopt, "", {}, kNow + 1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::set<std::string> before;
  for (const auto& entry : fs::directory_iterator(root() / "exports")) before.insert(entry.path().filename());
  ASSERT_TRUE(before.contains(fmt::format(".client-{}.partial", kNow + 1))) << fmt::format("{}", fmt::join(before, ", "));
  EXPECT_EQ(clear_export_leftovers(root().parent_path()), 1u);
  std::set<std::string> after;
  for (const auto& entry : fs::directory_iterator(root() / "exports")) after.insert(entry.path().filename());
  EXPECT_EQ(after, (std::set<std::string>{fmt::format("client-{}", kNow), "mine.txt"}));
}

// A project renamed while an export of it is made keeps none of the export's staging folder: it is
// removed through the folder that held it, wherever that folder went.
TEST_F(AppExportFiles, AProjectRenamedDuringAnExportKeepsNothingOfIt) {
  finished("# Report\n\nThe quarter in brief.\n");
  const fs::path was = root();
  const fs::path renamed = was.parent_path() / "renamed";
  clientfiles::testing::Hooks hooks;
  clientfiles::testing::on_writing = [&](const fs::path&) { fs::rename(was, renamed); };
  auto answer = app().export_client_files("s1", std::nullopt, "", {}, kNow);
  EXPECT_FALSE(answer);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(renamed / "exports")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace noxel_core::app
