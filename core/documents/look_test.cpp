/*
 * Follows a template record through its life: the field checks, the files look.json and
 * look-logo.png that save() writes and load() reads, and the look for_export() finds for an export
 * folder. Shared templates use the same two files, in a folder under "templates" named by slug().
 * Logos are stood in for by bare PNG headers, because just the signature, sizes and byte count
 * matter here. Within a test the steps build on the files left by earlier ones, so their order
 * matters.
 */
#include "documents/look.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"

namespace noxel_core::look {
namespace {

namespace fs = std::filesystem;

// A PNG header good enough for the size checks: signature, IHDR length and type, width, height,
// then `extra` filler bytes.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t extra = 13) {
  std::string out = "\x89PNG\r\n\x1a\n";
  // The length is given because the literal starts with zero bytes, which would otherwise end the
  // string at once. Four bytes of length and four of type make 8.
  out += std::string("\0\0\0\x0dIHDR", 8);
  // PNG stores numbers with the highest byte first: a width of 7 becomes 00 00 00 07. With these 8
  // bytes the header is 24 bytes long before the filler.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  out += std::string(extra, '\0');
  return out;
}

// Has no look, outline or style, so a test sets just what it is about. The two source fields are
// filled in because load() refuses a file that lacks them.
Saved record(std::string name) {
  Saved saved;
  saved.name = std::move(name);
  saved.from_id = "src-1";
  saved.from_name = "Board pack.docx";
  return saved;
}

// ---- Checks ----

TEST(LookChecks, FontNames) {
  const std::string letters64(64, 'a');
  // Letters of other scripts, digits, spaces, "-" and "." pass, up to 64 characters; outer spaces
  // do not matter. Names such as "+mj-lt" are theme references in Office files, not fonts.
  struct Case {
    std::string font;
    bool ok;
  } cases[] = {
      {"Helvetica Neue", true}, {"  Arial  ", true},        {"Source Sans 3", true},  {"Noto Sans CJK 日本", true},
      {"Font-Name.Pro", true},  {letters64, true},          {letters64 + "a", false}, {"", false},
      {"   ", false},           {"+mj-lt", false},          {"Black & White", false}, {"Serif, sans", false},
      {"Arial (body)", false},  {"Arial/Helvetica", false},
  };
  for (const auto& c : cases) EXPECT_EQ(font_ok(c.font), c.ok) << c.font;
}

TEST(LookChecks, CheckedTrimsTheFontAndUpperCasesTheAccent) {
  auto look = checked("  Georgia ", "a1b2c3");
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(look->font, "Georgia");
  EXPECT_EQ(look->accent, "A1B2C3");
  // checked() fills in the font and accent alone; the optional parts stay unset.
  EXPECT_FALSE(look->body_pt || look->margins_mm || look->page_mm || look->heading_font);

  EXPECT_EQ(checked("A&B", "123456").error(), "\"A&B\" is not a font name the files can use");
  // One case each for a leading "#", too few digits, too many, and a letter beyond F.
  for (const char* accent : {"#123456", "12345", "1234567", "12345G"})
    EXPECT_EQ(checked("Arial", accent).error(), fmt::format("\"{}\" is not a colour as six hex digits", accent));
  // Both arguments are bad and the font is reported, so it is checked first. The quote and the
  // line feed come back escaped, which keeps the message on one line.
  EXPECT_EQ(checked("Ari\"al\n", "x").error(), "\"Ari\\\"al\\n\" is not a font name the files can use");
}

TEST(LookChecks, CheckLookLimitsInOrder) {
  // Starts from the defaults, which pass, so an error can come from nothing but the change made.
  const auto with = [](auto change) {
    Look look = Look::defaults();
    change(look);
    return check_look(look);
  };
  using M = std::array<std::uint32_t, 4>;
  using P = std::array<std::uint32_t, 2>;
  // Both ends of every range pass.
  for (float pt : {6.0f, 24.0f}) EXPECT_TRUE(with([&](Look& l) { l.body_pt = pt; }));
  EXPECT_TRUE(with([](Look& l) { l.margins_mm = M{80, 0, 80, 80}; }));
  EXPECT_TRUE(with([](Look& l) { l.page_mm = P{90, 600}; }));
  EXPECT_TRUE(with([](Look& l) { l.accent = "abcdef"; }));

  // std::function is needed because each lambda has a type of its own and the array needs one. NaN
  // has its own case because it compares false with both limits: a test like "below 6 or above 24"
  // would let it through.
  struct Case {
    std::function<void(Look&)> change;
    std::string error;
  } cases[] = {
      {[](Look& l) { l.accent = "abcde"; }, "\"abcde\" is not a colour as six hex digits"},
      {[](Look& l) { l.heading_font = "+mn-lt"; }, "\"+mn-lt\" is not a font name the files can use"},
      {[](Look& l) { l.body_pt = 5.9f; }, "the text size must be between 6 and 24 points"},
      {[](Look& l) { l.body_pt = 24.5f; }, "the text size must be between 6 and 24 points"},
      {[](Look& l) { l.body_pt = std::nanf(""); }, "the text size must be between 6 and 24 points"},
      {[](Look& l) { l.margins_mm = M{10, 10, 81, 10}; }, "a margin must be at most 80 millimetres"},
      {[](Look& l) { l.page_mm = P{89, 297}; }, "the page must be between 90 and 600 millimetres on each side"},
      {[](Look& l) { l.page_mm = P{210, 601}; }, "the page must be between 90 and 600 millimetres on each side"},
      // The first failure wins: font before size.
      {[](Look& l) { l.font = "a/b", l.body_pt = 1; }, "\"a/b\" is not a font name the files can use"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change).error(), c.error);

  // check_look changes nothing: a lower-case accent stays as it is in a checked record.
  Saved saved = record("x");
  saved.look = Look::defaults();
  saved.look->accent = "abcdef";
  EXPECT_EQ(check(saved)->look->accent, "abcdef");
}

TEST(LookChecks, CleanOutline) {
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("Heading " + std::to_string(i));
  // Headings past the thirtieth are dropped from the end, so numbers 0 to 29 remain.
  const auto kept = clean_outline(forty);
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_EQ(kept.back(), "Heading 29");

  // 79 + 1 + 20 = 100 characters. The cut at 80 leaves the space as the last character, and the
  // expected list keeps it: a heading is not trimmed again after the cut.
  const std::string hundred = std::string(79, 'x') + " " + std::string(20, 'y');
  EXPECT_EQ(clean_outline({"## Summary", "  #  Options ", "###", "summary", "SUMMARY!", "Opti\u200bons",
                           "R\x01isks\x7f", "ÉTÉ", "été", hundred}),
            (std::vector<std::string>{"Summary", "Options", "SUMMARY!", "Risks", "ÉTÉ", "été",
                                      std::string(79, 'x') + " "}));
}

TEST(LookChecks, CheckCleansNameAndStyle) {
  // With the control character gone, "  Board pack " is 13 characters, so 67 of the 100 z's fit
  // within 80. Trimming then takes the two leading spaces and gives 78.
  Saved saved = record("  Board\x01 pack " + std::string(100, 'z'));
  saved.style = "   \n ";
  // The marker is taken off before comparing, so "# A" and "a" are the same heading and the first
  // is kept.
  saved.outline = {"# A", "a"};
  auto ok = check(saved);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->name, "Board pack " + std::string(67, 'z'));  // cut to 80, then trimmed
  EXPECT_EQ(ok->style, "");
  EXPECT_EQ(ok->outline, std::vector<std::string>{"A"});

