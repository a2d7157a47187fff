#include "util/artifact_name.hpp"

#include <gtest/gtest.h>

namespace noxel_core::app {
namespace {

TEST(ArtifactName, ReplacesEveryOtherCharacterByOneDash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Step 1: intro", "Step-1--intro"},
      {"\xC3\xA9", "-"},              // one non-ASCII character, two bytes: one dash
      {"", ""},
      {"a_b-C9", "a_b-C9"},
      {"a.b/c d", "a-b-c-d"},
      {"x\xFFy", "x-y"},              // an invalid byte counts as one character
      {"  ", "--"},                   // nothing is trimmed or merged
      {"\xF0\x9F\x98\x80!", "--"},    // a four-byte character and a mark
  };
  for (const auto& c : cases) EXPECT_EQ(artifact_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace noxel_core::app
