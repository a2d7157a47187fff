#include "review/stored_results.hpp"

#include <string>

#include <gtest/gtest.h>

#include "review/export_test_support.hpp"
#include "testkit/tempdir.hpp"

namespace noxel_core::stored_results {
namespace {

using exporting::testing::ExportTest;

class StoredResultsTest : public ExportTest {};

TEST_F(StoredResultsTest, TheListAndEachFileAreReadOnceAsTheProjectReadsThem) {
  const std::string sha = store_result("draft", "# Draft\n");
  const std::string file = "draft-" + sha.substr(0, 8) + ".md";
  const auto project = workspace::Project::open(root()).value();
  const StoredResults results(project);
  ASSERT_TRUE(results.list());
  EXPECT_EQ(*results.list(), project.artifacts().value());
  ASSERT_TRUE(results.text(file));
  EXPECT_EQ(*results.text(file), "# Draft\n");

  // What was read stands for the rest of its life.
  testkit::write_file(root() / "artifacts" / file, "# Changed\n");
  store_result("finish", "# Finish\n");
  EXPECT_EQ(*results.text(file), "# Draft\n");
  EXPECT_EQ(results.list()->size(), 1u);

  // The reader's refusals and failures, as the reader gives them.
  for (const std::string refused : {"gone.md", "../outside.md", ".hidden.md"}) {
    ASSERT_FALSE(results.text(refused)) << refused;
    EXPECT_EQ(results.text(refused).error(), project.read_artifact(refused).error());
  }
}

}  // namespace
}  // namespace noxel_core::stored_results
