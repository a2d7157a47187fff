#include "stage/too_long.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sources/sources.hpp"
#include "stage/context.hpp"
#include "store/workspace.hpp"
#include "testkit/tempdir.hpp"
#include "textsafety/guard.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace noxel_core::too_long {
namespace {

TEST(TooLong, TheSentenceAndItsFiguresReadBack) {
  EXPECT_EQ(sentence({4'164, 4'163}),
            "what this step sends is too long: it counts 4164 against a limit of 4163 for this service. Remove a long "
            "source, or ask your coordinator to split the step");
  struct Case {
    std::string note;
    std::optional<Counts> counts;
  };
  const Case cases[] = {
      {"refused: " + sentence({139'503, 100'000}), Counts{139'503, 100'000}},
      {"\u201cDraft\u201d did not finish. Refused: " + sentence({7, 6}) + ".", Counts{7, 6}},
      {sentence({18'446'744'073'709'551'615u, 0}), Counts{18'446'744'073'709'551'615u, 0}},
      {"refused: what this step sends is too long: it counts 1,200 against a limit of 1,000", std::nullopt},
      {"refused: what this step sends is too long: it counts  against a limit of 9", std::nullopt},
      {"refused: what this step sends is too long", std::nullopt},
      {"the API answered status 400", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.note), c.counts) << c.note;
}

// A project with one step and the sources a test gives it.
struct Project {
  testkit::TempDir dir;
  std::filesystem::path root;
  plan::Plan plan;
  int sources = 0;

  Project() {
    std::filesystem::create_directories(dir.path() / "projects");
    root = workspace::Project::create(dir.path() / "projects", "p", "brief", 1).value().root();
    plan.brief = "brief";
    plan.stages.push_back({"a", "Do a", "writer", "", {}, std::nullopt});
  }

  void source(std::string text) {
    sources::Snapshot s;
    s.id = "src-" + std::to_string(++sources);
    s.name = s.id + ".txt";
    s.ext = "txt";
    s.sha256 = hash::sha256_hex(s.id);
    s.pages = {std::move(text)};
    std::filesystem::create_directories(root / "sources" / s.id);
    testkit::write_file(root / "sources" / s.id / "snapshot.json", s.to_json());
  }

  // The bytes of the step's material, with a code as long as a run's.
  std::size_t material() const { return context::build_with(root, plan, "a", guard::boundary()).value().size(); }
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TooLong, FollowingTheAdviceOnceLetsTheStepFit) {
  // Five sources of plain letters fill the material's 150,000 characters; the sixth, of letters of two
  // bytes each, is left out. The rest of the request weighs 2,000 bytes; the service takes 100,000.
  Project p;
  for (int i = 0; i < 5; ++i) p.source(std::string(40'000, static_cast<char>('a' + i)));
  p.source(repeated("\xC3\xA9", 30'000));
  const std::size_t whole = p.material();
  const Counts counts{whole + 2'000, 100'000};

  const json::Value advice = too_long::advice(p.root, p.plan, "a", counts).value();
  EXPECT_EQ(advice["count"], counts.count);
  EXPECT_EQ(advice["limit"], counts.limit);
  const json::Value& listed = advice["sources"];
  ASSERT_EQ(listed.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(listed[i]["chars"], 30'000);
    EXPECT_EQ(listed[i]["left_out"], false);
  }
  EXPECT_EQ(listed[5]["chars"], 0);
  EXPECT_EQ(listed[5]["left_out"], true);
  EXPECT_LT(listed[5]["bytes"].get<std::size_t>(), 200u);

  // The two that add the most as things stand would seem enough, but the sixth then gives the step
  // its 60,000 bytes: the advice takes that one out too.
  const std::size_t two = listed[0]["bytes"].get<std::size_t>() + listed[1]["bytes"].get<std::size_t>();
  ASSERT_LE(counts.count - two, counts.limit);
  EXPECT_EQ(advice["remove"], json::Value::array({"src-1", "src-6", "src-2"}));
  const auto after = advice["after"].get<std::uint64_t>();
  EXPECT_LE(after, counts.limit);

  // Removed as advised, the step counts exactly what the advice said.
  for (const char* id : {"src-1", "src-6", "src-2"}) std::filesystem::remove_all(p.root / "sources" / id);
  EXPECT_EQ(counts.count - whole + p.material(), after);
}

TEST(TooLong, WhenNoRemovalOfSourcesFitsItSaysWhatTheStepCountsWithoutAny) {
  Project p;
  p.source(std::string(1'000, 'x'));
  p.source("short");
  const std::size_t whole = p.material();
  const json::Value advice = too_long::advice(p.root, p.plan, "a", {whole + 5'000, 4'000}).value();
  EXPECT_TRUE(advice["remove"].is_null());
  EXPECT_EQ(advice["after"], 5'000u) << "the rest of the request, with no material at all";

  // A request within its limit needs nothing removed.
  const json::Value fits = too_long::advice(p.root, p.plan, "a", {900, 1'000}).value();
  EXPECT_EQ(fits["remove"], json::Value::array());
  EXPECT_EQ(fits["after"], 900u);

  testkit::write_file(p.root / "sources" / "src-1" / "snapshot.json", "{}");
  EXPECT_FALSE(too_long::advice(p.root, p.plan, "a", {whole + 5'000, 4'000}));
}

}  // namespace
}  // namespace noxel_core::too_long
