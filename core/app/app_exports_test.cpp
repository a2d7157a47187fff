#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "stage/engine_test_support.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testing::write_text;

constexpr const char* kKeyLike = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";

std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class AppExportFiles : public AppTest {
 protected:
  fs::path root() { return app().studio->project().root(); }
  void planned() {
    create("demo");
    ASSERT_TRUE(app().studio->set_plan(engine::testing::two_steps(), 5));
  }
  void note_event(const std::string& text) {
    ASSERT_TRUE(app().studio->journal().append(
        "note.added", json::Value{{"id", "n1"}, {"stage", "s1"}, {"text", text}}, static_cast<std::int64_t>(kNow)));
  }
};

TEST(MadeFiles, OneFilePerKindInKindOrderWithoutLockFiles) {
  testkit::TempDir dir;
  const fs::path f = dir.path();
  EXPECT_EQ(made_files(f / "missing"), json::Value::array());
  for (const char* name : {"~$Final.docx", "notes.json", "Deck.pptx", "Final.key", "Sheet.xlsx", "Final.pdf"})
    write_text(f / name, "x");
  auto listed = made_files(f);
  std::vector<std::string> kinds;
  for (const auto& item : listed) kinds.push_back(item["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"sheet", "pdf", "deck", "keynote"}));
  EXPECT_EQ(listed[0]["path"], (f / "Sheet.xlsx").string());
  write_text(f / "Final.docx", "x");
  listed = made_files(f);
  EXPECT_EQ(listed[0], (json::Value{{"kind", "word"}, {"path", (f / "Final.docx").string()}}));
}

TEST_F(AppExportFiles, DecisionLogIsWrittenUnlessItHoldsAKeyLikeString) {
  EXPECT_EQ(app().export_decision_log(kNow).error(), "no project is open");
  planned();
  note_event("Write to ada@example.com about /home/ada/plans.");
  auto written = app().export_decision_log(kNow);
  ASSERT_TRUE(written) << written.error();
  const fs::path path = root() / "exports" / fmt::format("decision-log-{}.md", kNow);
  EXPECT_EQ((*written)["path"], path.string());
  EXPECT_EQ(whole_file(path), (*written)["text"].get<std::string>());
  EXPECT_NE(whole_file(path).find("ada@example.com"), std::string::npos);

  note_event(fmt::format("Use the key {}", kKeyLike));
  EXPECT_EQ(app().export_decision_log(kNow + 1).error(), "Decision log blocked: possible secret");
  EXPECT_FALSE(fs::exists(root() / "exports" / fmt::format("decision-log-{}.md", kNow + 1)));
}

TEST_F(AppExportFiles, UsageCsvIsWrittenUnderTheRequestTime) {
  EXPECT_EQ(app().export_usage_csv(kNow).error(), "no project is open");
  planned();
  auto path = app().export_usage_csv(kNow);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (root() / "exports" / fmt::format("usage-{}.csv", kNow)).string());
  EXPECT_FALSE(whole_file(*path).empty());
}

}  // namespace
}  // namespace noxel_core::app
