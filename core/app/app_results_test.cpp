/*
 * Checks the texts that leave a project: reading one artifact, saving a result into a folder
 * outside the app's data, and the finished work with its fingerprint. The fixture sets up a
 * project with a plan, and the tests add results to its folder by hand, so they decide which entry
 * is the newest and whether it carries a hash. Saved files are then read back from disk for name,
 * header, body and mode. The fingerprint tests change one thing at a time and compare with the
 * values seen before.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/app_internal.hpp"
#include "app/app_test_support.hpp"
#include "documents/look.hpp"
#include "stage/engine_test_support.hpp"
#include "testkit/as_person.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testing::put_hashed_result;
using testing::put_result;
using testkit::read_file;
using testing::write_text;

// Joined from pieces, so the complete token shape does not stand in the source text. After the
// prefix it has 20 + 16 = 36 letters and digits.
const std::string kTokenSecret = std::string("ghp_") + "A1r4J2o8K4t5Q9q5Q4v0" + "K1j0P3q6T6z6N6b0";

class AppResultTexts : public AppTest {
 protected:
  // "demo" with the two-step plan and a deck step; s1 ("Draft") is the final document step once it
  // has a result.
  void planned() {
    create("demo");
    plan::Plan p = engine::testing::two_steps();
    // The deck step depends on s1, so the plan has both a document and a deck for finished_work to
    // find.
    p.stages.push_back(plan::Stage{"deck", "Deck", "writer", "Make the deck.", {"s1"}, std::nullopt});
    auto stored = app().studio->set_plan(p, 5);
    ASSERT_TRUE(stored) << fmt::format("{}", fmt::join(stored.error(), " | "));
  }
  // Goes through the studio, so it may be called only while a project is open.
  fs::path root() { return app().studio->project().root(); }
  // Lies outside the app's data folder, like a folder that a person would choose. Calling it again
  // gives the same folder.
  fs::path folder() {
    fs::path f = outside() / "out";
    fs::create_directories(f);
    return f;
  }
};

TEST_F(AppResultTexts, ReadArtifactRefusesNamesBeforeTheDiskAndNamesAMissingFile) {
  // With no project open even a good name gets this answer, because the project is checked first.
  EXPECT_EQ(app().read_artifact("a.md").error(), "no project is open");
  create("demo");
  // A file outside the artifacts folder that a path-like name would reach.
  write_text(root() / "project-copy.md", "outside");
  // The third name leads exactly to the file written above. Without the name check that read would
  // succeed and the test would fail.
  for (const std::string name : {"", ".hidden", "../project-copy.md", "sub/a.md", "sub\\a.md"}) {
    auto read = app().read_artifact(name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), text::debug_quote(name) + " is not an artifact file name");
  }
  EXPECT_EQ(app().read_artifact("nope.md").error(), R"(no artifact named "nope.md")");
}

TEST_F(AppResultTexts, ReadArtifactIsScrubbedInPresentationMode) {
  create("demo");
  put_result(root(), "s1", "s1-1.md", "Kept in /home/ada/notes by ada@example.com");
  // The same file is read twice, first plain and then in presentation mode, which shows that the
  // scrubbing happens on reading and not in the stored text.
  EXPECT_EQ(*app().read_artifact("s1-1.md"), "Kept in /home/ada/notes by ada@example.com");
  app().set_presentation(true, "/home/ada");
  auto read = app().read_artifact("s1-1.md");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->find("/home/ada"), std::string::npos);
  EXPECT_NE(read->find("~/notes"), std::string::npos);
  EXPECT_EQ(read->find("ada@example.com"), std::string::npos);
}

// Needed because std::string(n, c) repeats a single byte, and "é" takes two in UTF-8.
std::string repeated_piece(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SavedFileBase, ReplacesCollapsesAndCuts) {
  struct Case {
    std::string project, title, base;
  };
  // "demo - " has 7 characters, so 93 of the title fit into the limit of 100. The same 93 for "é",
  // at two bytes each, shows that characters are counted and not bytes.
  const std::vector<Case> cases = {
      {"demo", "Draft", "demo - Draft"},
      {"demo", "Plan: a/b\nnext", "demo - Plan a b next"},
      {"demo", "  ends?!  ", "demo - ends"},
      {"demo", "Résumé_über-Ωmega", "demo - Résumé_über-Ωmega"},
      {"demo", "tab\there", "demo - tab here"},
      {"demo", std::string(150, 'x'), "demo - " + std::string(93, 'x')},
      {"demo", repeated_piece("é", 120), "demo - " + repeated_piece("é", 93)},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_file_base(c.project, c.title), c.base) << c.title;
}

TEST_F(AppResultTexts, SaveWritesTheHeaderNeverOverwritesAndJournals) {
  planned();
  put_result(root(), "s1", "s1-old.md", "Old text.");
  // Added after the old text, so this is the newest entry and the one that has to be saved.
  put_result(root(), "s1", "s1-new.md", "New text.\n");
  const fs::path out = folder();
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // The folder is typed in quotes with a space after them, so each round also tests the
    // trimming.
    auto saved = app().save_result_to_folder("s1", "\"" + out.string() + "\" ", outside(), kNow + i);
    ASSERT_TRUE(saved) << saved.error();
    names.push_back(fs::path(*saved).filename().string());
    EXPECT_EQ(fs::path(*saved).parent_path(), out);
  }
  // The first name has no number and the second copy gets 2, so there is no "demo - Draft 1.md".
  EXPECT_EQ(names, (std::vector<std::string>{"demo - Draft.md", "demo - Draft 2.md", "demo - Draft 3.md"}));
  EXPECT_EQ(read_file(out / "demo - Draft.md"), "---\nsource: Fernhive\nproject: demo\nstep: Draft\n---\n\nNew text.\n");
  auto events = app().studio->journal().events_since(0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->back().kind, "result.saved_to_folder");
  // Only the last event is compared. It belongs to the third save and holds the bare file name
  // without its folder.
  EXPECT_EQ(events->back().payload.dump(), R"({"file":"demo - Draft 3.md","stage":"s1"})");
}

TEST_F(AppResultTexts, SaveHeaderKeepsPunctuationButNotLineBreaks) {
  create("demo");
  plan::Plan p = engine::testing::two_steps();
  // One title for both rules: the file name loses the colon, the slash and the line break, while
  // the header loses only the line break.
  p.stages[0].title = "Plan: a/b\nnext";
  ASSERT_TRUE(app().studio->set_plan(p, 5));
  put_result(root(), "s1", "s1.md", "Body");
  auto saved = app().save_result_to_folder("s1", folder().string(), outside(), kNow);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::path(*saved).filename(), "demo - Plan a b next.md");
  EXPECT_EQ(read_file(*saved), "---\nsource: Fernhive\nproject: demo\nstep: Plan: a/b next\n---\n\nBody");
}

TEST_F(AppResultTexts, SaveRefusals) {
  planned();
  const fs::path out = folder();
  EXPECT_EQ(app().save_result_to_folder("s9", out.string(), outside(), kNow).error(), R"(there is no step "s9")");
  // Now s9 has a result but still no place in the plan, so the answer must stay the same as
  // before.
  put_result(root(), "s9", "s9.md", "Not a plan step.");
  EXPECT_EQ(app().save_result_to_folder("s9", out.string(), outside(), kNow).error(), R"(there is no step "s9")");
  // s2 is in the plan and only lacks a result, which is a different sentence from an unknown step.
  EXPECT_EQ(app().save_result_to_folder("s2", out.string(), outside(), kNow).error(), "this step has no result yet");
  put_result(root(), "s1", "s1.md", "Body");
  const fs::path missing = out / "missing";
  EXPECT_EQ(app().save_result_to_folder("s1", missing.string(), outside(), kNow).error(),
            "there is no folder at " + missing.string());
  write_text(out / "plain.txt", "x");
  EXPECT_EQ(app().save_result_to_folder("s1", (out / "plain.txt").string(), outside(), kNow).error(),
            (out / "plain.txt").string() + " is not a folder");
  // A link to a folder that could be written to is still refused, because the target is looked at
  // without following it.
  fs::create_directory_symlink(out, outside() / "linked");
  EXPECT_EQ(app().save_result_to_folder("s1", (outside() / "linked").string(), outside(), kNow).error(),
            (outside() / "linked").string() + " is not a folder");
}

// Each folder that cannot take the file gets one sentence that names the folder or the file the
// person asked for (never the hidden file the bytes are first written to) and, where it helps,
// what to do; nothing is left behind.
TEST_F(AppResultTexts, AFolderThatCannotTakeTheFileIsNamedWithAdvice) {
  planned();
  put_result(root(), "s1", "s1.md", "Body");
  const fs::path out = folder();
  struct Case {
    std::string what;
    std::function<fs::path()> plant;  // gives the folder as typed
    std::function<std::string(const fs::path&)> sentence;
  };
  const std::vector<Case> cases = {
      {"read-only folder",
       [&] {
         // Mode 0555 still lets the folder be listed and entered, so opening it works and only
         // making the file in it fails.
         fs::create_directories(out / "locked");
         ::chmod((out / "locked").c_str(), 0555);
         return out / "locked";
       },
       [](const fs::path& typed) {
         return "cannot write " + (typed / "demo - Draft.md").string() +
                ": Permission denied (os error 13). Check the folder's permissions, or choose another folder.";
       }},
      {"missing folder", [&] { return out / "absent" / "inner"; },
       [](const fs::path& typed) { return "there is no folder at " + typed.string(); }},
      {"a file where the folder should be",
       [&] {
         // A path that goes on below a plain file cannot be looked up at all, so it gets the
         // sentence for a missing folder and not the one for something that is no folder.
         write_text(out / "file", "x");
         return out / "file" / "inner";
       },
       [](const fs::path& typed) { return "there is no folder at " + typed.string(); }},
  };
  for (const auto& c : cases) {
    const fs::path typed = c.plant();
    // The read-only case needs an ordinary user, since the permission bits do not hold back the
    // superuser.
    const std::string said = testkit::as_person(outside(), [&] {
      auto saved = app().save_result_to_folder("s1", typed.string(), outside(), kNow);
      return saved ? "(saved)" : saved.error();
    });
    EXPECT_EQ(said, c.sentence(typed)) << c.what;
    EXPECT_EQ(said.find("-tmp"), std::string::npos) << c.what;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(out)) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  // The "absent" folder is not in the list either: a failed save makes no missing folders.
  EXPECT_EQ(left, (std::vector<std::string>{"file", "locked"})) << "no temporary file is left";
}

// A result saved into the person's own folder is made as any program makes a file there: with the
// umask's bits, like the files around it.
TEST_F(AppResultTexts, ASavedResultFollowsTheUmask) {
  planned();
  put_result(root(), "s1", "s1.md", "Body");
  const fs::path out = folder();
  // Pairs of umask and expected mode, starting from 0666: 022 leaves 0644, 077 leaves 0600 and 002
  // leaves 0664.
  const std::vector<std::pair<mode_t, mode_t>> cases = {{022, 0644}, {077, 0600}, {002, 0664}};
  for (const auto& [mask, mode] : cases) {
    // The umask belongs to the whole process. It is put back before the first ASSERT, so a failed
    // save cannot leave it changed for other tests.
    const mode_t was = ::umask(mask);
    auto saved = app().save_result_to_folder("s1", out.string(), outside(), kNow);
    ::umask(was);
    ASSERT_TRUE(saved) << saved.error();
    struct stat st {};
    ASSERT_EQ(::stat(saved->c_str(), &st), 0);
    // The mask 07777 drops the bits for the file type, so only the permission bits and the special
    // bits are compared.
    EXPECT_EQ(st.st_mode & 07777, mode) << "umask " << mask;
  }
}

TEST_F(AppResultTexts, SaveGivesUpAfterTheNineHundredNinetyNinthName) {
  planned();
  put_result(root(), "s1", "s1.md", "Body");
  const fs::path out = folder();
  write_text(out / "demo - Draft.md", "");
  // With the unnumbered file above these are 1 + 998 = 999 names, which uses up the limit exactly.
  for (int n = 2; n <= 999; ++n) write_text(out / fmt::format("demo - Draft {}.md", n), "");
  EXPECT_EQ(app().save_result_to_folder("s1", out.string(), outside(), kNow).error(),
            "too many files of that name in the folder");
}

TEST_F(AppResultTexts, SaveRefusesASecretButKeepsPersonalDataAndFindsHomeFolders) {
  planned();
  const fs::path home = outside() / "home";
  fs::create_directories(home / "Desktop");
  put_result(root(), "s1", "s1-a.md", fmt::format("key {}\n", kTokenSecret));
  EXPECT_EQ(app().save_result_to_folder("s1", "~/Desktop", home, kNow).error(),
            "Not saved: the result contains what looks like a secret");
  // Nothing may have been written before the secret was found, not even for a moment under another
  // name that stays behind.
  EXPECT_TRUE(fs::is_empty(home / "Desktop"));
  const std::string personal = "Written in " + home.string() + "/work by ada@example.com\n";
  // A newer result for the same step, so the text with the secret is no longer the one that is
  // saved.
  put_result(root(), "s1", "s1-b.md", personal);
  // Single quotes around the path: they have to go before "~/" can be recognised.
  auto saved = app().save_result_to_folder("s1", "'~/Desktop'", home, kNow);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::path(*saved), home / "Desktop" / "demo - Draft.md");
  EXPECT_TRUE(read_file(*saved).ends_with(personal));
  // In presentation mode the saved text is the scrubbed one.
  app().set_presentation(true, home.string());
  auto scrubbed = app().save_result_to_folder("s1", "~/Desktop", home, kNow);
  ASSERT_TRUE(scrubbed) << scrubbed.error();
  EXPECT_NE(read_file(*scrubbed).find("Written in ~/work"), std::string::npos);
}

TEST_F(AppResultTexts, FingerprintFollowsTheResultTheLookTheLogoAndKeynote) {
  planned();
  auto first = app().finished_work();
  ASSERT_TRUE(first) << first.error();
  // A SHA-256 in hexadecimal has 64 digits. It is there even before a step has a result, since the
  // format tag is counted from the start.
  EXPECT_EQ(first->fingerprint.size(), 64u);
  EXPECT_FALSE(first->document);
  std::vector<std::string> seen{first->fingerprint};
  // Compares with all the earlier fingerprints and not just the last, so a change that leads back
  // to an old value is caught as well.
  auto changes = [&](const std::string& what) {
    auto now = app().finished_work();
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(std::ranges::count(seen, now->fingerprint), 0) << what;
    seen.push_back(now->fingerprint);
  };
  put_hashed_result(root(), "s1", "s1-1.md", "First draft.");
  changes("first result");
  EXPECT_EQ(app().finished_work()->document, "First draft.");
  put_hashed_result(root(), "s1", "s1-2.md", "Second draft.");
  changes("newer result");
  EXPECT_EQ(app().finished_work()->document, "Second draft.");
  // Gives the saved entry a look, where nothing was saved before. The logo step below saves the
  // same entry again, so there only the logo differs.
  look::Saved starter = look::starters().front().second;
  starter.look = look::Look::defaults();
  ASSERT_TRUE(look::save(root(), starter, std::nullopt));
  changes("look");
  ASSERT_TRUE(look::save(root(), starter, std::string("\x89PNG fake")));
  changes("logo");
  ASSERT_TRUE(app().set_keynote(true, kNow));
  changes("keynote");
  put_hashed_result(root(), "deck", "deck-1.md", "# Slides");
  changes("deck result");
  EXPECT_EQ(app().finished_work()->deck, "# Slides");
  // A newest entry without a hash adds nothing and gives no text.
  put_result(root(), "s1", "s1-3.md", "Unhashed.");
  changes("unhashed result");
  EXPECT_FALSE(app().finished_work()->document);
}

TEST_F(AppResultTexts, FingerprintIsTheSameInPresentationModeAndTheTextsAreScrubbed) {
  planned();
  put_hashed_result(root(), "s1", "s1-1.md", "Kept in /home/ada/x.");
  auto plain = app().finished_work();
  // Only this setting changes between the two calls, so the equal fingerprints show that the text
  // shown plays no part in them.
  app().set_presentation(true, "/home/ada");
  auto shown = app().finished_work();
  ASSERT_TRUE(plain && shown);
  EXPECT_EQ(plain->fingerprint, shown->fingerprint);
  EXPECT_EQ(shown->document, "Kept in ~/x.");
  // A result that cannot be read is left out, its hash still counted.
  fs::remove(root() / "artifacts" / "s1-1.md");
  auto unread = app().finished_work();
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_FALSE(unread->document);
  EXPECT_EQ(unread->fingerprint, plain->fingerprint);
}

}  // namespace
}  // namespace noxel_core::app