  saved.style = " Short sentences.\u200b ";
  EXPECT_EQ(check(saved)->style, "Short sentences.");
  saved.style = std::string(2001, 's');
  EXPECT_EQ(check(saved).error(), "a note can be at most 2000 characters");
  // Joined from pieces at run time, so the source holds no unbroken key-like text. The message
  // names the line of the note, and just its beginning is compared.
  saved.style = "Use the key " + std::string("AK") + "IA" + "Q7X2M9P4L8R3T6W1";
  EXPECT_TRUE(check(saved).error().starts_with("the note contains what looks like a secret (line 1)"));
}

// ---- Files ----

TEST(LookFiles, SaveWritesTheRecordAndTheLogoTogether) {
  testkit::TempDir dir;
  Saved saved = record("Board pack");
  saved.look = Look::defaults();
  saved.look->body_pt = 11;
  // The inline logo must not reach look.json: the expected text below has no "logo" key, and the
  // picture is stored from the bytes passed to save().
  saved.look->logo = "aGVsbG8=";
  saved.look->logo_px = std::array<std::uint32_t, 2>{3, 2};
  saved.outline = {"Summary"};
  saved.style = "Be brief.";
  const std::string logo_png = png(3, 2);
  ASSERT_TRUE(save(dir.path(), saved, logo_png));

  // Compares the whole text, so key order, indentation, null for unset values, 11.0 for a whole
  // number and the missing final line feed are all part of the format. "has_logo" is true although
  // the test never set it: it follows from the logo bytes.
  EXPECT_EQ(testkit::read_file(dir / "look.json"),
            "{\n  \"name\": \"Board pack\",\n  \"from_id\": \"src-1\",\n  \"from_name\": \"Board pack.docx\",\n"
            "  \"look\": {\n    \"font\": \"Helvetica Neue\",\n    \"accent\": \"3347E0\",\n"
            "    \"heading_font\": null,\n    \"body_pt\": 11.0,\n    \"margins_mm\": null,\n"
            "    \"page_mm\": null,\n    \"logo_px\": [\n      3,\n      2\n    ]\n  },\n"
            "  \"has_logo\": true,\n  \"outline\": [\n    \"Summary\"\n  ],\n  \"style\": \"Be brief.\"\n}");
  EXPECT_EQ(logo(dir.path()), logo_png);
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->has_logo);
  // load() reports that a logo exists but does not put it into the look; logo() reads the bytes.
  EXPECT_FALSE((*loaded)->look->logo);

  // Logo bytes without a look keep no logo, whatever the record says.
  Saved plain = record("Plain");
  plain.has_logo = true;
  // Saves over the record above, so the logo file from that save has to be removed as well.
  ASSERT_TRUE(save(dir.path(), plain, logo_png));
  EXPECT_FALSE(fs::exists(dir / "look-logo.png"));
  EXPECT_FALSE((*load(dir.path()))->has_logo);

  // A refused record writes nothing.
  Saved bad = record("Bad");
  bad.look = Look::defaults();
  bad.look->accent = "red";
  // Kept to show that the refusal comes before either file is touched: the old record stays as it
  // was and no logo appears.
  const std::string before = testkit::read_file(dir / "look.json");
  EXPECT_FALSE(save(dir.path(), bad, logo_png));
  EXPECT_EQ(testkit::read_file(dir / "look.json"), before);
  EXPECT_FALSE(fs::exists(dir / "look-logo.png"));

  ASSERT_TRUE(clear(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "look.json"));
  EXPECT_TRUE(clear(dir.path()));  // nothing left to clear is no failure
  // A folder without a template is a success holding nothing; an error is kept for a file that is
  // there but cannot be read.
  EXPECT_EQ(load(dir.path()).value(), std::nullopt);
}

