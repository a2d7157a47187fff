#include "review/decision_inbox.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace noxel_core::decision_inbox {
namespace {

json::Value item_json() {
  return json::Value{{"project", "alpha"}, {"stage", "s1"},       {"id", "plan"},
                     {"tier", "consequential"}, {"kind", "plan"}, {"title", "T"},
                     {"anchor", "plan-approval"}, {"revision", "abc"}};
}

TEST(DecisionInboxItem, ReadsWhatItWrites) {
  const Item item{"alpha", "s1", "plan", policy::Tier::Consequential, "plan", "T \"\u2192\"", "plan-approval", "abc"};
  const json::Value back = json::parse(compact(item)).value();
  EXPECT_EQ(read_item(back).value(), item);
  EXPECT_EQ(compact(item),
            "{\"project\":\"alpha\",\"stage\":\"s1\",\"id\":\"plan\",\"tier\":\"consequential\",\"kind\":\"plan\","
            "\"title\":\"T \\\"\u2192\\\"\",\"anchor\":\"plan-approval\",\"revision\":\"abc\"}");
}

TEST(DecisionInboxItem, RefusesMissingKeysOtherTiersAndWrongShapes) {
  struct Case {
    std::string what;
    json::Value value;
    std::string error;
  };
  std::vector<Case> cases;
  for (const char* key : {"project", "stage", "id", "tier", "kind", "title", "anchor", "revision"}) {
    json::Value v = item_json();
    v.erase(key);
    cases.push_back({std::string("without ") + key, v, fmt::format("missing field `{}`", key)});
  }
  json::Value urgent = item_json();
  urgent["tier"] = "urgent";
  cases.push_back({"unknown tier", urgent,
                   "unknown variant `urgent`, expected one of `destructive`, `consequential`, `reversible`"});
  json::Value null_title = item_json();
  null_title["title"] = nullptr;
  cases.push_back({"null title", null_title, "invalid type: null, expected a string"});
  cases.push_back({"a number", json::Value(5), "invalid type: integer `5`, expected struct Item"});
  for (const Case& c : cases) EXPECT_EQ(read_item(c.value).error(), c.error) << c.what;

  // Unknown keys are skipped.
  json::Value extra = item_json();
  extra["note"] = 1;
  EXPECT_TRUE(read_item(extra).has_value());
}

TEST(DecisionInboxItem, OneRefusedElementRefusesTheWholeList) {
  json::Value list = json::Value::array({item_json(), item_json()});
  ASSERT_EQ(read_items(list).value().size(), 2u);
  list[1]["tier"] = "other";
  EXPECT_FALSE(read_items(list).has_value());
}

TEST(DecisionInboxItem, SortsByTierProjectStageAndIdKeepingTiesInOrder) {
  auto make = [](std::string project, std::string stage, std::string id, policy::Tier tier, std::string title) {
    return Item{std::move(project), std::move(stage), std::move(id), tier, "k", std::move(title), "", ""};
  };
  std::vector<Item> items = {
      make("b", "s", "1", policy::Tier::Reversible, "r"),
      make("a", "s", "1", policy::Tier::Consequential, "first"),
      make("a", "s", "1", policy::Tier::Consequential, "second"),
      make("a", "s", "10", policy::Tier::Consequential, "longer"),
      make("a", "S", "2", policy::Tier::Consequential, "upper"),
      make("z", "", "", policy::Tier::Destructive, "d"),
      make("a", "s", "\u00e9", policy::Tier::Consequential, "byte"),
  };
  sort(items);
  std::vector<std::string> titles;
  for (const Item& item : items) titles.push_back(item.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"d", "upper", "first", "second", "longer", "byte", "r"}));
}

}  // namespace
}  // namespace noxel_core::decision_inbox
