#include "textsafety/schema.hpp"

#include <gtest/gtest.h>

namespace noxel_core::schema {
namespace {

using Problems = std::vector<std::string>;

json::Value j(const char* text) { return json::Value::parse(text); }

TEST(Schema, Problems) {
  struct Case {
    const char* schema;
    const char* value;
    Problems want;
  } cases[] = {
      {R"({"type": "object", "required": ["a"], "additionalProperties": false})", R"({"b": 1})",
       {"$: a is required", "$: additional property b"}},
      {R"({"type": "integer", "minimum": 5})", "1.5", {"$: expected type [\"integer\"]"}},
      {R"({"type": "integer"})", "2", {}},
      {R"({"type": ["string", "null"]})", "3", {"$: expected type [\"string\", \"null\"]"}},
      {R"({"type": ["string", "null"]})", "null", {}},
      {R"({"type": []})", "1", {"$: expected type []"}},
      {R"({"type": 7, "minimum": 10})", "1", {"$: expected type []"}},
      {R"({"type": "bignum"})", "1", {"$: expected type [\"bignum\"]"}},
      {R"({"items": {"type": "string", "minLength": 3}})", R"(["abcd", "ab"])", {"$[1]: shorter than minLength"}},
      {R"({"minLength": 2})", R"("\u00e9\u00e9")", {}},
      {R"({"const": "x", "enum": ["a", "b"]})", R"("c")", {"$: must equal the constant", "$: not one of the allowed values"}},
      {R"({"enum": {"a": 1}, "minItems": "2", "properties": []})", R"({"q": 1})", {}},
      {R"({"type": "array", "minItems": 2})", "[1]", {"$: fewer than minItems"}},
      {R"({"minimum": 0, "maximum": 1})", "-0.5", {"$: below minimum"}},
      {R"({"minimum": 0, "maximum": 1})", "2", {"$: above maximum"}},
      {R"({"properties": {"findings": {"items": {"type": "object", "properties": {"score": {"maximum": 10}}}}}})",
       R"({"findings": [{}, {}, {"score": 11}, 4]})",
       {"$.findings[2].score: above maximum", "$.findings[3]: expected type [\"object\"]"}},
      {R"({"properties": {"b": {"type": "string"}, "a": {"type": "string"}}, "required": ["c", 5]})",
       R"({"b": 1, "a": 2})",
       {"$: c is required", "$.a: expected type [\"string\"]", "$.b: expected type [\"string\"]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(j(c.schema), j(c.value)), c.want) << c.schema << " / " << c.value;
}

}  // namespace
}  // namespace noxel_core::schema
