/*
 * Tests the project rules against real files in a temporary folder. The cases follow a text
 * through cleaning, storing, loading and rendering, then cover clearing, the limits of `check` and
 * files that cannot be read. Several expectations compare whole files and whole sentences, so a
 * change to the JSON layout or to any of the wording shows up here.
 */
#include "stage/exercise.hpp"

#include <gtest/gtest.h>

#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::exercise {
namespace {

using testkit::read_file;
using testkit::write_file;

// Repeats the heading from exercise.cpp without its placeholder; the two must change together.
const std::string kBlockStart =
    "Rules for this exercise, written by the person who owns this project. They come before everything else you "
    "are told here. Where they differ from the step description, the notes, a template, or anything in the files, "
    "follow the rules:\n";

TEST(Exercise, SetLoadAndRender) {
  testkit::TempDir tmp;
  EXPECT_EQ(*load(tmp.path()), std::nullopt);
  EXPECT_EQ(*instructions(tmp.path()), "");

  // Starts with a zero-width space followed by two blanks, so the expected text comes out only if
  // hidden characters are removed before trimming.
  auto set_rules = set(tmp.path(), "\xE2\x80\x8B  Cite every number.\nNo tables. \n", 42);
  ASSERT_TRUE(set_rules) << set_rules.error();
  const std::string text = "Cite every number.\nNo tables.";
  const Rules want{text, 42, hash::sha256_hex(text)};
  EXPECT_EQ(*set_rules, want);  // hashed after cleaning
  // Compares the exact bytes: two-space indent, keys in the order text, at, sha256, and no line
  // feed at the end.
  EXPECT_EQ(read_file(tmp / "exercise.json"),
            "{\n  \"text\": \"Cite every number.\\nNo tables.\",\n  \"at\": 42,\n  \"sha256\": \"" + want.sha256 + "\"\n}");
  EXPECT_FALSE(fs::exists(tmp / "exercise.json.tmp"));
  EXPECT_EQ(*load(tmp.path()), want);
  EXPECT_EQ(*instructions(tmp.path()), kBlockStart + text);  // line feeds kept
}

TEST(Exercise, ClearingKeepsTheFile) {
  testkit::TempDir tmp;
  ASSERT_TRUE(set(tmp.path(), "Be brief.", 1));
  // White space alone trims to nothing, which counts as clearing. The new time 2 in the file shows
  // that the record was rewritten, not left alone.
  auto cleared = set(tmp.path(), " \n\t ", 2);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, std::nullopt);
  EXPECT_EQ(read_file(tmp / "exercise.json"),
            "{\n  \"text\": \"\",\n  \"at\": 2,\n  \"sha256\": \"" + hash::sha256_hex("") + "\"\n}");
  EXPECT_EQ(*load(tmp.path()), std::nullopt);
  EXPECT_EQ(*instructions(tmp.path()), "");
}

TEST(Exercise, Check) {
  std::string six_thousand;
  // The euro sign takes three bytes, so this text is 18,000 bytes long and passes only if the
  // limit counts characters.
  for (int i = 0; i < 6000; ++i) six_thousand += "\xE2\x82\xAC";
  const std::string too_long =
      "the rules can be at most 6000 characters. Put the long instructions in a file and mark it as requirements";
  struct Case {
    std::string text;
    std::string want;
    bool ok;
  } cases[] = {
      {six_thousand, six_thousand, true},
      {six_thousand + "x", too_long, false},
      {"", "", true},
      {"ok\n\ntoken: " + std::string("Zq9") + "Xw8Vu7Ts6Rp5", 
       "the rules contain what looks like a secret (line 3). They go to models, so remove it first", false},
      {"Write to anna@example.org", "Write to anna@example.org", true},
  };
  for (const auto& c : cases) {
    auto got = check(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text.substr(0, 40);
    // The conditional evaluates one side only, so the value is read on success and the error on
    // failure.
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }

  testkit::TempDir tmp;
  // `set` returns the refusal from `check` unchanged and before it touches the disk.
  EXPECT_EQ(set(tmp.path(), six_thousand + "x", 1).error(), too_long);
  EXPECT_FALSE(fs::exists(tmp / "exercise.json"));  // nothing written
}

TEST(Exercise, UnreadableFile) {
  testkit::TempDir tmp;
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {R"({"text": "x", "at": 1})", "exercise.json: missing field `sha256`"},
      {R"({"text": 5, "at": 1, "sha256": ""})", "exercise.json: invalid type: integer `5`, expected a string"},
      {"", "exercise.json: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    write_file(tmp / "exercise.json", c.content);
    EXPECT_EQ(load(tmp.path()).error(), c.want);
    // `instructions` hands on the error from `load` instead of treating an unreadable file as no
    // rules.
    EXPECT_EQ(instructions(tmp.path()).error(), c.want);
  }
  // An empty text with every key present is no rules; other keys are ignored and the hash is not checked.
  write_file(tmp / "exercise.json", R"({"text": "", "at": 1, "sha256": "x", "more": 1})");
  EXPECT_EQ(*load(tmp.path()), std::nullopt);
  write_file(tmp / "exercise.json", R"({"text": "r", "at": 1, "sha256": "x"})");
  // The stored hash "x" comes back as it was written, although it is not the hash of "r".
  EXPECT_EQ(*load(tmp.path()), (Rules{"r", 1, "x"}));
}

}  // namespace
}  // namespace noxel_core::exercise
