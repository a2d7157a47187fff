#include "util/json.hpp"

#include <gtest/gtest.h>

namespace noxel_core::json {
namespace {

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  Value v = std::string("a\"b\\c\n\t\x1f/\x7f é");
  EXPECT_EQ(compact(v), "\"a\\\"b\\\\c\\n\\t\\u001f/\x7f é\"");
  // Invalid UTF-8 is replaced, never an error.
  EXPECT_EQ(compact(Value(std::string("x\xff"))), "\"x\xEF\xBF\xBD\"");
}

TEST(JsonWrite, PrettyAndCompactForms) {
  Value v = {{"b", Value::array()}, {"a", {{"x", 1}, {"e", Value::object()}}}};
  EXPECT_EQ(compact(v), R"({"a":{"e":{},"x":1},"b":[]})");
  EXPECT_EQ(pretty(v), "{\n  \"a\": {\n    \"e\": {},\n    \"x\": 1\n  },\n  \"b\": []\n}");
  Ordered o;
  o["z"] = 1;
  o["a"] = Ordered::array({true, nullptr});
  EXPECT_EQ(compact(o), R"({"z":1,"a":[true,null]})");
}

TEST(JsonWrite, FloatForms) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{1.0, "1.0"},     {0.1, "0.1"},       {0.0042, "0.0042"}, {1200.5, "1200.5"},
               {1e20, "1e20"},   {1e16, "1e16"},     {1e15, "1000000000000000.0"},
               {1e-6, "1e-6"},   {0.00001, "0.00001"}, {-2.5e-7, "-2.5e-7"}, {1.5e300, "1.5e300"},
               {0.0, "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(float_text(c.d), c.text) << c.text;
  EXPECT_EQ(compact(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonParse, KeepsIntegersAndFloatsApart) {
  auto v = parse(R"({"a": 1, "b": -2, "c": 1.0, "d": 18446744073709551615, "e": 1e2})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE((*v)["a"].is_number_unsigned());
  EXPECT_TRUE((*v)["b"].is_number_integer());
  EXPECT_TRUE((*v)["c"].is_number_float());
  EXPECT_EQ((*v)["d"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_EQ(compact(*v), R"({"a":1,"b":-2,"c":1.0,"d":18446744073709551615,"e":100.0})");
}

TEST(JsonParse, ErrorSentencesWithPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonParse, DuplicateKeysLastWinsUnlessRefused) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  auto r = parse(R"({"a":1,"a":2})", {.refuse_duplicates = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `a` at line 1 column 10");
}

TEST(JsonParse, SurrogatePairsAndDepth) {
  auto v = parse(R"("\ud83d\ude00\u00e9")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>(), "\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_FALSE(parse(std::string(200, '[') + std::string(200, ']')));
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonRead, TypeSentences) {
  EXPECT_EQ(read_string(Value(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_string(Value(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_bool(Value("x\"y")).error(), "invalid type: string \"x\\\"y\", expected a boolean");
  EXPECT_EQ(read_u32(Value(1.5)).error(), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(read_u32(Value(5000000000ull)).error(), "invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(read_u64(Value(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_strings(Value::object()).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_f64(Value(3)).value(), 3.0);
  EXPECT_EQ(unexpected(Value(2.0)), "floating point `2.0`");
}

TEST(JsonRead, RecordsFromObjectsAndArrays) {
  std::string a, b;
  auto read = [&](const Value& v) {
    a.clear();
    b = "default";
    return read_record(v, "struct Pair",
                       {{"a", true, [&](const Value& x) -> Result<void> { a = TRY(read_string(x)); return {}; }},
                        {"b", false, [&](const Value& x) -> Result<void> { b = TRY(read_string(x)); return {}; }}});
  };
  EXPECT_TRUE(read(Value{{"a", "1"}, {"zz", 3}}));
  EXPECT_EQ(b, "default");
  EXPECT_EQ(read(Value{{"b", "2"}}).error(), "missing field `a`");
  EXPECT_TRUE(read(Value::array({"1"})));
  EXPECT_EQ(a, "1");
  EXPECT_EQ(read(Value::array()).error(), "invalid length 0, expected struct Pair with 2 elements");
  EXPECT_EQ(read(Value::array({"1", "2", "3"})).error(), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(Value("s")).error(), "invalid type: string \"s\", expected struct Pair");
  auto strict = read_record(Value{{"c", 1}}, "struct X", {{"a", false, [](const Value&) -> Result<void> { return {}; }}},
                            {.deny_unknown = true});
  EXPECT_EQ(strict.error(), "unknown field `c`, expected `a`");
}

TEST(JsonRead, UnitVariants) {
  std::string_view names[] = {"standard", "no_retention"};
  EXPECT_EQ(read_unit_variant(Value("no_retention"), names).value(), 1u);
  EXPECT_EQ(read_unit_variant(Value{{"standard", nullptr}}, names).value(), 0u);
  EXPECT_EQ(read_unit_variant(Value("x"), names).error(),
            "unknown variant `x`, expected `standard` or `no_retention`");
  EXPECT_EQ(read_unit_variant(Value(true), names).error(), "invalid type: boolean `true`, expected string or map");
  std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("d", three), "unknown variant `d`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace noxel_core::json
