/*
 * Runs the App's template calls on real project folders under a temporary data folder. A call is
 * judged by its answer, by the look.json and look-logo.png files in the project, and by the last
 * journal event. One fixture starts with no project open, so a test can try the refusals before it
 * calls create; a second builds on it and commits a small PowerPoint source that previews and uses
 * then read. Refusals are compared as exact sentences, so rewording one in the App means changing
 * it here as well.
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "documents/look.hpp"
#include "sources/reader.hpp"
#include "sources/sources.hpp"
#include "testkit/png_fixture.hpp"
#include "testkit/zip_writer.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;

// Opens no project by itself. root() and last_payload() go through the studio, so a test calls
// create first; after a second create they speak of the newer project.
class AppTemplateLooks : public AppTest {
 protected:
  fs::path root() { return app().studio->project().root(); }
  // Takes whichever starter is listed first, so the tests do not depend on a particular id.
  std::string first_starter() { return look::starters().front().first; }
  // The payload of the open project's last journal event.
  json::Value last_payload() {
    auto events = app().studio->journal().events_since(0);
    EXPECT_TRUE(events && !events->empty());
    return events->back().payload;
  }
};

// With no project open, the unknown name still gets its own sentence, because use_starter searches
// the list before keep_template checks the project. The raw string shows the inner quotes escaped.
TEST_F(AppTemplateLooks, StarterNameIsCheckedBeforeTheProject) {
  EXPECT_EQ(app().use_starter("no \"such\"", kNow).error(), R"(there is no starter "no \"such\"")");
  EXPECT_EQ(app().use_starter(first_starter(), kNow).error(), "no project is open");
}

TEST_F(AppTemplateLooks, StarterIsKeptAnsweredAndJournaled) {
  create("demo");
  auto kept = app().use_starter(first_starter(), kNow);
  ASSERT_TRUE(kept) << kept.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : kept->items()) keys.push_back(key);
  // The keys come out in alphabetical order, not in the order saved_look_view sets them. A key
  // added to the view has to be added here in its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"from_id", "from_name", "has_logo", "look", "name", "outline", "style"}));
  const look::Saved starter = look::starters().front().second;
  EXPECT_EQ((*kept)["name"], starter.name);
  EXPECT_EQ(kinds().back(), "template.set");
  json::Value payload = last_payload();
  EXPECT_EQ(payload["from"], starter.from_id);
  EXPECT_EQ(payload["look"], starter.look.has_value());
  EXPECT_EQ(payload["sections"], (*kept)["outline"].size());
  EXPECT_EQ(payload["style"], !starter.style.empty());
  // Five keys are the whole event: from, look, name, sections and style. The count catches an
  // extra one that the lines above would miss.
  EXPECT_EQ(payload.size(), 5u);
}

TEST_F(AppTemplateLooks, EditReplacesSectionsAndStyleAndKeepsTheLogoOnlyWithTheLook) {
  create("demo");
  EXPECT_EQ(app().edit_template("X", {}, "", true, kNow).error(), "there is no template to change");
  look::Saved saved = look::starters().front().second;
  // The edit carries a logo along only when there is a look, so the test sets one whatever the
  // starter holds.
  saved.look = look::Look::defaults();
  // Saved directly, not through the App, to put a logo beside the look before the first edit. The
  // bytes are only a marker that must come back unchanged.
  ASSERT_TRUE(look::save(root(), saved, std::string("\x89PNG logo")));

  auto kept = app().edit_template("Mine", {"Summary", "Next steps"}, "Short sentences.", true, kNow);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["name"], "Mine");
  EXPECT_EQ((*kept)["outline"], json::Value({"Summary", "Next steps"}));
  EXPECT_EQ((*kept)["style"], "Short sentences.");
  EXPECT_EQ((*kept)["has_logo"], true);
  EXPECT_EQ(look::logo(root()), "\x89PNG logo");

  // The same template is edited again without its look: the look turns null, the logo file is
  // removed, and the empty style is journaled as false.
  kept = app().edit_template("Mine", {"Summary"}, "", false, kNow);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE((*kept)["look"].is_null());
  EXPECT_EQ((*kept)["has_logo"], false);
  EXPECT_FALSE(fs::exists(root() / "look-logo.png"));
  EXPECT_EQ(last_payload()["style"], false);
}

TEST_F(AppTemplateLooks, ClearingWithoutALookStillJournals) {
  EXPECT_EQ(app().clear_template_look(kNow).error(), "no project is open");
  create("demo");
  ASSERT_TRUE(app().clear_template_look(kNow));
  EXPECT_EQ(kinds().back(), "template.cleared");
  // The event carries an empty object, not null.
  EXPECT_EQ(last_payload(), json::Value::object());
  // A starter is kept first so that the second clear has something to remove.
  ASSERT_TRUE(app().use_starter(first_starter(), kNow));
  ASSERT_TRUE(app().clear_template_look(kNow));
  EXPECT_FALSE(fs::exists(root() / "look.json"));
}

// Follows one template along its whole way: kept in the first project, shared, listed, used in the
// second project and deleted.
TEST_F(AppTemplateLooks, SharedTemplatesGoFromOneProjectToAnother) {
  create("first");
  EXPECT_EQ(app().share_template().error(), "there is no template to save");
  look::Saved saved = look::starters().front().second;
  saved.look = look::Look::defaults();
  ASSERT_TRUE(app().keep_template(saved, std::string("\x89PNG logo"), kNow));
  auto id = app().share_template();
  ASSERT_TRUE(id) << id.error();
  auto listed = app().templates();
  EXPECT_EQ(listed["starters"].size(), look::starters().size());
  ASSERT_EQ(listed["shared"].size(), 1u);
  EXPECT_EQ(listed["shared"][0]["id"], *id);

  // From here root() is the second project's folder, so the logo found below can only have come
  // through the shared copy.
  create("second");
  auto kept = app().use_shared_template(*id, kNow);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["has_logo"], true);
  EXPECT_EQ(look::logo(root()), "\x89PNG logo");

  ASSERT_TRUE(app().archive_project("second", kNow));  // closes it
  ASSERT_FALSE(app().open);
  // The two refusals show the order of checks with the project closed: the known id is found and
  // then stopped by keep_template, while the unknown one fails earlier, at the lookup.
  EXPECT_EQ(app().use_shared_template(*id, kNow).error(), "no project is open");
  EXPECT_EQ(app().use_shared_template("missing", kNow).error(), "there is no such template");
  // Listing and deleting shared templates work without an open project.
  ASSERT_TRUE(app().delete_shared_template(*id));
  EXPECT_TRUE(app().templates()["shared"].empty());
}


// A project whose source src-1 is a PowerPoint file with a theme, a PNG logo on its master and
// enough text for sections and a writing style.
class AppTemplateFromSource : public AppTemplateLooks {
 protected:
  void SetUp() override {
    create("demo");
    // The heading and body typefaces differ so that a test can tell which one becomes the look's
    // font: the previews expect Aptos, the minor font, and not Aptos Display.
    const std::string theme =
        "<a:theme><a:themeElements><a:clrScheme name=\"Office\"><a:accent1><a:srgbClr val=\"0F9ED5\"/>"
        "</a:accent1></a:clrScheme><a:fontScheme name=\"Office\"><a:majorFont><a:latin typeface=\"Aptos "
        "Display\"/></a:majorFont><a:minorFont><a:latin typeface=\"Aptos\"/></a:minorFont></a:fontScheme>"
        "</a:themeElements></a:theme>";
    sources::Prepared file;
    file.name = "brand.pptx";
    file.ext = "pptx";
    // The logo is found by following links: the slide master's blip names rId1, its rels part maps
    // rId1 to ../media/image1.png, and from ppt/slideMasters that leads to ppt/media/image1.png.
    // The id and the paths have to agree, or the master has no picture.
    file.data = testkit::zip_of(
        {{"ppt/theme/theme1.xml", theme},
         {"ppt/presentation.xml", "<p:presentation/>"},
         {"ppt/slideMasters/slideMaster1.xml", "<p:sldMaster><a:blip r:embed=\"rId1\"/></p:sldMaster>"},
         {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
          "<Relationships><Relationship Id=\"rId1\" Target=\"../media/image1.png\"/></Relationships>"},
         {"ppt/media/image1.png", testkit::png_header(120, 40)}});
    file.sha256 = hash::sha256_hex(file.data);
    // The two headings become the outline Aims and Method, hence the count of 2 in the journal.
    // The first page has enough prose to give a writing style that is not empty.
    file.pages = {"# Aims\nWe write for the board every quarter. Our reports are short and plain. We give the "
                  "numbers first and the story after them, and we keep each section to one page so that a busy "
                  "reader can take it in quickly and act on it without asking us again.",
                  "# Method\nMore."};
    auto store = sources::SourceStore::open(root());
    ASSERT_TRUE(store) << store.error();
    auto kept = store->commit(file);
    ASSERT_TRUE(kept);
    // The tests below ask for src-1 by name, so the id is checked once here.
    ASSERT_EQ((*kept)->id, "src-1");
  }
};

TEST_F(AppTemplateFromSource, RefusalsComeBeforeAnythingIsRead) {
  // The second id contains quotes, to check that the sentence escapes them.
  for (const auto& id : {std::string("src-9"), std::string("say \"hi\"")}) {
    const std::string expected = "there is no source " + text::debug_quote(id);
    EXPECT_EQ(app().template_preview(id).error(), expected);
    EXPECT_EQ(app().use_template(id, true, true, true, kNow).error(), expected);
  }
  // Only the stored file is removed. The source stays listed, so the call passes the id check and
  // fails at the check of the original.
  fs::remove(app().studio->project().root() / "sources" / "src-1" / "original.pptx");
  EXPECT_EQ(app().template_preview("src-1").error(), "the original file is missing");
  EXPECT_EQ(app().use_template("src-1", true, true, true, kNow).error(), "the original file is missing");
  EXPECT_FALSE(fs::exists(root() / "look.json"));
}

// Uses a bare App with no folders at all: template_source checks for a project before it looks at
// the disk.
TEST(AppTemplateFromSourceClosed, NeedsAnOpenProject) {
  App app;
  EXPECT_EQ(app.template_preview("src-1").error(), "no project is open");
  EXPECT_EQ(app.use_template("src-1", true, true, true, kNow).error(), "no project is open");
}

// What was read from one project's source (without the app lock) is never kept in another.
TEST_F(AppTemplateFromSource, ACandidateReadForAProjectNoLongerOpenIsNotKept) {
  // Takes the steps of use_template one at a time, so that another project can be opened between
  // the read and the keeping.
  auto source = app().template_source("src-1");
  ASSERT_TRUE(source) << source.error();
  auto candidate = source->read();
  ASSERT_TRUE(candidate) << candidate.error();
  create("other");
  auto kept = app().use_template_read(*source, *candidate, true, true, true, kNow);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "the project this work began in is no longer open");
  // root() is now the other project, the one that would have received the look.
  EXPECT_FALSE(fs::exists(root() / "look.json"));
}

TEST_F(AppTemplateFromSource, PreviewKeepsNothing) {
  // The number of events before and after shows that a preview journals nothing.
  const auto before = kinds().size();
  auto preview = app().template_preview("src-1");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["name"], "brand");
  EXPECT_EQ((*preview)["from_id"], "src-1");
  EXPECT_EQ((*preview)["from_name"], "brand.pptx");
  EXPECT_EQ((*preview)["look"]["font"], "Aptos");
  EXPECT_EQ((*preview)["has_logo"], true);
  EXPECT_EQ((*preview)["outline"], json::Value({"Aims", "Method"}));
  EXPECT_FALSE((*preview)["style"].get<std::string>().empty());
  EXPECT_FALSE(fs::exists(root() / "look.json"));
  EXPECT_FALSE(fs::exists(root() / "look-logo.png"));
  EXPECT_FALSE(fs::exists(root() / ".template-work"));
  EXPECT_EQ(kinds().size(), before);
}

TEST_F(AppTemplateFromSource, UseKeepsOnlyTheChosenParts) {
  struct Case {
    bool look, outline, style;
  };
  // The cases run one after another in the same project, so each must also undo the one before:
  // the second, without a look, has to remove the logo file the first one left. The last keeps no
  // part at all and still counts as a template, with src-1 as its origin.
  for (const Case c : {Case{true, true, true}, Case{false, true, true}, Case{true, false, true},
                       Case{true, true, false}, Case{false, false, false}}) {
    // Prints the three flags as digits, so a failure in the second case is marked 011.
    SCOPED_TRACE(::testing::Message() << c.look << c.outline << c.style);
    auto kept = app().use_template("src-1", c.look, c.outline, c.style, kNow);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ((*kept)["look"].is_null(), !c.look);
    EXPECT_EQ((*kept)["has_logo"], c.look);
    EXPECT_EQ(fs::exists(root() / "look-logo.png"), c.look);
    if (c.look) {
      EXPECT_EQ(look::logo(root()), testkit::png_header(120, 40));
    }
    EXPECT_EQ((*kept)["outline"].empty(), !c.outline);
    EXPECT_EQ((*kept)["style"].get<std::string>().empty(), !c.style);
    EXPECT_FALSE(fs::exists(root() / ".template-work"));
    EXPECT_EQ(kinds().back(), "template.set");
    json::Value payload = last_payload();
    EXPECT_EQ(payload["from"], "src-1");
    EXPECT_EQ(payload["look"], c.look);
    EXPECT_EQ(payload["sections"], c.outline ? 2u : 0u);
    EXPECT_EQ(payload["style"], c.style);
  }
}

// A template source whose reading a limit ends, or whose reader's answer is more than a look may
// hold, is refused in a sentence that names it, with nothing kept; the next template is made as
// usual.
TEST_F(AppTemplateFromSource, ASourceThatNeedsTooMuchWorkIsRefusedByName) {
  sources::Prepared file;
  file.name = "heavy.docx";
  file.ext = "docx";
  file.data = testkit::docx_with_heavy_styles();
  file.sha256 = hash::sha256_hex(file.data);
  file.pages = {"Heavy"};
  auto store = sources::SourceStore::open(root());
  ASSERT_TRUE(store) << store.error();
  auto kept = store->commit(file);
  ASSERT_TRUE(kept);
  const auto before = kinds().size();
  {
    // A full minute of time against 8 MiB of memory, so that memory is the limit that ends the
    // reading. The check on the sentence's opening makes sure it is the one about memory.
    app().template_cpu = std::chrono::milliseconds(60'000);
    app().template_memory = 8u << 20;
    const std::string sentence =
        sources::ImportError{sources::ImportError::TooMuchWork{reader::Ceiling::memory}}.sentence("heavy.docx");
    EXPECT_TRUE(sentence.starts_with("heavy.docx needs more memory to read than Fernhive allows")) << sentence;
    EXPECT_EQ(app().template_preview((*kept)->id).error(), sentence);
    EXPECT_EQ(app().use_template((*kept)->id, true, true, true, kNow).error(), sentence);
  }
  {
    // Room enough to read it: the part is more than any look's answer may hold.
    app().template_cpu = std::chrono::milliseconds(600'000);
    // With 512 MiB and ten minutes neither limit is reached, and the refusal comes from the size
    // of the reader's answer instead.
    app().template_memory = std::size_t{512} << 20;
    EXPECT_EQ(app().template_preview((*kept)->id).error(),
              "heavy.docx: the document reader sent more than a document may hold");
  }
  // Zero does not mean that nothing is allowed: src-1 is read under these values just below.
  app().template_cpu = std::chrono::milliseconds(0);
  app().template_memory = 0;
  // These checks must stand before the next use_template, which writes both files and adds an
  // event.
  EXPECT_FALSE(fs::exists(root() / "look.json"));
  EXPECT_FALSE(fs::exists(root() / "look-logo.png"));
  EXPECT_EQ(kinds().size(), before);
  auto next = app().use_template("src-1", true, true, true, kNow);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["look"]["font"], "Aptos");
  EXPECT_EQ(look::logo(root()), testkit::png_header(120, 40));
}

// An empty line is a section like the others: three entries with a blank in the middle count as 3,
// and the blank is still there in the answer and in the file.
TEST_F(AppTemplateFromSource, EditKeepsAnEmptySectionLine) {
  ASSERT_TRUE(app().use_template("src-1", true, true, true, kNow));
  auto kept = app().edit_template("Board", {"Summary", "", "Costs"}, "Plain.", true, kNow);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["outline"], json::Value({"Summary", "", "Costs"}));
  EXPECT_EQ(last_payload()["sections"], 3u);
  auto loaded = look::load(root());
  // Two things are checked: that the load did not fail, and that it found a template.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->outline, (std::vector<std::string>{"Summary", "", "Costs"}));
}

// The relative root projects has no folder above it, so there is no data folder to name. Both
// calls stop there, before the id is looked at.
TEST(AppTemplateLooksData, WithoutADataFolderSharingIsRefused) {
  App app;
  app.root = "projects";
  EXPECT_EQ(app.use_shared_template("x", kNow).error(), "the app's data folder is unknown");
  EXPECT_EQ(app.delete_shared_template("x").error(), "the app's data folder is unknown");
}

}  // namespace
}  // namespace noxel_core::app
