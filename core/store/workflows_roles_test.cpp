/*
 * Holds the role catalog to a written-out copy of its ids and of its checkers, both in order, and
 * tries the lookup by id. Adding, moving or re-siding a role means changing these lists too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/workflows_roles.hpp"

namespace noxel_core::workflows {
namespace {

TEST(RoleCatalog, RowsInOrderWithTheirSides) {
  std::vector<std::string> ids;
  std::vector<std::string> checkers;
  for (const Role& r : role_catalog()) {
    ids.emplace_back(r.id);
    // Collected in catalog order, so the second list is a subsequence of the first.
    if (r.checks) checkers.emplace_back(r.id);
    EXPECT_FALSE(r.label.empty()) << r.id;
    EXPECT_TRUE(r.description.ends_with(".")) << r.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"analyst", "numbers", "strategist", "editor", "presenter", "researcher",
                                           "writer", "risk", "reader", "architect", "builder", "security", "ux",
                                           "tester", "docs", "humaniser", "copywriter", "facilitator", "market",
                                           "customer", "ideas_a", "ideas_b", "dissent", "reviewer",
                                           "web_researcher"}));
  // Eight of the 25 roles check; the others are makers. A role that changes sides shows up here
  // even when the id list still matches.
  EXPECT_EQ(checkers, (std::vector<std::string>{"numbers", "risk", "security", "ux", "customer", "ideas_b", "dissent",
                                                "reviewer"}));
}

TEST(RoleCatalog, LookupIsExact) {
  const Role* builder = find_role("builder");
  // Fatal, because the lines below read through the pointer.
  ASSERT_NE(builder, nullptr);
  EXPECT_EQ(builder->label, "Coder");
  EXPECT_EQ(builder->description, "Writes the code, and later fixes what the security and UX checks found.");
  EXPECT_FALSE(builder->checks);
  // No folding of case and no trimming: one capital or one trailing space is already another id.
  EXPECT_EQ(find_role("Builder"), nullptr);
  EXPECT_EQ(find_role("builder "), nullptr);
  EXPECT_EQ(find_role(""), nullptr);
  ASSERT_NE(find_role("web_researcher"), nullptr);
  EXPECT_EQ(find_role("web_researcher")->description, "Searches the public web using only your brief. It never sees your files.");
}

}  // namespace
}  // namespace noxel_core::workflows
