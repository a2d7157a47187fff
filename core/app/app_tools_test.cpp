#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "code/code_review.hpp"
#include "code/discovery.hpp"
#include "code/recommend.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;
using testing::write_text;

class AppTools : public AppTest {
 protected:
  // A home folder offering the skill "helper" and the tool server "helper".
  fs::path home() {
    const fs::path home = outside() / "home";
    write_text(home / ".claude" / "skills" / "helper" / "SKILL.md",
               "---\nname: helper\ndescription: Helps.\n---\nDo the helpful thing.\n");
    write_text(home / ".claude.json", R"({"mcpServers": {"helper": {"command": "helper"}}})");
    return home;
  }

  discovery::Chosen chosen() { return discovery::Selection::open(projects() / "Deck").value().chosen(); }
};

TEST_F(AppTools, AKindOtherThanSkillOrMcpIsRefused) {
  const fs::path h = home();
  EXPECT_EQ(app().select_tool(h, "skill", "helper").error(), "no project is open");
  create("Deck");
  for (std::string kind : {"Skill", "MCP", ""})
    EXPECT_EQ(app().select_tool(h, kind, "helper").error(),
              "\"" + kind + "\" is not a kind of tool. Use skill or mcp");
  EXPECT_TRUE(chosen().skills.empty());
}

TEST_F(AppTools, SelectingASkillKeepsItsTextAndDeselectingRemovesBothKinds) {
  const fs::path h = home();
  create("Deck");
  ASSERT_TRUE(app().select_tool(h, "skill", "helper"));
  ASSERT_TRUE(app().select_tool(h, "mcp", "helper"));
  ASSERT_EQ(chosen().skills.size(), 1u);
  const std::string kept = chosen().skills[0].sha256;
  EXPECT_TRUE(fs::exists(recommend::snapshot_path(projects() / "Deck", kept)));

  auto shown = app().discover_tools(h);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["selected"]["mcp"], json::Value::array({"helper"}));
  EXPECT_TRUE((*shown)["drift"].empty());
  EXPECT_TRUE((*shown)["recommended"].empty());  // no plan, no roles

  ASSERT_TRUE(app().deselect_tool("helper"));
  EXPECT_TRUE(chosen().skills.empty());
  EXPECT_TRUE(chosen().mcp.empty());
  EXPECT_EQ(app().deselect_tool("helper").error(), "\"helper\" is not selected");
}

TEST_F(AppTools, TheBundleIsScrubbedInPresentationMode) {
  create("Deck");
  EXPECT_EQ(app().code_bundle("t1").error(), "No code draft with this id");
  const std::string home = outside().string() + "/home";
  code_review::Draft draft;
  draft.task = "t1";
  draft.stage = "build";
  draft.role = "builder";
  draft.summary = "Reads " + home + "/notes.txt";
  draft.files = {{"main.py", "open('" + home + "/notes.txt')\n"}};
  ASSERT_TRUE(code_review::save(projects() / "Deck", draft));

  auto plain = app().code_bundle("t1");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["summary"], draft.summary);
  app().set_presentation(true, home);
  auto shown = app().code_bundle("t1");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["summary"], "Reads ~/notes.txt");
  EXPECT_EQ((*shown)["files"][0]["content"], "open('~/notes.txt')\n");
  EXPECT_EQ((*shown)["files"][0]["path"], "main.py");
}

TEST_F(AppTools, DraftCommandsNeedAnOpenProject) {
  EXPECT_EQ(app().stage_code_draft("t1", kNow).error(), "no project is open");
  EXPECT_EQ(app().decide_code("t1", "abc", true, "Ada", kNow).error(), "no project is open");
  EXPECT_EQ(app().reconcile_code("t1", "abc", code_review::Bundle{}, kNow).error(), "no project is open");
  EXPECT_EQ(app().request_dependency_install("t1", kNow).error(), "no project is open");
  create("Deck");
  EXPECT_FALSE(app().request_dependency_install("t1", kNow));
}

}  // namespace
}  // namespace noxel_core::app