TEST(LookFiles, LoadReadsLeniently) {
  testkit::TempDir dir;
  // An unknown key is ignored, missing name, look and style take empty values, and the outline is
  // cleaned on reading, so "#x" becomes "x".
  testkit::write_file(dir / "look.json",
                      "{\"from_id\": \"starter\", \"from_name\": \"Proposal\", \"extra\": 1, \"outline\": [\"#x\"]}");
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded && *loaded) << loaded.error();
  EXPECT_EQ(**loaded, (Saved{"", "starter", "Proposal", std::nullopt, false, {"x"}, ""}));

  // What leniency does not cover: a missing or repeated required key, a look that fails its
  // checks, and text that is not a JSON object in UTF-8. Just the start of each message is
  // compared, so the rest of its wording is free to change.
  struct Case {
    std::string text;
    std::string starts;
  } cases[] = {
      {"{\"from_name\": \"x\"}", "look.json: missing field `from_id`"},
      {"{\"from_id\": \"a\", \"from_id\": \"b\", \"from_name\": \"x\"}", "look.json: duplicate field `from_id`"},
      {"{\"from_id\": \"a\", \"from_name\": \"x\", \"look\": {\"font\": \"A\", \"accent\": \"zz\"}}",
       "\"zz\" is not a colour"},
      {"not json", "look.json: "},
      {"[\"a\", \"b\"]", "look.json: invalid type: sequence"},
      {"{\"from_id\": \"\xff\", \"from_name\": \"x\"}", "look.json: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    testkit::write_file(dir / "look.json", c.text);
    auto r = load(dir.path());
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
  }
}

