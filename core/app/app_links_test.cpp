/*
 * Exercises the links between projects through the App facade and compares both its answers and
 * the exact bytes of links.json on disk. The fixture's create() leaves the new project open, so
 * the order of the create and open_project calls decides which project's list a link is written
 * to. The closing tests leave links aside: they run tables through percent_decode and
 * import_problem, and check that application settings outlast a change of project.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testkit::read_file;
using testkit::write_file;

using AppLinks = AppTest;

// Walks the refusals in the order link_project makes them, first with no project open, then with
// "derived" open because it was created last.
TEST_F(AppLinks, LinkingChecksItselfTheOtherProjectAndTheReverseLink) {
  EXPECT_EQ(app().link_project("a").error(), "no project is open");
  EXPECT_EQ(app().unlink_project("a").error(), "no project is open");
  EXPECT_EQ(app().project_links().error(), "no project is open");
  EXPECT_EQ(app().write_links({}).error(), "no project is open");
  create("Base");
  create("derived");
  // Differs from the open project only in case, which still counts as the same project.
  EXPECT_EQ(app().link_project("DERIVED").error(), "a project cannot be linked to itself");
  EXPECT_EQ(app().link_project("no such").error(), "\"no such\" is not a valid project name");
  EXPECT_EQ(app().link_project("ghost").error(), "there is no project named ghost");

  ASSERT_TRUE(app().link_project("Base"));
  ASSERT_TRUE(app().link_project("Base")) << "linking twice succeeds";
  // The exact text shows one entry after two successful calls.
  EXPECT_EQ(read_file(projects() / "derived" / "links.json"), "{\"from\":[\"Base\"]}") << "and writes it once";

  ASSERT_TRUE(app().open_project("Base"));
  EXPECT_EQ(app().link_project("derived").error(), "derived is already linked as built from Base");
  // A refused link must not leave even an empty list behind.
  EXPECT_FALSE(std::filesystem::exists(projects() / "Base" / "links.json"));
}

// "mid" is created last and so is open when "c" and "a" are linked; "b" is then opened to link
// back to "mid", which gives the view something under `to`.
TEST_F(AppLinks, TheViewHidesArchivedProjectsWithoutForgettingThem) {
  for (const char* name : {"a", "b", "c", "mid"}) create(name);
  ASSERT_TRUE(app().link_project("c"));
  ASSERT_TRUE(app().link_project("a"));
  ASSERT_TRUE(app().open_project("b"));
  ASSERT_TRUE(app().link_project("mid"));
  ASSERT_TRUE(app().open_project("mid"));
  // "c" comes before "a" because it was linked first: `from` keeps the order of linking, not of
  // names.
  EXPECT_EQ(app().project_links().value(), (json::Value{{"from", {"c", "a"}}, {"to", {"b"}}}));

  ASSERT_TRUE(app().archive_project("c", kNow));
  EXPECT_EQ(app().project_links().value(), (json::Value{{"from", {"a"}}, {"to", {"b"}}}));
  // The stored list is read without the view's filter, so the archived "c" is still in it and
  // restoring needs no new link.
  EXPECT_EQ(App::linked_from(projects(), "mid"), (std::vector<std::string>{"c", "a"}));
  ASSERT_TRUE(app().restore_project("c"));
  EXPECT_EQ(app().project_links().value()["from"], (json::Value{"c", "a"}));

  ASSERT_TRUE(app().unlink_project("c"));
  ASSERT_TRUE(app().unlink_project("never-linked")) << "an unknown name still rewrites the list";
  EXPECT_EQ(read_file(projects() / "mid" / "links.json"), "{\"from\":[\"a\"]}");
}

// The cases go one level deeper each time: no JSON, no object at the top, no `from`, a `from` that
// is no list, and last a list with a number and a null between two usable names.
TEST_F(AppLinks, ADamagedListReadsAsWhatCanBeUsed) {
  create("p");
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"not json", {}},
      {"[\"a\"]", {}},
      {"{\"to\":[\"a\"]}", {}},
      {"{\"from\":\"a\"}", {}},
      {"{\"from\":[\"a\",3,null,\"b\"]}", {"a", "b"}},
  };
  EXPECT_TRUE(App::linked_from(projects(), "p").empty()) << "a missing file";
  for (const auto& c : cases) {
    write_file(projects() / "p" / "links.json", c.text);
    EXPECT_EQ(App::linked_from(projects(), "p"), c.names) << c.text;
  }
}

// Writing through the symbolic link would change a file outside the projects folder, so the test
// looks at both ends: the target keeps its text and the link itself has become a regular file.
TEST_F(AppLinks, TheListIsReplacedWholeAndNeverWrittenThroughALink) {
  create("from");
  create("p");
  // A link planted where the list goes must be replaced, not written through.
  write_file(outside() / "elsewhere.json", "untouched");
  std::filesystem::create_symlink(outside() / "elsewhere.json", projects() / "p" / "links.json");
  // The text behind the link is not JSON, so it adds no names and the new list holds only "from",
  // here a project's name as well as the key.
  ASSERT_TRUE(app().link_project("from"));
  EXPECT_EQ(read_file(outside() / "elsewhere.json"), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(projects() / "p" / "links.json"));
  EXPECT_EQ(read_file(projects() / "p" / "links.json"), "{\"from\":[\"from\"]}");
}

// Decoding is a single pass: "%2541" becomes "%41" and is not decoded again to "A". In "%%41" the
// first "%" is not followed by two hex digits and stays, then "%41" gives "A". The byte from "%ff"
// is not valid UTF-8, so the replacement character U+FFFD stands in for it.
TEST(PercentDecode, DecodesTwoHexDigitEscapesAndKeepsEverythingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"},
      {"100%", "100%"},
      {"a%zzb", "a%zzb"},
      {"%4", "%4"},
      {"x%41", "xA"},
      {"%c3%A9t%C3%a9", "\xc3\xa9t\xc3\xa9"},
      {"%ff", "\xef\xbf\xbd"},
      {"a+b", "a+b"},
      {"%%41", "%A"},
      {"%2541", "%41"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// Sizes are rounded down to whole units of 1,048,576 bytes: 26,214,401 is one byte over 25 of them
// and still reads "25 MB", and one byte short of 99 reads "98 MB". The BadName case shows that the
// sentence uses the name passed in, not the one inside the error.
TEST(ImportProblem, NamesTheFileAsGiven) {
  using E = sources::ImportError;
  const std::string readable =
      "txt, md, csv, json, pdf, doc, docx, xls, xlsx, ppt, pptx, html, or a picture (png, jpg, tiff, heic, gif, bmp, webp)";
  struct Case {
    E reason;
    std::string sentence;
  } cases[] = {
      {E{E::BadName{".hidden"}}, "My File.txt has a name NOXEL cannot keep"},
      {E{E::UnsupportedType{"exe"}}, "My File.txt: .exe is not a type NOXEL can read yet. Use " + readable},
      {E{E::UnsupportedType{""}}, "My File.txt has no file type. NOXEL reads " + readable},
      {E{E::TooBig{26'214'401}}, "My File.txt is 25 MB and the limit is 25 MB"},
      {E{E::TooBig{99 * 1'048'576 - 1}}, "My File.txt is 98 MB and the limit is 25 MB"},
      {E{E::NotAFile{}}, "My File.txt is not a regular file"},
      {E{E::Unreadable{"the PDF is locked"}}, "My File.txt: the PDF is locked"},
      {E{E::Io{"No space left on device (os error 28)"}}, "My File.txt: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) EXPECT_EQ(App::import_problem("My File.txt", c.reason), c.sentence);
}

// `runnable` tells an empty list from no list: an empty vector means known to be none, nullopt
// means not known. Two projects are created in between to show that opening another one resets
// neither setting.
TEST_F(AppLinks, SettingsBelongToTheApplicationAndSurviveProjectChanges) {
  app().set_presentation(true, "/home/ada");
  app().set_runnable(std::vector<std::string>{});
  create("one");
  create("two");
  EXPECT_EQ(app().presentation, "/home/ada");
  ASSERT_TRUE(app().runnable);
  EXPECT_TRUE(app().runnable->empty()) << "a known empty list stays known";
  app().set_presentation(false, "/home/ada");
  app().set_runnable(std::nullopt);
  EXPECT_FALSE(app().presentation);
  EXPECT_FALSE(app().runnable);
}

}  // namespace
}  // namespace noxel_core::app
