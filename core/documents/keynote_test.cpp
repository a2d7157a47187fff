/*
 * Tests the deck code without Keynote: the pure parts are called directly, while `build` and
 * `read_back` get a `ScriptedOsascript`, which records its arguments and returns a prepared
 * outcome. Tests that need real files, such as those of `check` and `build`, make them in a
 * temporary folder. Paths such as /p/deck.key are never opened, because they go only to functions
 * that treat them as text or to the scripted runner.
 */
#include "documents/keynote.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents/office_export.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::keynote {
namespace {

namespace fs = std::filesystem;

office_export::Document parsed_deck(const std::string& body) {
  auto document = office_export::parse("Deck Title", "The subtitle", body);
  // A fatal assertion cannot stand in a function that returns a value, so a failed parse is
  // recorded here and yields an empty document, on which the caller's comparison then fails as
  // well.
  EXPECT_TRUE(document) << document.error();
  return document.value_or(office_export::Document{});
}

TEST(KeynoteSlides, FromTheDocumentsBlocks) {
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "## Section " + std::to_string(i) + "\n\nText\n\n";
  // Each expected list starts with the title slide, even for an empty body. The rule adds no text
  // but still opens a slide under the document's title, and the paragraph that holds just a space
  // leaves the body empty.
  struct Case {
    const char* name;
    std::string body;
    std::vector<Slide> slides;
  } cases[] = {
      {"no blocks", "", {{"Deck Title", "The subtitle", ""}}},
      {"content before the first heading",
       "Opening words\n\n# One\n\nBody",
       {{"Deck Title", "The subtitle", ""}, {"Deck Title", "Opening words", ""}, {"One", "Body", ""}}},
      {"a rule alone opens a slide",
       "---\n\n## One",
       {{"Deck Title", "The subtitle", ""}, {"Deck Title", "", ""}, {"One", "", ""}}},
      {"a level-3 heading is a body line",
       "## One\n\nFirst\n\n### Detail\n\n- item",
       {{"Deck Title", "The subtitle", ""}, {"One", "First\nDetail\nitem", ""}}},
      {"blank paragraphs add nothing; notes are joined",
       "## One\n\n&#32;\n\n::: notes\nsay this\n:::\n\n::: notes\nthen that\n:::",
       {{"Deck Title", "The subtitle", ""}, {"One", "", "say this\nthen that"}}},
      {"a table is one line per row",
       "## People\n\n| Name | Role |\n|---|---|\n| Ada | Lead |",
       {{"Deck Title", "The subtitle", ""}, {"People", "Name \u00B7 Role\nAda \u00B7 Lead", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(slides_from(parsed_deck(c.body)), c.slides) << c.name;

  // 60 sections and the title slide make 61, cut to 50. Index 0 is the title slide, so index 49
  // holds Section 49.
  const auto many = slides_from(parsed_deck(sixty));
  ASSERT_EQ(many.size(), kMaxSlides);
  EXPECT_EQ(many[0].title, "Deck Title");
  EXPECT_EQ(many[49].title, "Section 49");
}

TEST(KeynoteStyle, FromTheLook) {
  office_export::Look look = office_export::Look::defaults();
  look.font = "Inter";
  // The pairs 33, 47 and E0 are 51, 71 and 224; times 257 they give 13107, 18247 and 57568. With
  // no heading font set, titles take the body font.
  look.accent = "3347E0";
  look.logo_px = std::array<std::uint32_t, 2>{400, 100};
  const Style style = Style::from_look(look, fs::path("/p/logo.png"));
  EXPECT_EQ(style, (Style{"Inter", "Inter", std::array<std::uint16_t, 3>{13107, 18247, 57568},
                          Logo{"/p/logo.png", {400, 100}}}));

  look.heading_font = "Lora";
  // Not six hex digits, so no colour is set. Without a pixel size the logo is dropped although its
  // path is given.
  look.accent = "blue";
  look.logo_px.reset();
  EXPECT_EQ(Style::from_look(look, fs::path("/p/logo.png")), (Style{"Inter", "Lora", std::nullopt, std::nullopt}));
  look.accent = "3347E0F";
  EXPECT_FALSE(Style::from_look(look, std::nullopt).title_colour);
}

TEST(KeynoteArgs, ItemsForTheBuilder) {
  const std::vector<Slide> slides = {{"Title", "line one\nline two", "notes\nhere"}, {"Second", "", ""}};
  Style style{"Inter", "Lora", std::array<std::uint16_t, 3>{1, 2, 65535}, Logo{"/p/logo.png", {400, 100}}};
  // Entries 0 and 1 are for osascript, 2 to 13 are the builder's items 1 to 12, and the slides
  // follow in threes. The 400 × 100 logo is about 230.4 wide and starts at about 1869.6 - 230.4,
  // hence "230" and "1639". Only the body has its line feed changed; the notes keep theirs.
  const std::vector<std::string> expected = {"-e",
                                             std::string(kBuilder),
                                             "/p/deck.key",
                                             "2",
                                             "Inter",
                                             "Lora",
                                             "1",
                                             "2",
                                             "65535",
                                             "/p/logo.png",
                                             "230",
                                             "58",
                                             "1639",
                                             "22",
                                             "Title",
                                             "line one\rline two",
                                             "notes\nhere",
                                             "Second",
                                             "",
                                             ""};
  EXPECT_EQ(args("/p/deck.key", slides, style), expected);

  // No colour, and a logo with a zero side: the items stay empty.
  style.title_colour.reset();
  style.logo = Logo{"/p/logo.png", {0, 100}};
  const auto items = args("/p/deck.key", slides, style);
  // Entries 6 to 13 are three for the colour and five for the logo. They have to be present though
  // empty, so that the first slide's title stays at entry 14.
  EXPECT_EQ(std::vector<std::string>(items.begin() + 6, items.begin() + 14), std::vector<std::string>(8, ""));

  // A very wide logo is capped at its widest.
  style.logo = Logo{"/p/logo.png", {10'000, 10}};
  // Uncapped, the width would be about 57,601. Entry 10 is the width and entry 12 the left edge,
  // 1869.6 - 360.0, rounded up to 1510.
  const auto wide = args("/p/deck.key", slides, style);
  EXPECT_EQ(wide[10], "360");
  EXPECT_EQ(wide[12], "1510");
}

TEST(KeynoteCheck, RefusesBeforeKeynoteIsAsked) {
  testkit::TempDir dir;
  const fs::path project = dir / "project";
  fs::create_directories(project / "exports");
  fs::create_directories(dir / "elsewhere");
  // The link's name lies in the project but its real place does not, so the case passes only if
  // links are resolved before the comparison.
  fs::create_directory_symlink(dir / "elsewhere", project / "out");
  // The target is never created, yet the name itself is taken.
  fs::create_symlink(project / "missing", project / "dangling.key");
  testkit::write_file(project / "logo.png", "png");
  // This file and outside.png both exist, so their cases fail on the extension and on the place,
  // not on a missing file.
  testkit::write_file(project / "logo.jpg", "jpg");
  testkit::write_file(dir / "outside.png", "png");

  const std::vector<Slide> one = {{"Title", "Body\twith tab\nand lines", ""}};
  const Style plain_style{"Inter", "Inter", std::nullopt, std::nullopt};
  const auto with_logo = [&](const fs::path& path) {
    return Style{"Inter", "Inter", std::nullopt, Logo{path, {1, 1}}};
  };
  const std::string long_text(kMaxSlideText + 1, 'a');

  // Each refused case breaks a single rule, so its sentence shows which test stopped it. A
  // carriage return is refused although the tab and line feeds in `one` pass.
  struct Case {
    const char* name;
    fs::path deck;
    std::vector<Slide> slides;
    Style style;
    std::optional<std::string> error;
  } cases[] = {
      {"accepted", project / "exports" / "deck.key", one, plain_style, std::nullopt},
      {"accepted with a logo", project / "deck.key", one, with_logo(project / "logo.png"), std::nullopt},
      {"capital extension", project / "deck.KEY", one, plain_style, std::string(kNotKey)},
      {"no folder", "deck.key", one, plain_style, std::string(kNoFolder)},
      {"missing folder", project / "nope" / "deck.key", one, plain_style, std::string(kFolderMissing)},
      {"folder linked outside", project / "out" / "deck.key", one, plain_style, std::string(kOutsideProject)},
      {"dangling link at the path", project / "dangling.key", one, plain_style, std::string(kPathTaken)},
      {"no slides", project / "deck.key", {}, plain_style, "a deck has 1 to 50 slides"},
      {"51 slides", project / "deck.key", std::vector<Slide>(51, one[0]), plain_style, "a deck has 1 to 50 slides"},
      {"carriage return", project / "deck.key", {{"T", "a\rb", ""}}, plain_style, std::string(kSlideText)},
      {"C1 control in notes", project / "deck.key", {{"T", "", "\u0085"}}, plain_style, std::string(kSlideText)},
      {"long title", project / "deck.key", {{long_text, "", ""}}, plain_style, std::string(kSlideText)},
      {"font with a tab", project / "deck.key", one, Style{"In\tter", "Inter", std::nullopt, std::nullopt},
       std::string(kFontName)},
      {"long title font", project / "deck.key", one,
       Style{"Inter", std::string(kMaxFontName + 1, 'x'), std::nullopt, std::nullopt}, std::string(kFontName)},
      {"logo not png", project / "deck.key", one, with_logo(project / "logo.jpg"), std::string(kLogoNotPng)},
      {"logo outside", project / "deck.key", one, with_logo(dir / "outside.png"), std::string(kLogoNotPng)},
      {"logo missing", project / "deck.key", one, with_logo(project / "none.png"), std::string(kLogoNotPng)},
  };
  for (const auto& c : cases) {
    const auto checked = check(c.deck, project, c.slides, c.style);
    if (c.error) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    }
  }
  // Exactly 100 characters pass, against the 101 refused above.
  EXPECT_TRUE(plain(std::string(kMaxFontName, 'x')));
  EXPECT_TRUE(plain("Ünïcode Sans"));
  EXPECT_FALSE(plain("a\x7f"));
}

// A stand-in for osascript: answers as told, and writes the deck when asked to.
class ScriptedOsascript final : public Runner {
 public:
  // The call is recorded first, so a failed start still counts as one. The file is written before
  // the answer returns, because `build` looks for the deck as soon as the runner is done.
  Result<Ran> run(const std::vector<std::string>& arguments) const override {
    calls.push_back(arguments);
    if (start_error) return std::unexpected(*start_error);
    if (save_to) testkit::write_file(*save_to, "key");
    return ran;
  }

  std::optional<std::string> start_error;
  std::optional<fs::path> save_to;
  Ran ran;
  mutable std::vector<std::vector<std::string>> calls;
};

TEST(KeynoteBuild, OutcomesOfTheBuilder) {
  testkit::TempDir dir;
  const std::vector<Slide> slides = {{"T", "B", "N"}};
  const Style style{"Inter", "Inter", std::nullopt, std::nullopt};
  // Trimmed to 310 letters, then cut to 300. Cutting first would count the two leading spaces and
  // leave 298.
  const std::string long_error = "  " + std::string(310, 'e') + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> start_error;
    bool saves;
    Ran ran;
    std::optional<std::string> error;
  } cases[] = {
      {"saved", std::nullopt, true, Ran{true, "saved 1", ""}, std::nullopt},
      {"cannot start", "No such file or directory (os error 2)", false, Ran{},
       "Keynote could not be asked: No such file or directory (os error 2)"},
      {"permission by number", std::nullopt, false, Ran{false, "", "execution error: (-1743)"},
       std::string(kNotAllowed)},
      {"permission by words", std::nullopt, false, Ran{false, "", "Not authorized to send Apple events"},
       std::string(kNotAllowed)},
      {"other failure", std::nullopt, false, Ran{false, "", "\n  Keynote got an error: no theme  \n"},
       "Keynote could not build the deck: Keynote got an error: no theme"},
      {"long failure is cut", std::nullopt, false, Ran{false, "", long_error},
       "Keynote could not build the deck: " + std::string(300, 'e')},
      {"not saved", std::nullopt, false, Ran{true, "saved 1", ""}, std::string(kNotSaved)},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a new name, since a deck saved by one case would make `check` refuse the same
    // path in the next.
    const fs::path deck = dir / ("deck-" + std::to_string(++n) + ".key");
    ScriptedOsascript runner;
    runner.start_error = c.start_error;
    if (c.saves) runner.save_to = deck;
    runner.ran = c.ran;
    const auto built = build(deck, dir.path(), slides, style, runner);
    // Fatal on failure, because the next line reads the first call.
    ASSERT_EQ(runner.calls.size(), 1U) << c.name;
    EXPECT_EQ(runner.calls[0], args(deck, slides, style)) << c.name;
    if (c.error) {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(built) << c.name << ": " << built.error();
      EXPECT_EQ(*built, deck) << c.name;
    }
  }

  // A refused deck never reaches osascript.
  ScriptedOsascript untouched;
  EXPECT_EQ(build(dir / "deck.pptx", dir.path(), slides, style, untouched).error(), kNotKey);
  EXPECT_TRUE(untouched.calls.empty());
}

TEST(KeynoteReadBack, ReaderAnswersAndComparison) {
  ScriptedOsascript runner;
  // The literals are split after each \x1F because a following B would be read as another hex
  // digit. The body's carriage return comes back as a line feed, and the two final line feeds are
  // removed instead of becoming a slide.
  runner.ran = Ran{true,
                   "T\x1F"
                   "B\r\x1F"
                   "N\x1E\n\n",
                   ""};
  const auto read = read_back("/p/deck.key", runner);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::vector<Slide>{{"T", "B\n", "N"}}));
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"-e", std::string(kReader), "/p/deck.key"}));

