/*
 * Checks the JSON side of the coordinator chat: which texts the readers take, the sentences they
 * refuse with, and that written records read back equal. Turns, proposals and whole chats are read
 * strictly, so one missing key fails everything around it. A model's answer is read leniently
 * through changes_in and reruns_in, which drop what they cannot use and keep the rest. Refusals
 * are compared by their wording, so a change to a reader's sentence shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "review/coordinator.hpp"

namespace noxel_core::coordinator {
namespace {

using ::testing::HasSubstr;

struct Refused {
  const char* name;
  const char* text;
  // Matched as a substring, because refusals that come from the parser also carry a line and
  // column.
  const char* sentence;  // a part of the refusal
};

TEST(CoordinatorTurnReader, TakesTheRequiredKeysAloneAndSkipsOthers) {
  auto bare = read_turn_text(R"({"role": "user", "text": "hi", "at": 7})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  // A missing "by" becomes an empty string and a missing proposal becomes nullopt; neither counts
  // as an error.
  EXPECT_EQ(*bare, (Turn{"user", "hi", 7, "", std::nullopt}));

  // The raw string needs its own delimiter: the text contains (m) followed by a quote, and that
  // pair of characters would end a plain R"( literal.
  auto extra = read_turn_text(R"json({"extra": [1, {"x": null}], "role": "assistant", "text": "ok", "at": 8,
                                  "by": "coordinator (m)", "proposal": null})json");
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(*extra, (Turn{"assistant", "ok", 8, "coordinator (m)", std::nullopt}));
}

TEST(CoordinatorTurnReader, RefusesWithTheReadersSentences) {
  // With both role and text missing, the refusal names role, the first in the reader's order of
  // fields. The repeated role is caught while parsing, hence the line number in its sentence.
  const Refused cases[] = {
      {"no at", R"({"role": "user", "text": "hi"})", "missing field `at`"},
      {"no role and no text", R"({"at": 1})", "missing field `role`"},
      {"negative at", R"({"role": "user", "text": "hi", "at": -1})", "expected u64"},
      {"fractional at", R"({"role": "user", "text": "hi", "at": 1.5})", "expected u64"},
      {"at as text", R"({"role": "user", "text": "hi", "at": "1"})", "invalid type: string \"1\", expected u64"},
      {"null by", R"({"role": "user", "text": "hi", "at": 1, "by": null})", "invalid type: null, expected a string"},
      {"proposal a number", R"({"role": "user", "text": "hi", "at": 1, "proposal": 5})",
       "invalid type: integer `5`, expected struct Proposal"},
      {"not an object", R"("hello")", "invalid type: string \"hello\", expected struct Turn"},
      {"key twice", R"({"role": "user", "role": "user", "text": "hi", "at": 1})", "duplicate field `role` at line 1"},
      {"not JSON", R"({"role": )", "at line 1 column"},
  };
  for (const Refused& c : cases) {
    auto turn = read_turn_text(c.text);
    ASSERT_FALSE(turn.has_value()) << c.name;
    EXPECT_THAT(turn.error(), HasSubstr(c.sentence)) << c.name;
  }
}

TEST(CoordinatorProposalReader, NeedsEveryKey) {
  // The problems list is empty on purpose: erasing its key below must still be refused, so an
  // empty list and a missing one are not the same.
  const Proposal full{"p1", {Change{"add_note", "s1", "x", "", "", "", "", "", "", ""}}, {"line"}, {}, {"s2"}, {"s1"},
                      "pending", "abc"};
  const json::Ordered written = to_json(full);
  // Goes through text because writing yields json::Ordered while the readers take json::Value.
  auto back = read_proposal(json::Value::parse(json::compact(written)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, full);

  for (const char* key : {"id", "changes", "summary", "problems", "stale", "rerun", "status", "plan_hash"}) {
    // Parsed anew for each key, so that exactly one is missing at a time and the refusal can name
    // only that one.
    json::Value lacking = json::Value::parse(json::compact(written));
    lacking.erase(key);
    auto read = read_proposal(lacking);
    ASSERT_FALSE(read.has_value()) << key;
    EXPECT_EQ(read.error(), fmt::format("missing field `{}`", key));
  }
}

TEST(CoordinatorChangeReader, TakesOtherNamesForOpAndText) {
  // Change is filled by position: op, step, text, title, id, role, after, route, model, effort.
  // The last row gives its keys in another order, which shows that they are placed by name. The
  // number under "unknown" passes because skipped keys are not checked for type.
  const std::pair<const char*, Change> cases[] = {
      {R"({"kind": "add_note", "note": "n"})", Change{"add_note", "", "n", "", "", "", "", "", "", ""}},
      {R"({"type": "move_step", "guide": "g", "step": "s"})", Change{"move_step", "s", "g", "", "", "", "", "", "", ""}},
      {R"({"action": "edit_step", "instructions": "i", "unknown": 3})",
       Change{"edit_step", "", "i", "", "", "", "", "", "", ""}},
      {R"({})", Change{}},
      {R"({"op": "set_assignment", "role": "r", "route": "R3", "model": "m", "effort": "low", "after": "a",
           "id": "x", "title": "t"})",
       Change{"set_assignment", "", "", "t", "x", "r", "a", "R3", "m", "low"}},
  };
  for (const auto& [text, expected] : cases) {
    auto change = read_change_text(text);
    ASSERT_TRUE(change.has_value()) << text << ": " << change.error();
    EXPECT_EQ(*change, expected) << text;
  }
}

TEST(CoordinatorChangeReader, RefusesAFieldTwiceOrAValueThatIsNotText) {
  // Two kinds of duplicate meet here. Different names for one field, such as "text" and "guide",
  // pass the parser and are refused by read_change without a place in the text. The same key twice
  // is refused by the parser, which adds the line.
  const Refused cases[] = {
      {"text and guide", R"({"text": "a", "guide": "b"})", "duplicate field `text`"},
      {"op and kind", R"({"op": "add_note", "kind": "add_note"})", "duplicate field `op`"},
      {"note and instructions", R"({"note": "a", "instructions": "b"})", "duplicate field `text`"},
      {"same key twice", R"({"step": "a", "step": "b"})", "duplicate field `step` at line 1"},
      {"number", R"({"step": 5})", "invalid type: integer `5`, expected a string"},
      {"null", R"({"title": null})", "invalid type: null, expected a string"},
      {"a list", R"(["add_note"])", "expected struct Change"},
  };
  for (const Refused& c : cases) {
    auto change = read_change_text(c.text);
    ASSERT_FALSE(change.has_value()) << c.name;
    EXPECT_THAT(change.error(), HasSubstr(c.sentence)) << c.name;
  }
}

TEST(CoordinatorChat, ReadsBackAsWrittenAndFailsWholeOnOneBadProposal) {
  const std::vector<Turn> chat{
      Turn{"user", "add a step", 10, "", std::nullopt},
      Turn{"assistant", "Done.\n\"quoted\"", 10, "coordinator (m)",
           Proposal{"p1", {Change{"add_step", "", "do", "T", "t", "writer", "s1", "", "", ""}}, {"Add"}, {}, {}, {},
                    "pending", "h"}},
  };
  const std::string text = chat_text(chat);
  // Pins the exact layout: two blanks per level, keys in written order, and an empty "by" and a
  // null proposal written out instead of left away. Reordering the writer's assignments would fail
  // here even though the chat still read back equal.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"role\": \"user\",\n    \"text\": \"add a step\",\n    \"at\": 10,\n"
                               "    \"by\": \"\",\n    \"proposal\": null\n  },"))
      << text;
  auto back = read_chat_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, chat);

  json::Value broken = json::Value::parse(text);
  // Damages only the second turn. The first is still fine, yet read_chat must return the refusal
  // and not a chat of one turn.
  broken[1]["proposal"].erase("rerun");
  auto refused = read_chat(broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "missing field `rerun`");
  // An empty object is not taken for an empty chat; the outermost value has to be a list.
  EXPECT_FALSE(read_chat(json::Value::object()).has_value());
}

TEST(CoordinatorAnswer, KeepsExactlyTheReadableChanges) {
  const json::Value answer = json::Value::parse(R"({"reply": "x", "changes": [
      {"kind": "add_note", "note": "Use British spelling."},
      5,
      {"op": "add_note", "text": "a", "guide": "b"},
      {"op": "remove_step", "step": "s2"}]})");
  // Of four elements the first and last remain: 5 is no object, and the third gives its text
  // twice, as "text" and "guide". The first also shows that the other names work in a model's
  // answer.
  EXPECT_EQ(changes_in(answer), (std::vector<Change>{Change{"add_note", "", "Use British spelling.", "", "", "", "", "", "", ""},
                                                     Change{"remove_step", "s2", "", "", "", "", "", "", "", ""}}));
  // A single change outside a list is not taken as a list of one, and an answer that is itself a
  // list gives nothing.
  for (const char* other : {R"({"changes": {"op": "add_note"}})", R"({"changes": null})", R"({})", R"([1])"})
    EXPECT_TRUE(changes_in(json::Value::parse(other)).empty()) << other;
}

TEST(CoordinatorAnswer, KeepsReRunsInOrderWithRepeatsAndSpacing) {
  // Only 2 and null go, being no strings. The second "s1" and the blanks around "s3" stay, so code
  // that uses the result has to trim and remove repeats itself if it needs to.
  EXPECT_EQ(reruns_in(json::Value::parse(R"({"rerun": ["s1", 2, " s3 ", "s1", null]})")),
            (std::vector<std::string>{"s1", " s3 ", "s1"}));
  EXPECT_TRUE(reruns_in(json::Value::parse(R"({"rerun": "s1"})")).empty());
  EXPECT_TRUE(reruns_in(json::Value::parse(R"({"changes": []})")).empty());
}

}  // namespace
}  // namespace noxel_core::coordinator
