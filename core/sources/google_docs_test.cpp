#include "sources/google_docs.hpp"

#include <gtest/gtest.h>

namespace noxel_core {
namespace {

TEST(FormEncoding, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" ", "%20"},
      {"+", "%2B"},
      {"=", "%3D"},
      {"&", "%26"},
      {"%", "%25"},
      {"/", "%2F"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\n\x7F\xFF", "%0A%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(google_docs::encode(c.in), c.out) << c.in;
}

TEST(FormEncoding, BodyJoinsEncodedPairsInOrder) {
  EXPECT_EQ(google_docs::form_body({{"a", "x"}, {"b", "two words"}}), "a=x&b=two%20words");
  EXPECT_EQ(google_docs::form_body({{"redirect_uri", "http://127.0.0.1:5/cb"}, {"k", ""}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&k=");
  EXPECT_EQ(google_docs::form_body({}), "");
}

}  // namespace
}  // namespace noxel_core