// ---- Logo pictures ----

// A logo as the template's file gives it: made PNG (by its signature, with no converter) where the
// file is read, then measured here.
TEST(LookPng, PngBytesAreKeptWithinTheLimits) {
  // Runs both steps a logo takes, conversion and then measuring, and gives nothing if either
  // refuses. Bytes that are PNG already must come through unchanged.
  const auto size = [&](const std::string& name, const std::string& bytes) -> std::optional<std::pair<int, int>> {
    auto converted = logo_png::to_png(name, bytes, std::nullopt, {});
    if (!converted) return std::nullopt;
    auto out = png_of(*converted);
    if (!out) return std::nullopt;
    EXPECT_EQ(out->bytes, bytes);
    return std::pair<int, int>(out->width, out->height);
  };
  EXPECT_EQ(size("logo.jpg", png(10'000, 1)), std::pair(10'000, 1));  // the signature decides, not the name
  // One pixel over the 10,000 allowed on a side.
  EXPECT_EQ(size("logo.png", png(10'001, 1)), std::nullopt);
  EXPECT_EQ(size("logo.png", png(5, 0)), std::nullopt);
  EXPECT_EQ(size("logo.png", png(5, 5, 2 * 1024 * 1024)), std::nullopt);  // over 2 MiB
  // The filler is 24 bytes short of 2 MiB because the signature, length, type and two sizes take 8
  // + 4 + 4 + 8 = 24.
  EXPECT_EQ(size("logo.png", png(5, 5, 2 * 1024 * 1024 - 24)), std::pair(5, 5));  // exactly 2 MiB
  // 23 bytes lose the last byte of the height, so the size cannot be read.
  EXPECT_EQ(size("logo.png", png(5, 5).substr(0, 23)), std::nullopt);
  // Not PNG and not a kind the converter takes: nothing, and no converter is needed.
  for (const char* name : {"logo.png", "logo.webp", "logo.svg", "logo", "logo."})
    EXPECT_EQ(size(name, "GIF89a not really"), std::nullopt) << name;
}

// ---- The look of an export ----

TEST(LookExport, TakesTheProjectTemplateWithItsLogo) {
  testkit::TempDir dir;
  const fs::path project = dir / "project";
  // Two levels below the project, so for_export() has to climb to the folder that holds
  // project.json.
  const fs::path dest = project / "exports" / "client";
  fs::create_directories(dest);

  EXPECT_EQ(for_export(dest), Look::defaults());  // no project.json anywhere above
  EXPECT_EQ(for_export(dest).font, "Helvetica Neue");
  testkit::write_file(project / "project.json", "{}");
  EXPECT_EQ(for_export(dest), Look::defaults());  // no template

  Saved saved = record("Board pack");
  saved.look = *checked("Georgia", "112233");
  const std::string logo_png = png(7, 5);
  ASSERT_TRUE(save(project, saved, logo_png));
  Look expected = *saved.look;
  // The 37 bytes of png(7, 5), 24 of header and 13 of filler, in Base64. The record holds no pixel
  // size yet, so 7 by 5 must come from the picture's header.
  expected.logo = "iVBORw0KGgoAAAANSUhEUgAAAAcAAAAFAAAAAAAAAAAAAAAAAA==";
  expected.logo_px = std::array<std::uint32_t, 2>{7, 5};
  EXPECT_EQ(for_export(dest), expected);
  // The project folder itself works as a starting point too.
  EXPECT_EQ(for_export(project), expected);

  // A stored pixel size stays.
  saved.look->logo_px = std::array<std::uint32_t, 2>{70, 50};
  ASSERT_TRUE(save(project, saved, logo_png));
  // The header still says 7 by 5; the size in the record wins.
  EXPECT_EQ(for_export(dest).logo_px, (std::array<std::uint32_t, 2>{70, 50}));

  // A logo that is missing or not a PNG: no logo and no pixel size.
  testkit::write_file(project / "look-logo.png", "GIF89a");
  // look.json still says 70 by 50 here, but without a usable picture the size is dropped along
  // with the logo.
  EXPECT_EQ(for_export(dest), *checked("Georgia", "112233"));
  fs::remove(project / "look-logo.png");
  EXPECT_EQ(for_export(dest), *checked("Georgia", "112233"));

  // A broken template is the default look.
  testkit::write_file(project / "look.json", "{");
  // Unlike load(), for_export() has no error to return: an unreadable record costs the export its
  // template and nothing more.
  EXPECT_EQ(for_export(dest), Look::defaults());
}

TEST(LookStarters, ThreeCheckedStartersInOrder) {
  const auto all = starters();
  ASSERT_EQ(all.size(), 3u);
  const std::pair<const char*, const char*> ids[] = {
      {"case_study", "Case study"}, {"proposal", "Proposal"}, {"research_brief", "Research brief"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [id, saved] = all[i];
    EXPECT_EQ(id, ids[i].first);
    EXPECT_EQ(saved.name, ids[i].second);
    EXPECT_EQ(saved.from_name, ids[i].second);
    EXPECT_EQ(saved.from_id, "starter");
    EXPECT_FALSE(saved.look || saved.has_logo);
    // check() returns the record unchanged, so a starter whose text needs trimming, cutting or
    // removal of a repeated heading fails here.
    EXPECT_EQ(check(saved).value(), saved);  // already clean
  }
  EXPECT_EQ(all[0].second.outline.size(), 7u);
  EXPECT_EQ(all[1].second.outline.size(), 10u);
  EXPECT_EQ(all[2].second.outline.back(), "Sources");
}

// ---- Shared templates ----

TEST(LookShared, SlugRule) {
  // ASCII letters are lowered, each run of other characters becomes one "-", and none is left at
  // the ends, so "Café & Co" gives "caf-co". With nothing left the slug is "template". The cut at
  // 48 characters comes last: 47 a's and the "-" fill it, and that "-" stays.
  struct Case {
    std::string name;
    std::string slug;
  } cases[] = {
      {"Q3 Board Pack (final)", "q3-board-pack-final"},
      {"Strategy: 2025", "strategy-2025"},
      {"Café & Co", "caf-co"},
      {"R&D", "r-d"},
      {"日本語 Ωμέγα", "template"},
      {"--", "template"},
      {std::string(47, 'a') + " b c", std::string(47, 'a') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.name), c.slug) << c.name;
}

TEST(LookShared, SharingNeverReplacesAnotherTemplate) {
  testkit::TempDir app;
  Saved board = record("Board Pack");
  board.style = "First.";
  EXPECT_EQ(save_shared(app.path(), board, std::nullopt).value(), "board-pack");
  board.style = "Edited.";
  EXPECT_EQ(save_shared(app.path(), board, std::nullopt).value(), "board-pack");  // same name: replaced
  EXPECT_EQ((*load(app / "templates" / "board-pack"))->style, "Edited.");

  // "board-pack" has the same slug as "Board Pack" but is another name, so it gets the next free
  // number.
  EXPECT_EQ(save_shared(app.path(), record("board-pack"), std::nullopt).value(), "board-pack-2");
  // The search passes the first folder, finds its own name in the second and replaces that one, so
  // saving again does not use up numbers.
  EXPECT_EQ(save_shared(app.path(), record("board-pack"), std::nullopt).value(), "board-pack-2");
  // Names are compared with their case, so this is a third template although the slug is the same.
  EXPECT_EQ(save_shared(app.path(), record("Board-Pack"), std::nullopt).value(), "board-pack-3");
  EXPECT_EQ((*load(app / "templates" / "board-pack"))->style, "Edited.");

  EXPECT_EQ(save_shared(app.path(), record("Ωμέγα"), std::nullopt).value(), "template");
  // Neither name has a usable ASCII letter, so both fall back to "template" and the number keeps
  // them apart.
  EXPECT_EQ(save_shared(app.path(), record("日本語"), std::nullopt).value(), "template-2");
  EXPECT_EQ((*load(app / "templates" / "template"))->name, "Ωμέγα");

  // A broken template or a stray folder is never written over either.
  const std::string long_name = std::string(48, 'x') + " tail";
  fs::create_directories(app / "templates" / std::string(48, 'x'));
  // The folder made above has no look.json to compare names with, so it counts as taken. The
  // number is added after the 48 characters, making the folder name 50 long.
  EXPECT_EQ(save_shared(app.path(), record(long_name), std::nullopt).value(), std::string(48, 'x') + "-2");

  // The name is empty once cleaned, which is refused; the fallback "template" is for names that
  // have text but no usable letter.
  EXPECT_EQ(save_shared(app.path(), record(" \x01 "), std::nullopt).error(), "give the template a name first");
}

TEST(LookShared, ListFetchAndDelete) {
  testkit::TempDir app;
  Saved beta = record("Beta");
  // The look is needed for the logo to be kept: save() drops the picture of a record without one.
  beta.look = Look::defaults();
  ASSERT_TRUE(save_shared(app.path(), beta, png(2, 2)));
  ASSERT_TRUE(save_shared(app.path(), record("alpha"), std::nullopt));
  fs::create_directories(app / "templates" / ".hidden");
  // A valid record, so it is the leading dot in the folder name that keeps it out of the list.
  ASSERT_TRUE(save(app / "templates" / ".hidden", record("hidden"), std::nullopt));
  fs::create_directories(app / "templates" / "empty");
  fs::create_directories(app / "templates" / "refused");
  // Lacks from_name, so load() fails; the list passes over such a folder and still returns the
  // others.
  testkit::write_file(app / "templates" / "refused" / "look.json", "{\"from_id\": \"a\"}");

  const auto listed = list_shared(app.path());
  ASSERT_EQ(listed.size(), 2u);
  // Sorted by folder name: "alpha" was saved after "beta" but comes first.
  EXPECT_EQ(listed[0].first, "alpha");
  EXPECT_EQ(listed[1].first, "beta");
  EXPECT_TRUE(listed[1].second.has_logo);
  EXPECT_TRUE(list_shared(app / "nowhere").empty());

  EXPECT_EQ(shared_folder(app.path(), "beta").value(), app / "templates" / "beta");
  EXPECT_EQ(logo(*shared_folder(app.path(), "beta")), png(2, 2));
  // Covers an empty id, a folder without a record, a path leading back to a real template, a dot
  // within the name, an unknown name and a hidden folder. Fetching and deleting give the same
  // answer, so an id cannot reach outside the list of templates.
  for (const char* bad : {"", "empty", "../templates/beta", "be.ta", "nope", ".hidden"}) {
    EXPECT_EQ(shared_folder(app.path(), bad).error(), "there is no such template") << bad;
    EXPECT_EQ(delete_shared(app.path(), bad).error(), "there is no such template") << bad;
  }

  ASSERT_TRUE(delete_shared(app.path(), "alpha"));
  EXPECT_FALSE(fs::exists(app / "templates" / "alpha"));
  // A folder holding something else loses the template files and stays.
  testkit::write_file(app / "templates" / "beta" / "notes.txt", "mine");
  // Reports failure because the folder could not be removed, yet the two template files are gone
  // by then, so the call is not undone when it fails.
  EXPECT_FALSE(delete_shared(app.path(), "beta"));
  EXPECT_TRUE(fs::exists(app / "templates" / "beta" / "notes.txt"));
  EXPECT_FALSE(fs::exists(app / "templates" / "beta" / "look.json"));
  EXPECT_FALSE(fs::exists(app / "templates" / "beta" / "look-logo.png"));
}

}  // namespace
}  // namespace noxel_core::look
