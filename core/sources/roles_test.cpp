/*
 * Checks the stored roles through real files in temporary folders, and the suggestions through
 * snapshots built in memory. The storage tests compare exact file text and exact error sentences,
 * so a change to the JSON layout or to the wording of an error shows up here. The suggestion tests
 * turn each snapshot into a summary first, which is the form suggest takes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sources/roles.hpp"
#include "sources/sources.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::roles {
namespace {

// Defaults leave origin and suspicious empty, so a case that gives only a name and pages is judged
// by its wording.
sources::Snapshot source(std::string name, std::vector<std::string> pages = {}, std::string origin = "",
                         std::vector<std::string> suspicious = {}) {
  sources::Snapshot s;
  s.id = "src-1";
  s.name = std::move(name);
  s.pages = std::move(pages);
  s.origin = std::move(origin);
  s.suspicious = std::move(suspicious);
  return s;
}

TEST(SourceRoles, OpenSetAndWrite) {
  testkit::TempDir dir;
  auto roles = Roles::open(dir.path());
  ASSERT_TRUE(roles.has_value()) << roles.error();
  EXPECT_TRUE(roles->entries().empty());
  EXPECT_EQ(roles->get("src-2"), std::nullopt);
  ASSERT_TRUE(roles->set("src-2", Role::Evidence).has_value());
  ASSERT_TRUE(roles->set("src-10", Role::Template).has_value());
  // Marks src-2 a second time, to show that the earlier role is replaced and not kept beside the
  // new one.
  ASSERT_TRUE(roles->set("src-2", Role::Requirements).has_value());
  // Ids sort by bytes, not by number: "src-10" comes before "src-2" because '1' is less than '2'.
  EXPECT_EQ(testkit::read_file(dir / "source_roles.json"),
            "{\n  \"src-10\": \"template\",\n  \"src-2\": \"requirements\"\n}");
  // A second open sees only what reached the disk, so it proves the round trip from role to word
  // and back.
  auto again = Roles::open(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get("src-2"), Role::Requirements);
  EXPECT_EQ(again->get("src-10"), Role::Template);
  EXPECT_EQ(again->path(), dir / "source_roles.json");
}

TEST(SourceRoles, UnreadableFiles) {
  struct Case {
    std::string content;
    std::string sentence;
  };
  // An unknown word, a wrong outer type and text that is not JSON. One bad entry fails the whole
  // open, even beside a good one.
  const std::vector<Case> cases = {
      {R"({"src-1":"evidence","src-2":"inspiration"})",
       "source_roles.json: unknown variant `inspiration`, expected one of `evidence`, `requirements`, `template`"},
      {R"(["evidence"])", "source_roles.json: invalid type: sequence, expected a map"},
      {"nope", "source_roles.json: expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::write_file(dir / "source_roles.json", c.content);
    auto roles = Roles::open(dir.path());
    ASSERT_FALSE(roles.has_value()) << c.content;
    EXPECT_EQ(roles.error(), c.sentence);
  }
  testkit::TempDir dir;
  // A folder in the file's place must be an error, unlike a missing file, which opens with no
  // roles.
  std::filesystem::create_directory(dir / "source_roles.json");
  EXPECT_EQ(Roles::open(dir.path()).error(), "source_roles.json is not a regular file and was not read");
}

TEST(SourceRoles, Suggestions) {
  // "rubric" is the thirteenth word, one past the twelve that the opening holds, so the case below
  // expects evidence.
  std::string late = "one two three four five six seven eight nine ten eleven twelve rubric";
  struct Case {
    sources::Snapshot snapshot;
    Role role;
  };
  const std::vector<Case> cases = {
      {source("Grading RUBRIC.pdf"), Role::Requirements},
      {source("Brand Template.docx"), Role::Template},
      {source("template and rubric.txt"), Role::Template},
      {source("notes.txt", {"Assignment: write a two-page memo", "page two"}), Role::Requirements},
      {source("notes.txt", {"  Please   follow the\nguidelines below"}), Role::Requirements},
      {source("notes.txt", {late}), Role::Evidence},
      {source("notes.txt", {}), Role::Evidence},
      {source("template.docx", {}, "https://example.org/page"), Role::Evidence},
      {source("rubric.txt", {}, "", {"asks the model to ignore its instructions"}), Role::Evidence},
  };
  // The opening is worked out from the pages by Summary::of, so these cases cover its cut after
  // twelve words too.
  for (const auto& c : cases) EXPECT_EQ(suggest(sources::Summary::of(c.snapshot)), c.role) << c.snapshot.name;
  EXPECT_EQ(name(Role::Requirements), "requirements");
}

}  // namespace
}  // namespace noxel_core::roles
