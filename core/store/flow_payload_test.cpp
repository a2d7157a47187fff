// Reading a journal payload into the ledger's members: the same answers as the JSON reader's tree,
// for every text the reader takes, and the text left to the reader wherever it would fail.
#include "store/flow_payload.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace noxel_core::flow::detail {
namespace {

// The array takes its size from this list, so a new Key compiles without being added here, and its
// member would then go uncompared.
constexpr Key kAll[] = {Key::Task,  Key::Stage, Key::Kind,  Key::Reason,  Key::Route, Key::Model, Key::Hash,
                        Key::By,    Key::Limit, Key::PerTask, Key::Matrix, Key::Plan, Key::Id,   Key::Outcome,
                        Key::Scope, Key::Step,  Key::Meter, Key::Status,  Key::Detail, Key::Value, Key::Secs,
                        Key::TooLong};

bool same_number(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  // Two absent numbers are equal. The sign is compared apart because -0.0 == 0.0 holds, which
  // would hide a lost minus.
  return !a || (*a == *b && std::signbit(*a) == std::signbit(*b));
}

// Every member as read from the text equals the member as read from the reader's tree.
void expect_same_as_tree(const Fields& text, const json::Value& tree, const std::string& what) {
  Fields from_tree;
  from_tree.read_tree(tree);
  EXPECT_EQ(text.is_object(), from_tree.is_object()) << what;
  for (Key k : kAll) {
    const std::string name(key_name(k));
    EXPECT_EQ(text.has(k), from_tree.has(k)) << what << " " << name;
    EXPECT_EQ(text.str(k), from_tree.str(k)) << what << " " << name;
    EXPECT_EQ(text.count(k), from_tree.count(k)) << what << " " << name;
    EXPECT_TRUE(same_number(text.number(k), from_tree.number(k))) << what << " " << name;
    EXPECT_EQ(text.tree(k), from_tree.tree(k)) << what << " " << name;
    // JSON equality compares numbers by value, so 5 and 5.0 would pass the line above. The type
    // check tells an integer from a float.
    EXPECT_EQ(text.tree(k).type(), from_tree.tree(k).type()) << what << " " << name;
  }
  // Unlike the member checks, this also covers members the ledger does not keep.
  EXPECT_EQ(text.whole(), tree) << what;
}

TEST(FlowPayload, ReadsWhatTheReaderReadsWithoutATree) {
  // The numbers sit on the edges of the integer ranges: 18446744073709551615 stays unsigned and
  // one more becomes a float; -9223372036854775808 stays signed and one less becomes a float. In
  // the text with repeated members, task ends as "b" and meter as 5, so meter no longer reads as a
  // string.
  const std::vector<std::string> texts = {
      R"({"checkpoint":1,"kind":"stage","plan_hash":"aa","stage":"s1","task":"t1"})",
      R"({})",
      " \n{ \"task\" : \"t1\" ,\t\"kind\":\"x\" } \r\n",
      R"({"reason":"no stage \"a\\b\" in the plan\n\ttab \/ slash \b\f\r","task":"t2"})",
      "{\"reason\":\"caf\xC3\xA9 \xE2\x80\x93 ok \xE2\x9C\x93 \xF0\x9F\x98\x80\",\"by\":\"\xC3\x85sa\"}",
      R"({"limit":5000,"per_task":-3,"value":1234.5,"secs":-0,"id":1e3,"hash":-0.0,"by":0})",
      R"({"limit":18446744073709551615,"per_task":18446744073709551616,"value":-9223372036854775808,"secs":-9223372036854775809})",
      R"({"value":2.5E-3,"secs":1E+2,"limit":0.0})",
      R"({"task":"a","task":"b","meter":"tokens","meter":5})",
      R"({"plan":{"brief":"x","stages":[1,2,{"a":[],"b":{}}],"t":true},"matrix":{},"scope":[],"outcome":null})",
      R"({"other":{"x":"\"y\\","z":[true,false,null,-1.5e-7]},"task":"t1","stage":false,"kind":true})",
      R"({"step":"t9","meter":"tokens","status":"reported","value":12,"detail":"a\u0000"})",
      R"({"task":"t3","reason":"refused","too_long":{"count":9,"limit":8,"remove":null,"sources":[]}})",
  };
  for (const auto& text : texts) {
    auto tree = json::parse(text);
    ASSERT_TRUE(tree.has_value()) << text << ": " << tree.error();
    Fields fields;
    const bool read = fields.read_text(text);
    if (text.find("\\u") == std::string::npos) {
      EXPECT_TRUE(read) << text;
    } else {
      EXPECT_FALSE(read) << text;  // left to the reader
      continue;
    }
    expect_same_as_tree(fields, *tree, text);
  }
}