  runner.ran = Ran{false, "", "boom"};
  EXPECT_EQ(read_back("/p/deck.key", runner).error(), kReadFailed);
  // In `ScriptedOsascript` the start error wins over the outcome set above. Its text reaches the
  // caller, whereas "boom" does not.
  runner.start_error = "Permission denied (os error 13)";
  EXPECT_EQ(read_back("/p/deck.key", runner).error(), "Keynote could not be asked: Permission denied (os error 13)");

  EXPECT_EQ(parse_read("\x1E\x1E"
                       "A\x1E"
                       "B\x1F"
                       "b\x1F"
                       "n\x1F"
                       "extra\x1E"),
            (std::vector<Slide>{{"A", "", ""}, {"B", "b", "n"}}));

  const std::vector<Slide> sent = {
      {"One", "first line\nsecond", "say"}, {"Two", "x", ""}, {"3", "", ""}, {"4", "", ""}};
  std::vector<Slide> same = {{" One ", "first  line second", "say\n"}, {"Two", "x", ""}, {"3", "", ""}, {"4", "", ""}};
  EXPECT_EQ(compare(sent, same), std::vector<std::string>{});
  // The count comes first, then each slide's title, text and notes in that order. Slide 4 has no
  // counterpart and gets no message of its own; the text of slide 1 differs just in its line
  // break, which is ignored.
  const std::vector<Slide> three = {{"One", "first line second", "other"}, {"2", "y", ""}, {"3", "", ""}};
  EXPECT_EQ(compare(sent, three),
            (std::vector<std::string>{
                "The deck has 3 of the 4 slides sent", "Slide 1: the presenter notes is not what was sent",
                "Slide 2: the title is not what was sent", "Slide 2: the text is not what was sent"}));
}

TEST(KeynotePresence, NeverPresentHere) { EXPECT_FALSE(present()); }

}  // namespace
}  // namespace noxel_core::keynote
