/*
 * Pins the JSON module's behaviour as exact text: what is written, where parsing stops and with
 * which sentence, and how the typed and file readers word their failures. Checks compare whole
 * strings, so a changed word, column or space in a message shows up here. Several tables run one
 * input through sibling functions, such as plain and ordered parsing or the optional and required
 * file readers, to hold them to the same answer. The file tests work in a temporary folder and
 * read under one shared cap.
 */
#include "util/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testkit/tempdir.hpp"

namespace noxel_core::json {
namespace {

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  Value v = std::string("a\"b\\c\n\t\x1f/\x7f é");
  EXPECT_EQ(compact(v), "\"a\\\"b\\\\c\\n\\t\\u001f/\x7f é\"");
  // Invalid UTF-8 is replaced, never an error.
  EXPECT_EQ(compact(Value(std::string("x\xff"))), "\"x\xEF\xBF\xBD\"");
}

TEST(JsonWrite, PrettyAndCompactForms) {
  // `b` is given first yet written last, as a Value sorts its keys; the Ordered below keeps `z`
  // ahead of `a`. Empty containers stay on one line even in the pretty form.
  Value v = {{"b", Value::array()}, {"a", {{"x", 1}, {"e", Value::object()}}}};
  EXPECT_EQ(compact(v), R"({"a":{"e":{},"x":1},"b":[]})");
  EXPECT_EQ(pretty(v), "{\n  \"a\": {\n    \"e\": {},\n    \"x\": 1\n  },\n  \"b\": []\n}");
  Ordered o;
  o["z"] = 1;
  o["a"] = Ordered::array({true, nullptr});
  EXPECT_EQ(compact(o), R"({"z":1,"a":[true,null]})");
}

TEST(JsonWrite, APrettyValueAppendedAtADepthIsWhatItsPlaceInALargerTextHolds) {
  const Value values[] = {Value{{"a", Value::array({1, -2, 2.5, nullptr})}, {"e", Value::object()}},
                          Value::array({Value::array(), "x\ny"}), Value(7), Value::object()};
  for (const auto& v : values) {
    std::string out = "lead ";
    append_pretty(out, v, 0);
    EXPECT_EQ(out, "lead " + pretty(v));
    // Two levels down, as the value of a member of an object inside an array.
    const std::string whole = pretty(Value::array({Value{{"k", v}}}));
    std::string inner;
    // Depth 2 counts the array and the object around the value. Only the lines after the first
    // take the indent, so `inner` fits right behind the key in the text expected below.
    append_pretty(inner, v, 2);
    EXPECT_EQ(whole, "[\n  {\n    \"k\": " + inner + "\n  }\n]");
  }
}

TEST(JsonWrite, AWrittenRecordKeepsItsKeyOrderInsideAValue) {
  Ordered record;
  record["z"] = 1;
  record["a"] = Ordered{{"y", "x"}, {"b", nullptr}};
  // A plain Value would sort the record's keys. Wrapped by written(), the record keeps `z` before
  // `a`, while the members of `answer` around it are still sorted.
  const Value answer = {{"record", written(record)}, {"first", true}};
  EXPECT_EQ(compact(answer), R"({"first":true,"record":{"z":1,"a":{"y":"x","b":null}}})");
  EXPECT_EQ(pretty(Value::array({written(record)})),
            "[\n  {\n    \"z\": 1,\n    \"a\": {\n      \"y\": \"x\",\n      \"b\": null\n    }\n  }\n]");
  // The record comes back equal to what went in, and a value that is no written record gives none.
  EXPECT_EQ(written_record(answer["record"]), record);
  EXPECT_EQ(written_record(Value("text")), std::nullopt);
  // Other binary values still write as null.
  EXPECT_EQ(compact(Value::binary({1, 2}, 7)), "null");
}

TEST(JsonWrite, PrewrittenTextWritesAsTheValueItStandsFor) {
  const Value rows = Value::parse(R"([{"b":[1.5,"x\u0001",-2],"a":{"k":null}},{},[],1e20])");
  // The rows mix floats, an escape, a negative number, null and empty containers. They go into
  // `held` as ready compact text but into `itself` as plain values.
  const Value held = {{"rows", prewritten(compact(rows))}, {"after", true}};
  const Value itself = {{"rows", rows}, {"after", true}};
  EXPECT_EQ(compact(held), compact(itself));
  // The stored text is compact, so the pretty form has to lay it out afresh to match.
  EXPECT_EQ(pretty(held), pretty(itself));
  std::string inner;
  append_pretty(inner, held, 3);
  std::string expected;
  append_pretty(expected, itself, 3);
  EXPECT_EQ(inner, expected);
  // read_back() gives a plain Value for whatever it is handed, while carried() gives an Ordered,
  // or none for a value such as 2 that carries no text.
  EXPECT_EQ(read_back(held["rows"]), rows);
  EXPECT_EQ(carried(held["rows"]), Ordered(rows));
  // Other values read back as themselves; a written record as its value.
  EXPECT_EQ(read_back(Value("text")), Value("text"));
  EXPECT_EQ(carried(Value(2)), std::nullopt);
  EXPECT_EQ(read_back(written(Ordered{{"z", 1}, {"a", 2}})), (Value{{"a", 2}, {"z", 1}}));
}

TEST(JsonWrite, AWrittenArrayIsTheArrayWrittenAfresh) {
  // Each step changes the elements and marks what changed; the kept text must then be the text of
  // the whole array written at once.
  struct Step {
    const char* what;
    std::vector<std::string> elements;  // compact text of each element
    // Index of an element whose text differs from the step before. It stays empty when elements
    // were only added or dropped at the end, or when everything is cleared.
    std::optional<std::size_t> changed;
    bool clear = false;
  };
  // The steps run in order on one WrittenArray, so a step's mark is right only against the
  // elements of the step before it.
  const std::vector<Step> steps = {
      {"empty", {}, std::nullopt},
      {"first element", {"1"}, std::nullopt},
      {"added at the end", {"1", R"({"a":"x"})", "[true]"}, std::nullopt},
      {"nothing new", {"1", R"({"a":"x"})", "[true]"}, std::nullopt},
      {"the middle changed", {"1", R"({"a":"longer text"})", "[true]"}, 1},
      {"the first changed and one added", {"null", R"({"a":"longer text"})", "[true]", R"("q\"")"}, 0},
      {"the last changed", {"null", R"({"a":"longer text"})", "[true]", "2.5"}, 3},
      {"fewer elements", {"null"}, std::nullopt},
      {"all written again", {"0", "\"b\""}, std::nullopt, true},
  };
  WrittenArray kept;
  for (const Step& step : steps) {
    // Marks and clears go in before text() is asked for, so that the text it gives already
    // reflects this step.
    if (step.changed) kept.changed(*step.changed);
    if (step.clear) kept.clear();
    Value whole = Value::array();
    for (const auto& text : step.elements) whole.push_back(Value::parse(text));
    const std::string& got =
        kept.text(step.elements.size(), [&](std::size_t i) { return Value::parse(step.elements[i]); });
    EXPECT_EQ(got, compact(whole)) << step.what;
  }
}

TEST(JsonWrite, MembersAddedInAnyOrderMakeTheSameObject) {
  const Value expected = {{"a", 1}, {"b", "two"}, {"c", nullptr}};
  for (const auto& order : {std::vector<std::string>{"a", "b", "c"}, std::vector<std::string>{"c", "a", "b"}}) {
    Value built;  // null becomes an object
    for (const auto& key : order) add_member(built, key, expected[key]);
    EXPECT_EQ(built, expected);
    EXPECT_EQ(compact(built), R"({"a":1,"b":"two","c":null})");
  }
  Value kept = {{"a", 1}};
  // A key already present keeps its value: adding a second `a` leaves 1. This is the opposite of
  // the parser, where the last value wins.
  add_member(kept, "a", 2);
  EXPECT_EQ(kept["a"], 1);
}

// The cases sit on both sides of the switch to exponent form: 1e15 is written out in full and 1e16
// is not; 0.00001 is written out and 1e-6 is not. Whole numbers keep a ".0", so they read back as
// floats.
TEST(JsonWrite, FloatForms) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{1.0, "1.0"},     {0.1, "0.1"},       {0.0042, "0.0042"}, {1200.5, "1200.5"},
               {1e20, "1e20"},   {1e16, "1e16"},     {1e15, "1000000000000000.0"},
               {1e-6, "1e-6"},   {0.00001, "0.00001"}, {-2.5e-7, "-2.5e-7"}, {1.5e300, "1.5e300"},
               {0.0, "0.0"}};
  for (const auto& c : cases) EXPECT_EQ(float_text(c.d), c.text) << c.text;
  // JSON has no way to write NaN, so it becomes null.
  EXPECT_EQ(compact(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonParse, KeepsIntegersAndFloatsApart) {
  // `d` is the largest unsigned 64-bit integer and must survive exactly. `e` is a whole number,
  // but its exponent makes it a float, so it is written back as 100.0.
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

// Without the option the second value replaces the first. With it, parsing stops right after the
// second key, before the 2 is looked at.
TEST(JsonParse, DuplicateKeysLastWinsUnlessRefused) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  auto r = parse(R"({"a":1,"a":2})", {.refuse_duplicates = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `a` at line 1 column 10");
}

TEST(JsonParse, ABoundOnValuesCountsEveryValueAndStopsBeforeBuildingMore) {
  // Containers, members and elements each count; a document at the bound reads whole.
  struct Case {
    std::string text;
    std::size_t most;
    std::string error;  // empty: read
  } cases[] = {
      {"[1,2,3]", 4, ""},
      {"[1,2,3]", 3, "more than 3 values at line 1 column 6"},
      {R"({"a":[true,null],"b":"x"})", 5, ""},
      {R"({"a":[true,null],"b":"x"})", 4, "more than 4 values at line 1 column 22"},
      {"7", 1, ""},
      {"7", 0, "more than 0 values at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto plain = parse(c.text, {.most_values = c.most});
    auto ordered = parse_ordered(c.text, {.most_values = c.most});
    if (c.error.empty()) {
      EXPECT_TRUE(plain && ordered) << c.text;
      continue;
    }
    ASSERT_FALSE(plain) << c.text;
    EXPECT_EQ(plain.error(), c.error) << c.text;
    ASSERT_FALSE(ordered) << c.text;
    EXPECT_EQ(ordered.error(), c.error) << c.text;
  }
  // A long array of small numbers stops at the bound, whatever follows.
  std::string many = "[";
  // The array is the first value, so the 1001st is element number 1000. Element k stands at column
  // 2k, since one bracket and k - 1 pairs of digit and comma come before it: column 2000.
  for (int i = 0; i < 100'000; ++i) many += "0,";
  many += "0]";
  EXPECT_EQ(parse(many, {.most_values = 1000}).error(), "more than 1000 values at line 1 column 2000");
}

TEST(JsonParse, OutOfRangeIsToldByMagnitude) {
  // Underflow reads as zero of the number's sign; overflow is refused. Which one it is depends
  // on the number's size, not on how it is written (its exponent's sign, its zeros).
  const std::string zeros(400, '0');
  // With 400 zeros in the text, digits and exponent pull in opposite directions, so a test of the
  // exponent's sign alone would call some of these cases wrongly.
  struct Case {
    std::string text;
    std::optional<double> value;  // none: "number out of range"
  } cases[] = {
      {"1" + zeros + "e-10", std::nullopt},     // about 1e390
      {"0." + zeros + "1e+5", 0.0},             // about 1e-396
      {"-0." + zeros + "1e5", -0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"0.001e-400", 0.0},
      {"1000e-310", 1e-307},
      {"1" + zeros + "e-390", 1e10},           // in range: read as usual
      {"1e99999999999999999999999", std::nullopt},
      {"1e-99999999999999999999999", 0.0},
      {"0.0e99999", 0.0},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (!c.value) {
      ASSERT_FALSE(r) << c.text;
      // The number is consumed whole before it is converted, so the column equals the length of
      // the text.
      EXPECT_EQ(r.error(), fmt::format("number out of range at line 1 column {}", c.text.size())) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    ASSERT_TRUE(r->is_number_float()) << c.text;
    EXPECT_EQ(r->get<double>(), *c.value) << c.text;
    // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(r->get<double>()), std::signbit(*c.value)) << c.text;
  }
}

TEST(JsonParse, ManyKeysKeepTheirOrderAndRepeatsTheirFirstPlace) {
  // An object of many members, one key repeated at the end.
  constexpr int kKeys = 20000;
  std::string text = "{";
  // Keys run from k20000 down to k1, an order that sorting would not give, so finding them in this
  // order shows that it was kept from the text.
  for (int i = kKeys; i > 0; --i) text += fmt::format("\"k{}\":{},", i, i);
  text += "\"k7\":\"last\"}";

  auto ordered = parse_ordered(text);
  ASSERT_TRUE(ordered) << ordered.error();
  ASSERT_EQ(ordered->size(), static_cast<std::size_t>(kKeys));
  int expected = kKeys;
  for (auto it = ordered->begin(); it != ordered->end(); ++it, --expected)
    ASSERT_EQ(it.key(), fmt::format("k{}", expected));
  EXPECT_EQ((*ordered)["k7"], "last");
  // The repeated `k7` changed its value in place and was not moved or added at the end, so `k1` is
  // still last.
  EXPECT_EQ(std::prev(ordered->end()).key(), "k1");

  auto plain = parse(text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ((*plain)["k7"], "last");

  // The failure stands just after the second `k7`, and the 8 bytes left behind it are the colon,
  // the quoted "last" and the closing brace.
  const std::string duplicate = fmt::format("duplicate field `k7` at line 1 column {}", text.size() - 8);
  auto refused = parse(text, {.refuse_duplicates = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), duplicate);
  auto refused_ordered = parse_ordered(text, {.refuse_duplicates = true});
  ASSERT_FALSE(refused_ordered);
  EXPECT_EQ(refused_ordered.error(), duplicate);
  auto small = parse_ordered(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(small);
  EXPECT_EQ(compact(*small), R"({"b":3,"a":2})");
}

TEST(JsonParse, SurrogatePairsAndDepth) {
  auto v = parse(R"("\ud83d\ude00\u00e9")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>(), "\xF0\x9F\x98\x80\xC3\xA9");
  // 200 open brackets pass the parser's depth limit and 100 stay within it.
  EXPECT_FALSE(parse(std::string(200, '[') + std::string(200, ']')));
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonRead, TypeSentences) {
  EXPECT_EQ(read_string(Value(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_string(Value(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_bool(Value("x\"y")).error(), "invalid type: string \"x\\\"y\", expected a boolean");
  EXPECT_EQ(read_u32(Value(1.5)).error(), "invalid type: floating point `1.5`, expected u32");
  // The kind is right and only the size is wrong, as u32 ends at 4294967295, so this says "invalid
  // value" where 1.5 is an "invalid type".
  EXPECT_EQ(read_u32(Value(5000000000ull)).error(), "invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(read_u64(Value(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_strings(Value::object()).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_f64(Value(3)).value(), 3.0);
  EXPECT_EQ(unexpected(Value(2.0)), "floating point `2.0`");
}

TEST(JsonRead, UnsignedFromEitherIntegerKind) {
  // A parsed non-negative integer is unsigned; one built in memory from an `int` is signed.
  struct Case {
    Value value;
    // The outcome expected of each reader, a value or its sentence. One input can pass the wider
    // types and fail a narrower one, as 300 does for u8.
    Result<std::uint64_t> u64;
    Result<std::uint32_t> u32;
    Result<std::uint8_t> u8;
  } cases[] = {
      {Value(7), 7u, 7u, 7u},
      {Value(std::int64_t{0}), 0u, 0u, 0u},
      {Value(7u), 7u, 7u, 7u},
      {Value(300), 300u, 300u, fail("invalid value: integer `300`, expected u8")},
      {Value(std::int64_t{5000000000}), 5000000000u, fail("invalid value: integer `5000000000`, expected u32"),
       fail("invalid value: integer `5000000000`, expected u8")},
      {Value(-1), fail("invalid value: integer `-1`, expected u64"), fail("invalid value: integer `-1`, expected u32"),
       fail("invalid value: integer `-1`, expected u8")},
      {Value(2.0), fail("invalid type: floating point `2.0`, expected u64"),
       fail("invalid type: floating point `2.0`, expected u32"), fail("invalid type: floating point `2.0`, expected u8")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_u64(c.value), c.u64) << c.value.dump();
    EXPECT_EQ(read_u32(c.value), c.u32) << c.value.dump();
    EXPECT_EQ(read_u8(c.value), c.u8) << c.value.dump();
  }
}

TEST(JsonRead, IntoAndIntoOptional) {
  struct Item {
    std::string name;
    std::uint32_t count = 0;
    // Starts out set, so that an absent member, which leaves it alone, can be told from a null,
    // which empties it.
    std::optional<std::string> note = "unset";
  };
  auto read_item = [](const Value& v) -> Result<Item> {
    Item item;
    // The fields write straight into `item`, which is returned only when the whole record has been
    // read; a failure is passed on instead.
    TRY_VOID(read_record(v, "struct Item",
                         {{"name", true, into(item.name, read_string)},
                          {"count", false, into(item.count, read_u32)},
                          {"note", false, into_optional(item.note, read_string)}}));
    return item;
  };
  auto full = read_item(Value{{"name", "a"}, {"count", 3}, {"note", "n"}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "a");
  EXPECT_EQ(full->count, 3u);
  EXPECT_EQ(full->note, "n");
  // Null empties an optional member; absent leaves it as it was.
  EXPECT_EQ(read_item(Value{{"name", "a"}, {"note", nullptr}})->note, std::nullopt);
  EXPECT_EQ(read_item(Value{{"name", "a"}})->note, "unset");
  EXPECT_EQ(read_item(Value{{"name", "a"}, {"note", 1}}).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_item(Value{{"name", "a"}, {"count", -2}}).error(), "invalid value: integer `-2`, expected u32");
}

// The cap the state files of these tests are read with.
constexpr std::size_t kCap = 1024;

TEST(JsonFile, ReadsOneDocumentAndNamesTheFileInFailures) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir / "state.json";
  const std::string at = file.string() + ": ";
  using Named = FileOptions::Named;

  // Missing: none, or a failure for a file that must exist.
  auto missing = read_file(file, kCap);
  // There are two layers: the outer result says whether reading failed, the inner optional whether
  // there was a file at all.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  EXPECT_EQ(read_file_required(file, kCap).error(), at + "No such file or directory (os error 2)");

  testkit::write_file(file, R"( {"b": [1], "a": "x"} )");
  auto read = read_file(file, kCap);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (Value{{"a", "x"}, {"b", {1}}}));
  EXPECT_EQ(read_file_required(file, kCap).value(), **read);

  struct Case {
    std::string bytes;
    // Fields a case leaves out keep their defaults, which check UTF-8 and name the file by its
    // path.
    FileOptions options;
    std::string error;
  } cases[] = {
      {"{\"a\": \"\xFF\"}", {}, at + "stream did not contain valid UTF-8"},
      // Without the check, the parser finds the bad byte inside a string and says where.
      {"{\"a\": \"\xFF\"}", {.check_utf8 = false}, at + "invalid unicode code point at line 1 column 8"},
      {"{\"a\": 1, \"a\": 2}", {.refuse_duplicates = true}, at + "duplicate field `a` at line 1 column 12"},
      {"[1,", {.name = "state.json"}, "state.json: EOF while parsing a value at line 1 column 3"},
      {"\xC3", {.name = "state.json", .named = Named::Content}, "state.json: stream did not contain valid UTF-8"},
      {"\xC3", {.named = Named::Bytes}, at + "stream did not contain valid UTF-8"},
      {"[1,", {.named = Named::Bytes}, "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    testkit::write_file(file, c.bytes);
    // Once the file exists, the optional and the required reader must give the same sentence.
    EXPECT_EQ(read_file(file, kCap, c.options).error(), c.error) << c.bytes;
    EXPECT_EQ(read_file_required(file, kCap, c.options).error(), c.error) << c.bytes;
  }
  testkit::write_file(file, R"({"a": 1, "a": 2})");
  EXPECT_EQ(read_file(file, kCap).value().value(), (Value{{"a", 2}}));

  // A file that cannot be reached: the system's reason, named unless only content is named.
  const std::filesystem::path below = file / "inner.json";
  // `file` is a regular file, so a path below it fails with ENOTDIR. That is not ENOENT, so even
  // the optional reader reports a failure and not an absent file.
  EXPECT_EQ(read_file(below, kCap).error(), below.string() + ": Not a directory (os error 20)");
  EXPECT_EQ(read_file(below, kCap, {.named = Named::Content}).error(), "Not a directory (os error 20)");
}

// What is refused unread is told in one sentence that names the file, however the other failures
// are named: a link in the file's place, what is not a regular file, a file past the cap.
TEST(JsonFile, RefusalsNameTheFileWhateverIsAsked) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir / "state.json";
  using Named = FileOptions::Named;
  // Reading /dev/zero never reaches an end, and a plain open of a FIFO for reading waits for a
  // writer. That the readers come back at all for these cases is part of what is tested.
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string told;  // after the name
  } cases[] = {
      {"a link to a file", [&] {
         testkit::write_file(dir / "real.json", "{}");
         std::filesystem::create_symlink(dir / "real.json", file);
       }, " is a symbolic link and was not read"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       " is a symbolic link and was not read"},
      {"a FIFO with no writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       " is not a regular file and was not read"},
      {"a folder", [&] { std::filesystem::create_directory(file); }, " is not a regular file and was not read"},
      {"a file past the cap", [&] { testkit::write_file(file, "[" + std::string(kCap, ' ') + "]"); },
       " is larger than 1024 bytes and was not read"},
  };
  for (const Case& c : cases) {
    // Clears what the last case planted, be it a folder, a FIFO or a link; a link is removed
    // itself and its target left alone.
    std::filesystem::remove_all(file);
    c.plant();
    EXPECT_EQ(read_file(file, kCap).error(), file.string() + c.told) << c.what;
    // Under Named::Content a system failure would come without a name, but a refusal keeps it. The
    // next check shows that a given name takes the place of the path.
    EXPECT_EQ(read_file_required(file, kCap, {.named = Named::Content}).error(), file.string() + c.told) << c.what;
    EXPECT_EQ(read_file(file, kCap, {.name = "state.json", .named = Named::Bytes}).error(), "state.json" + std::string(c.told))
        << c.what;
  }
  // Exactly at the cap is read.
  std::filesystem::remove_all(file);
  // Two brackets and 1022 spaces make exactly 1024 bytes; the refused case above has two more.
  testkit::write_file(file, "[" + std::string(kCap - 2, ' ') + "]");
  EXPECT_EQ(read_file_required(file, kCap).value(), Value::array());
}

TEST(JsonFile, RecordReaderFailuresAreNamedLikeTheParsers) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir / "list.json";
  auto strings = [](const Value& v) { return read_strings(v); };

  // With no file there is nothing to hand to the reader, so the result is a success holding none.
  auto none = read_file(file, kCap, {}, strings);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(read_file_required(file, kCap, {.name = "list.json"}, strings).error(),
            "list.json: No such file or directory (os error 2)");

  testkit::write_file(file, R"(["a", "b"])");
  EXPECT_EQ(read_file(file, kCap, {}, strings).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_file_required(file, kCap, {}, strings).value(), (std::vector<std::string>{"a", "b"}));

  testkit::write_file(file, R"(["a", 2])");
  // A failure of the reader counts as content, like one of the parser: it is named by default and
  // under Named::Content, and left bare under Named::Bytes.
  EXPECT_EQ(read_file(file, kCap, {}, strings).error(), file.string() + ": invalid type: integer `2`, expected a string");
  EXPECT_EQ(read_file_required(file, kCap, {.name = "list.json", .named = FileOptions::Named::Content}, strings).error(),
            "list.json: invalid type: integer `2`, expected a string");
  EXPECT_EQ(read_file(file, kCap, {.named = FileOptions::Named::Bytes}, strings).error(),
            "invalid type: integer `2`, expected a string");
}

TEST(JsonRead, RecordsFromObjectsAndArrays) {
  std::string a, b;
  auto read = [&](const Value& v) {
    // Both targets are reset for each call, so a "default" seen afterwards means that this call
    // did not write `b`.
    a.clear();
    b = "default";
    return read_record(v, "struct Pair",
                       {{"a", true, [&](const Value& x) -> Result<void> { a = TRY(read_string(x)); return {}; }},
                        {"b", false, [&](const Value& x) -> Result<void> { b = TRY(read_string(x)); return {}; }}});
  };
  // Unknown members such as `zz` are skipped unless deny_unknown is set, and an absent optional
  // field leaves its target as it was.
  EXPECT_TRUE(read(Value{{"a", "1"}, {"zz", 3}}));
  EXPECT_EQ(b, "default");
  EXPECT_EQ(read(Value{{"b", "2"}}).error(), "missing field `a`");
  // One element fills `a` by position, and `b` may be left out because it is optional.
  EXPECT_TRUE(read(Value::array({"1"})));
  EXPECT_EQ(a, "1");
  EXPECT_EQ(read(Value::array()).error(), "invalid length 0, expected struct Pair with 2 elements");
  EXPECT_EQ(read(Value::array({"1", "2", "3"})).error(), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(Value("s")).error(), "invalid type: string \"s\", expected struct Pair");
  // The field `a` is optional, so its absence is no failure and the unknown `c` is the only thing
  // to report.
  auto strict = read_record(Value{{"c", 1}}, "struct X", {{"a", false, [](const Value&) -> Result<void> { return {}; }}},
                            {.deny_unknown = true});
  EXPECT_EQ(strict.error(), "unknown field `c`, expected `a`");
}

TEST(JsonRead, UnitVariants) {
  std::string_view names[] = {"standard", "no_retention"};
  EXPECT_EQ(read_unit_variant(Value("no_retention"), names).value(), 1u);
  // The map form names the variant by its single key, and its value must be null.
  EXPECT_EQ(read_unit_variant(Value{{"standard", nullptr}}, names).value(), 0u);
  EXPECT_EQ(read_unit_variant(Value("x"), names).error(),
            "unknown variant `x`, expected `standard` or `no_retention`");
  EXPECT_EQ(read_unit_variant(Value(true), names).error(), "invalid type: boolean `true`, expected string or map");
  std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("d", three), "unknown variant `d`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace noxel_core::json