TEST(FlowPayload, LeavesToTheReaderWhatItDoesNotHandleAndEverythingTheReaderRefuses) {
  struct Case {
    std::string text;
    bool reader_takes;
  };
  const std::vector<Case> cases = {
      {R"({"reason":"\u00e9 \ud83d\ude00"})", true},
      {R"([1,2])", true},
      {R"("x")", true},
      {R"(null)", true},
      {R"(5)", true},
      {R"({"value":1e400})", false},
      {R"({"other":[1e999]})", false},
      {R"({"task":"t1",})", false},
      {R"({"task":"t1"} x)", false},
      {R"({"task":"t1")", false},
      {R"({task:1})", false},
      {R"({"a":tru})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":-})", false},
      {R"({"a":.5})", false},
      {R"({"a":1e})", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"task\":\"\xC3\"}", false},
      {R"({"a":"\q"})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":{"b":1,}})", false},
      {R"({"a":[1 2]})", false},
      {R"({"a" 1})", false},
      {"", false},
      {"  ", false},
  };
  for (const auto& c : cases) {
    Fields fields;
    EXPECT_FALSE(fields.read_text(c.text)) << c.text;
    EXPECT_FALSE(fields.is_object()) << c.text;
    // Matters where the text breaks off after a good member: in {"task":"t1"} x the task was
    // already stored when the scan failed.
    EXPECT_FALSE(fields.has(Key::Task)) << c.text;
    EXPECT_EQ(json::parse(c.text).has_value(), c.reader_takes) << c.text;
  }
}

TEST(FlowPayload, NestingUpToTheReadersLimit) {
  // The document's own object and 126 containers inside it are within the limit; one more is not.
  for (int inner : {126, 127}) {
    // Builds arrays nested inside one another under "plan", with a plain member after them to show
    // that the scan goes on once they close.
    const std::string text = "{\"plan\":" + std::string(static_cast<std::size_t>(inner), '[') +
                             std::string(static_cast<std::size_t>(inner), ']') + ",\"task\":\"t1\"}";
    Fields fields;
    const bool read = fields.read_text(text);
    auto tree = json::parse(text);
    // The first check ties the scanner to the reader; the second pins the limit itself, which
    // would otherwise go unnoticed if both moved together.
    EXPECT_EQ(read, tree.has_value()) << inner;
    EXPECT_EQ(read, inner == 126) << inner;
    if (read) expect_same_as_tree(fields, *tree, "nested");
  }
}

TEST(FlowPayload, AFieldsObjectIsReusedAcrossPayloads) {
  Fields fields;
  // Leaves a decoded string, a number and a container behind, so the next read has one of each to
  // clear.
  ASSERT_TRUE(fields.read_text(R"({"task":"t\"1","limit":5,"plan":{"a":1}})"));
  ASSERT_TRUE(fields.read_text(R"({"stage":"s1"})"));
  EXPECT_FALSE(fields.has(Key::Task));
  EXPECT_FALSE(fields.has(Key::Limit));
  EXPECT_EQ(fields.tree(Key::Plan), json::Value());
  EXPECT_EQ(fields.str(Key::Stage), "s1");
  // Kept in a named variable because the slots point into the tree for as long as the members are
  // used.
  const json::Value tree = json::Value::parse(R"({"task":"t2"})");
  fields.read_tree(tree);
  EXPECT_EQ(fields.str(Key::Task), "t2");
  // Switching from text to a tree has to clear the old members too, since read_tree() passes over
  // names it does not find.
  EXPECT_FALSE(fields.has(Key::Stage));
}

}  // namespace
}  // namespace noxel_core::flow::detail
