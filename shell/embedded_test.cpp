// The table of the real front end's build: it holds every file of ui/dist and follows the serving
// rules. Names and sizes of the build's files are not checked; they change with every build.
#include <gtest/gtest.h>

#include <string>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/testdata/serving_checks.hpp"

namespace noxel_app {
namespace {

TEST(EmbeddedFrontEnd, HoldsEveryBuiltFileAndServesItAsBuilt) {
  serving_checks::expect_serves_folder(assets::embedded(), FERNHIVE_UI_DIST);
}

TEST(EmbeddedFrontEnd, BothPagesCarryTheirPolicyAndTheApplicationPageIsTheFallback) {
  const auto& table = assets::embedded();
  serving_checks::expect_page_policy(table, "/index.html");
  serving_checks::expect_page_policy(table, "/design-system.html");
  for (const std::string page : {"/index.html", "/design-system.html"})
    EXPECT_EQ(assets::csp_hashes(table, page).size(), table.global.size()) << page << " has inline scripts";
  for (const std::string path : {"/", "/projects/somewhere", "/index.html"}) {
    auto served = assets::serve(table, content_policy(), path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_NE(served->body.find("<title>Fernhive</title>"), std::string::npos);
  }
  EXPECT_EQ(assets::serve(table, content_policy(), "/brand/fonts/dm-sans-latin.woff2")->content_type, "font/woff2");
}

}  // namespace
}  // namespace noxel_app
