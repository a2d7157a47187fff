/*
 * Checks owner notes and memory notes through the App facade, looking at the returned JSON, the
 * files on disk and the open project's journal. Owner notes need an open project and leave one
 * event for each accepted change, while memory notes work without a project and leave none. Both
 * go through the same notes store, so the limits and their error sentences are tested side by
 * side. Ids are given per file starting at "n1", which is why the tests can name a note without
 * reading its id back.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "store/flow_test_support.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testkit::read_file;

using AppNotes = AppTest;

// The same step "s1" is refused before a plan is set and accepted after it, which shows that the
// plan is consulted on each call.
TEST_F(AppNotes, OwnerNotesNeedAnOpenProjectAndAStepOfThePlan) {
  EXPECT_EQ(app().add_note("", "Keep it short.", kNow).error(), "no project is open");
  EXPECT_EQ(app().replace_note("n1", "x", kNow).error(), "no project is open");
  EXPECT_EQ(app().remove_note("n1", kNow).error(), "no project is open");
  create("p");
  EXPECT_EQ(app().add_note("s1", "x", kNow).error(), "there is no step \"s1\" in the plan") << "no plan yet";
  auto whole = app().add_note("", "Keep it short.", kNow);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, (json::Value{{"at", kNow}, {"id", "n1"}, {"stage", ""}, {"text", "Keep it short."}}));
  ASSERT_TRUE(app().studio->set_plan(flow::testing::two_step_plan(), 10));
  // Step ids are matched by case: the plan has "s1", not "S1".
  EXPECT_EQ(app().add_note("S1", "x", kNow).error(), "there is no step \"S1\" in the plan");
  auto for_step = app().add_note("s1", "  Cite the figures.  ", kNow + 1);
  ASSERT_TRUE(for_step) << for_step.error();
  EXPECT_EQ((*for_step)["stage"], "s1");
  // The stored text is trimmed at both ends.
  EXPECT_EQ((*for_step)["text"], "Cite the figures.");
}

// Creating the project may already have journaled events, so positions are counted from `before`:
// the three changes sit at `before`, `before + 1` and `before + 2`.
TEST_F(AppNotes, EachOwnerNoteChangeJournalsOneEventAfterTheFile) {
  create("p");
  auto before = kinds().size();
  ASSERT_TRUE(app().add_note("", "First.", kNow));
  auto changed = app().replace_note("n1", "First, revised.", kNow + 7);
  ASSERT_TRUE(changed) << changed.error();
  // Replacing a note moves its time to that of the change.
  EXPECT_EQ((*changed)["at"], kNow + 7);
  ASSERT_TRUE(app().remove_note("n1", kNow + 8));
  auto events = app().studio->journal().events_since(0).value();
  ASSERT_EQ(events.size(), before + 3);
  EXPECT_EQ(events[before].kind, "note.added");
  EXPECT_EQ(events[before].payload, (json::Value{{"id", "n1"}, {"stage", ""}, {"text", "First."}}));
  EXPECT_EQ(events[before + 1].kind, "note.updated");
  EXPECT_EQ(events[before + 1].payload["text"], "First, revised.");
  EXPECT_EQ(events[before + 2].kind, "note.removed");
  EXPECT_EQ(events[before + 2].payload, (json::Value{{"id", "n1"}}));

  // Refused changes write nothing and journal nothing.
  const std::string file = read_file(projects() / "p" / "notes.json");
  // "n1" was removed above, so its id is unknown again and a second removal is refused.
  EXPECT_EQ(app().remove_note("n1", kNow).error(), "there is no note \"n1\"");
  EXPECT_EQ(app().replace_note("n9", "x", kNow).error(), "there is no note \"n9\"");
  EXPECT_EQ(app().add_note("", "   ", kNow).error(), "a note cannot be empty");
  // Comparing the bytes and the event count together covers both halves of a change, the file and
  // the journal.
  EXPECT_EQ(read_file(projects() / "p" / "notes.json"), file);
  EXPECT_EQ(kinds().size(), before + 3);
}

// The length limit is inclusive: 2000 characters pass and 2001 do not.
TEST_F(AppNotes, TheLengthAndCountLimitsHoldForOwnerAndMemoryNotes) {
  create("p");
  const std::string longest(2000, 'x');
  const std::string too_long(2001, 'x');
  EXPECT_TRUE(app().add_note("", longest, kNow));
  EXPECT_EQ(app().add_note("", too_long, kNow).error(), "a note can be at most 2000 characters");
  EXPECT_TRUE(app().memory_save(longest, std::nullopt, kNow));
  EXPECT_EQ(app().memory_save(too_long, std::nullopt, kNow).error(), "a note can be at most 2000 characters");
  // Starts at 2 because the longest note is already the first in each file; the refused one was
  // not counted. After 30 both lists are full, and the next note is the 31st.
  for (int i = 2; i <= 30; ++i) {
    ASSERT_TRUE(app().add_note("", "owner " + std::to_string(i), kNow));
    ASSERT_TRUE(app().memory_save("memory " + std::to_string(i), std::nullopt, kNow));
  }
  EXPECT_EQ(app().add_note("", "one more", kNow).error(), "a project keeps at most 30 notes. Remove one first");
  EXPECT_EQ(app().memory_save("one more", std::nullopt, kNow).error(),
            "a project keeps at most 30 notes. Remove one first");
}

// The first half runs with no project open. "p" is created only later, so that there is a journal
// to compare before and after a memory note is removed.
TEST_F(AppNotes, MemoryNotesLiveBesideTheProjectsFolderWithoutAProjectOrJournal) {
  EXPECT_EQ(app().memory_list().value(), json::Value::array()) << "no memory.json yet";
  std::filesystem::create_directories(data());  // the app data folder exists from start-up
  auto saved = app().memory_save("Write in British English.", std::nullopt, kNow);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["id"], "n1");
  EXPECT_EQ((*saved)["stage"], "");
  EXPECT_TRUE(std::filesystem::exists(data() / "memory.json"));
  auto changed = app().memory_save("Write in plain English.", "n1", kNow + 1);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(app().memory_list().value(),
            (json::Value::array({{{"at", kNow + 1}, {"id", "n1"}, {"stage", ""}, {"text", "Write in plain English."}}})));
  // An unknown id is an error; the text is not added as a new note.
  EXPECT_EQ(app().memory_save("x", "n7", kNow).error(), "there is no note \"n7\"");

  create("p");
  auto before = kinds();
  const std::string file = read_file(data() / "memory.json");
  EXPECT_EQ(app().memory_remove("n2").error(), "there is no note \"n2\"");
  // A refused removal leaves the file byte for byte the same.
  EXPECT_EQ(read_file(data() / "memory.json"), file);
  ASSERT_TRUE(app().memory_remove("n1"));
  EXPECT_EQ(app().memory_list().value(), json::Value::array());
  EXPECT_EQ(kinds(), before) << "memory notes are not journaled";
}

// Uses a bare App in place of the fixture, because the fixture's projects folder has a parent.
// "projects" is a single relative part with an empty parent path, so all three calls stop before a
// notes file is opened.
TEST(AppMemoryNotes, AProjectsFolderWithoutAParentHasNoDataFolder) {
  App app;
  app.root = "projects";
  EXPECT_EQ(app.memory_list().error(), "the app's data folder is unknown");
  EXPECT_EQ(app.memory_save("x", std::nullopt, 1).error(), "the app's data folder is unknown");
  EXPECT_EQ(app.memory_remove("n1").error(), "the app's data folder is unknown");
}

}  // namespace
}  // namespace noxel_core::app
