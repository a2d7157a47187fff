#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "documents/look.hpp"

namespace noxel_core::app {
namespace {

using testing::AppTest;
using testing::kNow;

class AppTemplateLooks : public AppTest {
 protected:
  fs::path root() { return app().studio->project().root(); }
  std::string first_starter() { return look::starters().front().first; }
  // The payload of the open project's last journal event.
  json::Value last_payload() {
    auto events = app().studio->journal().events_since(0);
    EXPECT_TRUE(events && !events->empty());
    return events->back().payload;
  }
};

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
  EXPECT_EQ(keys, (std::vector<std::string>{"from_id", "from_name", "has_logo", "look", "name", "outline", "style"}));
  const look::Saved starter = look::starters().front().second;
  EXPECT_EQ((*kept)["name"], starter.name);
  EXPECT_EQ(kinds().back(), "template.set");
  json::Value payload = last_payload();
  EXPECT_EQ(payload["from"], starter.from_id);
  EXPECT_EQ(payload["look"], starter.look.has_value());
  EXPECT_EQ(payload["sections"], (*kept)["outline"].size());
  EXPECT_EQ(payload["style"], !starter.style.empty());
  EXPECT_EQ(payload.size(), 5u);
}

TEST_F(AppTemplateLooks, EditReplacesSectionsAndStyleAndKeepsTheLogoOnlyWithTheLook) {
  create("demo");
  EXPECT_EQ(app().edit_template("X", {}, "", true, kNow).error(), "there is no template to change");
  look::Saved saved = look::starters().front().second;
  saved.look = look::Look::defaults();
  ASSERT_TRUE(look::save(root(), saved, std::string("\x89PNG logo")));

  auto kept = app().edit_template("Mine", {"Summary", "Next steps"}, "Short sentences.", true, kNow);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["name"], "Mine");
  EXPECT_EQ((*kept)["outline"], json::Value({"Summary", "Next steps"}));
  EXPECT_EQ((*kept)["style"], "Short sentences.");
  EXPECT_EQ((*kept)["has_logo"], true);
  EXPECT_EQ(look::logo(root()), "\x89PNG logo");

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
  EXPECT_EQ(last_payload(), json::Value::object());
  ASSERT_TRUE(app().use_starter(first_starter(), kNow));
  ASSERT_TRUE(app().clear_template_look(kNow));
  EXPECT_FALSE(fs::exists(root() / "look.json"));
}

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

  create("second");
  auto kept = app().use_shared_template(*id, kNow);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["has_logo"], true);
  EXPECT_EQ(look::logo(root()), "\x89PNG logo");

  ASSERT_TRUE(app().archive_project("second", kNow));  // closes it
  ASSERT_FALSE(app().open);
  EXPECT_EQ(app().use_shared_template(*id, kNow).error(), "no project is open");
  EXPECT_EQ(app().use_shared_template("missing", kNow).error(), "there is no such template");
  ASSERT_TRUE(app().delete_shared_template(*id));
  EXPECT_TRUE(app().templates()["shared"].empty());
}

TEST(AppTemplateLooksData, WithoutADataFolderSharingIsRefused) {
  App app;
  app.root = "projects";
  EXPECT_EQ(app.use_shared_template("x", kNow).error(), "the app's data folder is unknown");
  EXPECT_EQ(app.delete_shared_template("x").error(), "the app's data folder is unknown");
}

}  // namespace
}  // namespace noxel_core::app
