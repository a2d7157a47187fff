/*
 * Runs the project lifecycle on real folders: opening, creating, archiving, listing, and starting
 * a project from the sources of another. The tests act through the fixture's App, then compare
 * what lies on disk under projects() with what the App holds open, because a refused action has to
 * leave both as they were. AppCreateFrom prepares an original with three sources and leaves a
 * different project open, so a failed copy can be seen to change neither. The last test moves the
 * whole data folder away while a project is open and checks that later writes are refused.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "sources/roles.hpp"
#include "sources/sources.hpp"
#include "store/flow_test_support.hpp"
#include "store/journal.hpp"
#include "util/data_root.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testkit::read_file;
using testkit::write_file;

using AppProjects = AppTest;

TEST_F(AppProjects, OpenChecksTheNameBeforeLookingForTheFolder) {
  create("keep");
  // 64 characters is the upper limit of a valid name; the first refused case below has 65.
  const std::string longest(64, 'a');
  // A valid name reaches the project store, whose own answer comes back.
  auto missing = app().open_project(longest);
  ASSERT_FALSE(missing);
  // The missing folder must be reported in other words than a bad name, which shows that a name of
  // 64 characters got past the check.
  EXPECT_EQ(missing.error().find("is not a valid project name"), std::string::npos) << missing.error();
  EXPECT_EQ(app().open, "keep") << "a failed open leaves the open project";

  // `quoted` is the name as the sentence shows it: a quote mark and a line break come out escaped,
  // while the two bytes of é stay as they are.
  struct Case {
    std::string name;
    std::string quoted;
  } refused[] = {
      {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"v1.2", "\"v1.2\""},
      {"a/b", "\"a/b\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
  };
  for (const auto& c : refused) {
    auto opened = app().open_project(c.name);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.quoted + " is not a valid project name");
  }

  // An existing project of the longest name opens and replaces the open one.
  ASSERT_TRUE(app().create_project(longest, "b", kNow));
  // create_project has just left the longest name open, so "keep" is opened in between to make the
  // next open a real change.
  ASSERT_TRUE(app().open_project("keep"));
  auto opened = app().open_project(longest);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(app().open, longest);
  EXPECT_EQ(app().open_name(), longest);
  EXPECT_EQ(app().project_root().value(), projects() / longest);
}

TEST_F(AppProjects, CreateLeavesTheNameCheckToTheProjectStore) {
  auto made = app().create_project("two words", "b", kNow);
  ASSERT_FALSE(made);
  // This sentence is longer than the one open_project gives, which shows that the refusal came
  // from the project store.
  EXPECT_EQ(made.error(), "\"two words\" is not a valid project name. Use letters, digits, - and _ (up to 64).");
  EXPECT_FALSE(app().open);
  create("first");
  EXPECT_TRUE(std::filesystem::is_regular_file(projects() / "first" / "project.json"));
  EXPECT_EQ(app().open, "first");
  // Creating also attaches: the studio and the peer have to be there without a separate open.
  ASSERT_TRUE(app().studio);
  ASSERT_TRUE(app().peer);
}

TEST_F(AppProjects, AnArchivedNameIsRefusedUntilRestoredThenTheFolderIsTaken) {
  create("old");
  // Created last, so this is the open project while "old" is archived.
  create("current");
  ASSERT_TRUE(app().archive_project("old", kNow));
  EXPECT_EQ(read_file(projects() / "old" / "archived.json"), "{\"archived_at\":1700000000}");
  EXPECT_EQ(app().open, "current") << "archiving another project keeps the open one";
  EXPECT_EQ(app().create_project("old", "b", kNow).error(),
            "An archived project is named old. Restore it, or choose another name.");

  // Five more than the first time, so 1700000005 in the file shows that the mark was replaced and
  // not kept or added to.
  ASSERT_TRUE(app().archive_project("old", kNow + 5)) << "archiving twice rewrites the time";
  EXPECT_EQ(read_file(projects() / "old" / "archived.json"), "{\"archived_at\":1700000005}");
  ASSERT_TRUE(app().restore_project("old"));
  EXPECT_FALSE(std::filesystem::exists(projects() / "old" / "archived.json"));
  ASSERT_TRUE(app().restore_project("old")) << "restoring a project that is not archived succeeds";
  // With the mark gone the archive check lets the name through, and the refusal now comes from the
  // folder that still exists.
  auto again = app().create_project("old", "b", kNow);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("cannot create ")) << again.error();
  EXPECT_EQ(app().open, "current");
}

TEST_F(AppProjects, ArchivingTheOpenProjectClosesItAndAnArchivedProjectStillOpensByName) {
  create("done");
  ASSERT_TRUE(app().archive_project("done", kNow));
  EXPECT_FALSE(app().open);
  EXPECT_FALSE(app().studio);
  EXPECT_FALSE(app().peer);
  EXPECT_FALSE(app().open_name());
  EXPECT_EQ(app().project_root().error(), "no project is open");
  EXPECT_EQ(app().open_studio().error(), "no project is open");
  // The mark hides a project from the list and blocks its name for a new one, but open_project
  // does not look at it.
  ASSERT_TRUE(app().open_project("done"));
  EXPECT_EQ(app().open, "done");
}

TEST_F(AppProjects, ArchivableNeedsARealProjectFolder) {
  create("real");
  // Together with "ghost", which is never made, these give the ways to fail: a folder without
  // project.json, a link to a real project, and a plain file. All of them get the same sentence.
  std::filesystem::create_directories(projects() / "empty");
  std::filesystem::create_directory_symlink(projects() / "real", projects() / "alias");
  write_file(projects() / "loose", "a file");
  EXPECT_EQ(App::archivable(projects(), "real").value(), projects() / "real");
  for (const char* name : {"empty", "alias", "loose", "ghost"})
    EXPECT_EQ(App::archivable(projects(), name).error(), std::string("there is no project named ") + name);
  // A bad name is answered before the disk is looked at, so it gets the name sentence and not
  // "there is no project".
  EXPECT_EQ(app().archive_project("a b", kNow).error(), "\"a b\" is not a valid project name");
}

TEST_F(AppProjects, TheListHoldsFoldersWithAProjectFileInByteOrderAndHidesArchivedOnes) {
  // Has to run before the first create, which makes the projects folder.
  EXPECT_TRUE(app().projects().empty()) << "a missing projects folder lists nothing";
  for (const char* name : {"beta", "Zeta", "alpha", "old"}) create(name);
  std::filesystem::create_directories(projects() / "no-project-file");
  // A plain file directly in the projects folder is not a project, even with JSON in it.
  write_file(projects() / "file-project", "{}");
  // A project file that is a link to one counts.
  std::filesystem::create_directories(projects() / "linked");
  std::filesystem::create_symlink(projects() / "beta" / "project.json", projects() / "linked" / "project.json");
  ASSERT_TRUE(app().archive_project("old", kNow));
  // Byte order puts capitals first: Z is 0x5A and a is 0x61, so "Zeta" comes before "alpha".
  // every_project still includes the archived "old", which projects() drops.
  EXPECT_EQ(App::every_project(projects()), (std::vector<std::string>{"Zeta", "alpha", "beta", "linked", "old"}));
  EXPECT_EQ(app().projects(), (std::vector<std::string>{"Zeta", "alpha", "beta", "linked"}));
  EXPECT_TRUE(app().is_archived("old"));
  EXPECT_FALSE(app().is_archived("beta"));
}

TEST_F(AppProjects, AttachRecoversTasksLeftRunningByAnEarlierRun) {
  create("work");
  auto& studio = *app().studio;
  ASSERT_TRUE(studio.set_plan(flow::testing::two_step_plan(), 10));
  ASSERT_TRUE(studio.approve("Ada", 11));
  // The task is started and never finished, so the journal of "work" ends with a task still
  // running.
  auto started = studio.dispatch("s1", 12);
  ASSERT_TRUE(started) << started.error();
  // Opening another project lets go of the studio of "work". Opening "work" again then attaches
  // afresh, as after a restart.
  create("other");
  ASSERT_TRUE(app().open_project("work"));
  auto events = app().studio->journal().events_since(0).value();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "worker.failed");
  // The task was dispatched at time 12, so a time of kNow cannot have been taken over from the
  // earlier events.
  EXPECT_EQ(events.back().at, static_cast<std::int64_t>(kNow)) << "recovery uses the App's clock";
  EXPECT_EQ(events.back().payload["task"], started->task);
  EXPECT_EQ(events.back().payload["reason"], "interrupted: the app stopped before this task finished");
}

TEST_F(AppProjects, AProjectWhoseReviewStateCannotBeRebuiltLeavesTheOpenProjectAsItWas) {
  create("broken");
  create("good");
  {
    // Written straight into the journal while "good" is the open project. The inner scope closes
    // the journal again before open_project needs the same file.
    auto journal = journal::Journal::open(projects() / "broken" / "journal.db");
    ASSERT_TRUE(journal);
    // A decision on finding f1, although the test recorded no review that raised it; attaching has
    // to fail on this event.
    ASSERT_TRUE(journal->append("review.decided", json::Value{{"name", "draft"}, {"finding", "f1"}}, 3));
  }
  auto opened = app().open_project("broken");
  ASSERT_FALSE(opened);
  EXPECT_EQ(app().open, "good");
  // The name alone would not prove it: the studio must still be that of "good", so attaching may
  // replace nothing until the new state has been rebuilt.
  EXPECT_EQ(app().studio->project().root(), projects() / "good");
  ASSERT_TRUE(app().peer);
}

// ---- creating from another project ----

class AppCreateFrom : public AppTest {
 protected:
  // The three imports get the ids src-1 to src-3, and only src-2 is given a role. The checks here
  // are EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  AppCreateFrom() {
    create("origin");
    auto store = sources::SourceStore::open(projects() / "origin");
    EXPECT_TRUE(store) << store.error();
    for (const char* name : {"facts.txt", "brief.md", "more.txt"}) {
      auto added = store->import_with(name, std::string("Text of ") + name, {}, "file");
      EXPECT_TRUE(added) << added.error().debug();
    }
    auto roles = roles::Roles::open(projects() / "origin");
    EXPECT_TRUE(roles);
    EXPECT_TRUE(roles->set("src-2", roles::Role::Template));
    // Created last, so "elsewhere" is the open project when a test begins, and a test can tell
    // whether a refused call changed that.
    create("elsewhere");
  }

  // Reads the store from disk again, so it shows what was really saved and works for projects that
  // are not open. After a failed open the guard returns an empty list and the failure is already
  // recorded.
  std::vector<std::string> source_ids(const std::string& project) {
    auto store = sources::SourceStore::open(projects() / project);
    EXPECT_TRUE(store) << store.error();
    std::vector<std::string> ids;
    if (store)
      for (const auto& s : store->snapshots) ids.push_back(s.id);
    return ids;
  }
};

TEST_F(AppCreateFrom, CopiesTheChosenSourcesWithTheirRolesAndOpensTheNewProject) {
  // Chosen in reverse on purpose: the copy is expected in the order src-2, src-3 and not in the
  // order of the selection.
  std::vector<std::string> chosen{"src-3", "src-2"};
  auto made = app().create_project_from("origin", "sequel", "Next brief.", chosen, kNow);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(app().open, "sequel");
  EXPECT_EQ(source_ids("sequel"), (std::vector<std::string>{"src-2", "src-3"}));
  auto roles = roles::Roles::open(projects() / "sequel");
  ASSERT_TRUE(roles);
  // Only src-2 had a role in the original, so of the two copied sources only one entry may appear.
  EXPECT_EQ(roles->entries().size(), 1u) << "a source without a recorded role gets none";
  EXPECT_EQ(roles->get("src-2"), roles::Role::Template);
  EXPECT_EQ(app().studio->project().brief().value(), "Next brief.");
  EXPECT_FALSE(std::filesystem::exists(projects() / "sequel" / "links.json")) << "no link is recorded";
}

TEST_F(AppCreateFrom, AnEmptySelectionMakesAProjectWithoutSources) {
  // No ids means that there is nothing to check or copy, and the project is still made and opened.
  ASSERT_TRUE(app().create_project_from("origin", "fresh", "b", {}, kNow));
  EXPECT_EQ(app().open, "fresh");
  EXPECT_TRUE(source_ids("fresh").empty());
}

TEST_F(AppCreateFrom, RefusesBadNamesAndSelectionsBeforeMakingAnything) {
  // The first three cases are a new name that differs only in case, an invalid new name and an
  // invalid original name, which share one sentence. The last two are a repeated id and an unknown
  // one.
  struct Case {
    std::string from, name;
    std::vector<std::string> ids;
    std::string sentence;
  } cases[] = {
      {"origin", "ORIGIN", {}, "choose a new project name using letters, numbers, - or _ (up to 64 characters)"},
      {"origin", "a b", {}, "choose a new project name using letters, numbers, - or _ (up to 64 characters)"},
      {"or.gin", "new", {}, "choose a new project name using letters, numbers, - or _ (up to 64 characters)"},
      {"origin", "new", {"src-1", "src-2", "src-1"}, "\"src-1\" is missing or repeated in the source selection"},
      {"origin", "new", {"src-9"}, "\"src-9\" is missing or repeated in the source selection"},
  };
  for (const auto& c : cases) {
    auto made = app().create_project_from(c.from, c.name, "b", c.ids, kNow);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), c.sentence);
    EXPECT_FALSE(std::filesystem::exists(projects() / "new"));
  }
  // "mirror" is a valid name and leads to a real project, so only the check for a link can refuse
  // it.
  std::filesystem::create_directory_symlink(projects() / "origin", projects() / "mirror");
  EXPECT_EQ(app().create_project_from("mirror", "new", "b", {}, kNow).error(),
            "the original project cannot be a symbolic link");
  EXPECT_EQ(app().open, "elsewhere");
}

TEST_F(AppCreateFrom, AFailedCopyRemovesTheNewFolderAndKeepsTheOriginalAndTheOpenProject) {
  auto store = sources::SourceStore::open(projects() / "origin").value();
  auto original = store.original_path("src-2").value();
  // Changes the stored file of src-2 behind the store's back, so its copy must fail. By then the
  // new project folder has been made, which is what brings the clean-up into play.
  write_file(original, "Edited after it was imported");
  std::vector<std::string> chosen{"src-1", "src-2"};
  auto made = app().create_project_from("origin", "sequel", "b", chosen, kNow);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("changed since it was imported"), std::string::npos) << made.error();
  EXPECT_FALSE(std::filesystem::exists(projects() / "sequel"));
  EXPECT_EQ(app().open, "elsewhere");
  // The clean-up may take away only the new folder: the original keeps its three sources and even
  // the edited text.
  EXPECT_EQ(source_ids("origin"), (std::vector<std::string>{"src-1", "src-2", "src-3"}));
  EXPECT_EQ(read_file(original), "Edited after it was imported");
}

TEST_F(AppCreateFrom, AnExistingFolderOfTheNewNameIsNotRemoved) {
  auto made = app().create_project_from("origin", "elsewhere", "b", {}, kNow);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("cannot create ")) << made.error();
  // If the clean-up also ran after a failed create, this project would be deleted. Its project
  // file shows that create_project_from returned before that.
  EXPECT_TRUE(std::filesystem::is_regular_file(projects() / "elsewhere" / "project.json"));
}

}  // namespace
}  // namespace noxel_core::app

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;

// The data folder moved away while a project is open: nothing is made again at its path, every
// action that would write is refused with the one sentence, and a folder that a second start made
// at the path afterwards stays as that start left it.
TEST_F(AppTest, ADataFolderMovedAwayIsNeitherMadeAgainNorWrittenInto) {
  create("keep");
  // Counts the calls of the callback given to hold. Four writes are refused further down, and the
  // count must still be one at the end.
  int noticed = 0;
  ASSERT_TRUE(data_root::hold(data(), [&noticed](const std::string&) { ++noticed; }));
  // The hold outlives this function unless it is released. The destructor does that even when an
  // ASSERT returns early, so later tests do not inherit it.
  struct Release {
    ~Release() { data_root::release(); }
  } release;
  ASSERT_TRUE(app().set_budget(100'000, 10'000)) << "writes go on while the folder is in place";
  const fs::path moved = outside() / "moved-away";
  // A rename keeps the same folder under another path, so the project stays whole while its old
  // path no longer exists.
  fs::rename(data(), moved);

  const std::string sentence = data_root::gone_sentence(data(), fs::canonical(moved));
  // Gives the plain sentence when the error contains it, and otherwise the whole error or "done",
  // so that a failed comparison prints what really happened.
  auto refused = [&](const Result<void>& acted) {
    if (acted) return std::string("done");
    return acted.error().find(sentence) == std::string::npos ? acted.error() : sentence;
  };
  EXPECT_EQ(refused(app().create_project("other", "A brief.", kNow)), sentence);
  EXPECT_EQ(refused(app().set_budget(200'000, 10'000)), sentence);
  // create_project makes missing folders on its way, so without the refusal this path would exist
  // again.
  EXPECT_FALSE(fs::exists(data())) << "the data folder was made again, empty";

  // A second start makes a new folder at the path: the first writes nothing into it.
  fs::create_directories(projects());
  EXPECT_EQ(refused(app().create_project("third", "A brief.", kNow)), sentence);
  EXPECT_EQ(refused(app().set_budget(300'000, 10'000)), sentence);
  EXPECT_TRUE(fs::is_empty(projects()));
  EXPECT_EQ(noticed, 1);
  // The project is still in the folder that was moved, under its new path.
  EXPECT_TRUE(fs::exists(moved / "projects" / "keep"));
}

}  // namespace
}  // namespace noxel_core::app
