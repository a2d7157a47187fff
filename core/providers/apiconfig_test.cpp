#include "providers/apiconfig.hpp"

#include <set>

#include <gtest/gtest.h>

namespace noxel_core {
namespace {

using apiconfig::RouteConfig;
using apiconfig::RouteState;

// Joins the two parsing stages, so tests can write settings as text. The text must be valid JSON:
// EXPECT_TRUE records a failure but does not leave the function, and the value is dereferenced
// right after. Problems with the settings themselves come back in the result for the caller to
// check.
Checked<apiconfig::Config> parse_text(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return apiconfig::parse(*v);
}

// Each row pairs a file with its complete problem list, so an extra, missing or reordered message
// fails. Some rows show which checks hide others: with an input limit of -5 and an output limit of
// 0, only the negative number is reported. The row with 480000 and 32000 needs 512000 tokens, more
// than the 500000 allowed when the file names no allowance. A lone allowance_usd is enough to make
// R5 a dollar route, which then lacks its seven other members.
TEST(RouteSettings, EveryProblemIsListed) {
  struct Case {
    const char* file;
    // The expected sentences in the exact order they are reported, since the vectors are compared
    // element by element.
    std::vector<std::string> problems;
  } cases[] = {
      {"[]", {"the file must be an object keyed by route, such as R10"}},
      {R"({"R3":{},"R4":{}})", {"R3: max_input_tokens is missing", "R3: max_output_tokens is missing",
                                 "R4: not an API route. Use R3, R5, R8, R9, R10, R11, R12, or R13"}},
      // Byte order of the route names: R10 to R13 before R3.
      {R"({"R3":5,"R10":{"max_input_tokens":100000,"max_output_tokens":32769},"R13":{"allowance_usd":5,"x":1}})",
       {"R10: max_output_tokens must be between 1 and 32768",
        "R13: your own AI service counts tokens only; dollar prices are not used", "R3: must be an object"}},
      {R"({"R3":{"max_input_tokens":480000,"max_output_tokens":32000}})",
       {"R3: allowance_tokens must be at least max_input_tokens plus max_output_tokens, so one request can fit"}},
      {R"({"R3":{"max_input_tokens":1000,"max_output_tokens":100,"allowance_tokens":"9000"}})",
       {"R3: allowance_tokens is missing"}},
      {R"({"R3":{"max_input_tokens":-0,"max_output_tokens":100}})", {"R3: max_input_tokens must be at least 1"}},
      {R"({"R3":{"max_input_tokens":-5,"max_output_tokens":0}})",
       {"R3: max_input_tokens must be a number of zero or more"}},
      {R"({"R3":{"max_input_tokens":1000,"max_output_tokens":100,"max_tool_calls":2,"Tab\tand\"quote":1}})",
       {R"(R3: unknown setting "Tab\tand\"quote")", R"(R3: unknown setting "max_tool_calls")"}},
      {R"({"R5":{"allowance_usd":10}})",
       {"R5: input_per_mtok_usd is missing", "R5: output_per_mtok_usd is missing", "R5: tool_call_usd is missing",
        "R5: max_input_tokens is missing", "R5: max_output_tokens is missing", "R5: max_tool_calls is missing",
        "R5: max_request_usd is missing"}},
      {R"({"R5":{"input_per_mtok_usd":0,"output_per_mtok_usd":10,"tool_call_usd":0,"max_input_tokens":0.5,
          "max_output_tokens":0,"max_tool_calls":0,"max_request_usd":3,"allowance_usd":2,"allowance_tokens":1}})",
       {R"(R5: unknown setting "allowance_tokens")", "R5: both token prices must be above zero",
        "R5: max_input_tokens must be at least 1", "R5: max_output_tokens must be between 1 and 32768",
        "R5: max_request_usd must be above zero and the allowance must cover at least one request"}},
      {R"({"R13":{"max_input_tokens":1000,"max_output_tokens":100}})", {"R13: base_url is missing"}},
      {R"({"R13":{"base_url":"https://ai.example.com/v1","model":"two words","max_input_tokens":1000,
          "max_output_tokens":100}})",
       {"R13: model is not a usable model name"}},
      {R"({"R12":{"base_url":"https://ai.example.com/v1","max_input_tokens":1000,"max_output_tokens":100}})",
       {R"(R12: unknown setting "base_url")"}},
  };
  // A file that is wrongly accepted ends the whole test, because there is no error list to read; a
  // wrong list is recorded and the remaining rows still run.
  for (const auto& c : cases) {
    auto got = parse_text(c.file);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error(), c.problems) << c.file;
  }
}

TEST(RouteSettings, AddressProblemsCarryTheRoute) {
  auto got = parse_text(R"({"R13":{"base_url":"ftp://x","max_input_tokens":1000,"max_output_tokens":100}})");
  ASSERT_FALSE(got);
  // Must stop the test on a wrong count, since the next line indexes the first problem. Just the
  // start of that sentence is compared, so its further advice can be reworded freely.
  ASSERT_EQ(got.error().size(), 1u);
  EXPECT_TRUE(got.error()[0].starts_with("R13: The address must start with https://.")) << got.error()[0];
}

TEST(RouteSettings, TokenRoutesGetTheirDerivedLimits) {
  // Three token routes with different gaps: R3 names no allowance, R9 has fractions in every
  // number, and R13 gives a full endpoint address with a capitalised host.
  auto got = parse_text(R"({
    "R3": {"max_input_tokens": 100000, "max_output_tokens": 32768},
    "R9": {"max_input_tokens": 100.5, "max_output_tokens": 200.7, "allowance_tokens": 1000.9},
    "R13": {"base_url": "https://AI.example.com/v1/chat/completions", "max_input_tokens": 1000,
            "max_output_tokens": 100, "model": "qwen3:8b"}
  })");
  ASSERT_TRUE(got) << got.error()[0];
  ASSERT_EQ(got->size(), 3u);

  // Built from the defaults and compared with the member-wise ==, so this also proves that the
  // fields not set here, such as the address, model and tool call price, stay empty or zero.
  RouteConfig r3;
  r3.input_micro_per_mtok = 1'000'000;
  r3.output_micro_per_mtok = 1'000'000;
  r3.max_input_tokens = 100'000;
  r3.max_output_tokens = 32'768;
  // One request may use its full input and its full answer: 100,000 + 32,768 = 132,768.
  r3.max_request_micro = 132'768;
  // The allowance given to a token route whose entry has no allowance_tokens.
  r3.allowance_micro = 500'000;
  r3.counts_tokens = true;
  EXPECT_EQ(got->at("R3"), r3);

  // Fractions are dropped; the request limit is the sum of the numbers as written.
  const auto& r9 = got->at("R9");
  EXPECT_EQ(r9.max_input_tokens, 100u);
  EXPECT_EQ(r9.max_output_tokens, 200u);
  // 100.5 + 200.7 = 301.2, cut to 301. Adding the already cut limits would give 300.
  EXPECT_EQ(r9.max_request_micro, 301u);
  EXPECT_EQ(r9.allowance_micro, 1'000u);

  const auto& own = got->at("R13");
  // The host is lower-cased and the trailing /chat/completions is taken off, leaving the base
  // address.
  EXPECT_EQ(own.base_url, "https://ai.example.com/v1");
  EXPECT_EQ(own.model, "qwen3:8b");
  EXPECT_TRUE(own.counts_tokens);
  EXPECT_EQ(own.tool_call_micro, 0u);
  EXPECT_EQ(own.max_tool_calls, 0u);

  // An empty object is a valid file with no routes set up, not a problem.
  auto empty = parse_text("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(RouteSettings, DollarRoutesAreReadInMicroDollars) {
  auto got = parse_text(R"({"R5":{"input_per_mtok_usd":1.25,"output_per_mtok_usd":0.0000025,"tool_call_usd":0.01,
      "max_input_tokens":100000.9,"max_output_tokens":8000,"max_tool_calls":1e12,"max_request_usd":2,
      "allowance_usd":2}})");
  ASSERT_TRUE(got) << got.error()[0];
  const auto& r5 = got->at("R5");
  EXPECT_EQ(r5.input_micro_per_mtok, 1'250'000u);
  // 0.0000025 dollars is 2.5 micro-dollars; rounding half to even would give 2 and cutting would
  // also give 2, so 3 tells the three apart.
  EXPECT_EQ(r5.output_micro_per_mtok, 3u);  // 2.5 rounded away from zero
  EXPECT_EQ(r5.tool_call_micro, 10'000u);
  // Token limits are cut to whole numbers, unlike prices, which are rounded: 100000.9 becomes
  // 100000.
  EXPECT_EQ(r5.max_input_tokens, 100'000u);
  // 1e12 does not fit in 32 bits, so it is held at the largest value; wrapping would leave
  // 3,567,587,328 instead.
  EXPECT_EQ(r5.max_tool_calls, 4'294'967'295u);
  // The request limit equals the allowance here, which is the smallest allowance accepted: it
  // covers exactly one request.
  EXPECT_EQ(r5.max_request_micro, 2'000'000u);
  EXPECT_EQ(r5.allowance_micro, 2'000'000u);
  EXPECT_FALSE(r5.counts_tokens);
  EXPECT_EQ(r5.limits().prices.tool_call_micro, 10'000u);
}

TEST(RouteStates, KeysAndSettingsDecide) {
  auto config = parse_text(R"({"R3":{"max_input_tokens":1000,"max_output_tokens":100},
      "R5":{"max_input_tokens":1000,"max_output_tokens":100},
      "R13":{"base_url":"https://ai.example.com/v1","max_input_tokens":1000,"max_output_tokens":100}})");
  ASSERT_TRUE(config);
  // R5's key is held and R3's is not. The xai-api key makes no further route ready, since a key
  // without settings is not enough.
  std::set<std::string, std::less<>> keys = {"openai-api", "xai-api"};
  apiconfig::HasKey has_key = [&](std::string_view account) { return keys.contains(account); };

  auto states = apiconfig::states(*config, has_key);
  std::vector<std::pair<std::string, RouteState>> expected = {
      {"R3", RouteState::NoKey},           {"R5", RouteState::Ready},          {"R8", RouteState::NotConfigured},
      {"R9", RouteState::NotConfigured},   {"R10", RouteState::NotConfigured}, {"R11", RouteState::NotConfigured},
      {"R12", RouteState::NotConfigured},  {"R13", RouteState::Ready}};
  EXPECT_EQ(states, expected);

  // Pins the exact answer, with members in byte order. R13 is ready although has_key is false,
  // because its key is optional, and its unset model shows as null rather than being left out.
  EXPECT_EQ(json::compact(apiconfig::states_json(*config, has_key)),
            R"([{"route":"R3","state":"no_key"},{"route":"R5","state":"ready"},)"
            R"({"route":"R8","state":"not_configured"},{"route":"R9","state":"not_configured"},)"
            R"({"route":"R10","state":"not_configured"},{"route":"R11","state":"not_configured"},)"
            R"({"route":"R12","state":"not_configured"},)"
            R"({"address":"https://ai.example.com/v1","has_key":false,"model":null,"route":"R13","state":"ready"}])");

  // The engine type is whatever the factory returns, so a plain string can show which provider and
  // which settings each route was paired with. R3 has settings but no key and must not reach the
  // factory.
  auto engines = apiconfig::ready_engines(*config, has_key, [](apiroute::Provider p, const RouteConfig& c) {
    return std::string(p.display_name()) + " " + std::to_string(c.max_input_tokens);
  });
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_EQ(engines[0], (std::pair<std::string, std::string>("R5", "OpenAI 1000")));
  EXPECT_EQ(engines[1], (std::pair<std::string, std::string>("R13", "your own AI service 1000")));

  // No settings: nothing runs, whatever keys there are.
  for (const auto& [route, state] : apiconfig::states({}, [](std::string_view) { return true; }))
    EXPECT_EQ(state, RouteState::NotConfigured) << route;
}

// When the keyring cannot say whether a configured route's key is there, the route is neither
// ready nor without a key: it cannot run (also the own service, whose key is optional), and the
// Settings answer carries the keyring's sentence. Routes without settings stay as they are.
TEST(RouteStates, AKeyringThatCannotBeReadIsSaidAndRunsNothing) {
  auto config = parse_text(R"({"R3":{"max_input_tokens":1000,"max_output_tokens":100},
      "R13":{"base_url":"https://ai.example.com/v1","max_input_tokens":1000,"max_output_tokens":100}})");
  ASSERT_TRUE(config);
  const std::string why = "The keyring cannot be read, so a key saved for it cannot be used: it is locked";
  // Fails for every account, so the states below can differ only by whether a route has settings.
  apiconfig::HasKey unreadable = [&](std::string_view) -> Result<bool> { return fail(why); };

  for (const auto& [route, state] : apiconfig::states(*config, unreadable))
    EXPECT_EQ(state, route == "R3" || route == "R13" ? RouteState::KeyUnreadable : RouteState::NotConfigured) << route;
  const json::Value rows = apiconfig::states_json(*config, unreadable);
  EXPECT_EQ(json::compact(rows[0]), R"({"key_error":")" + why + R"(","route":"R3","state":"key_unreadable"})");
  // A route without settings carries no key_error, even though the keyring would fail for it as
  // well.
  EXPECT_EQ(json::compact(rows[1]), R"({"route":"R5","state":"not_configured"})");
  // has_key is null here, not false: false would claim that no key is saved, which the keyring
  // could not say.
  EXPECT_EQ(json::compact(rows[7]), R"({"address":"https://ai.example.com/v1","has_key":null,"key_error":")" + why +
                                        R"(","model":null,"route":"R13","state":"key_unreadable"})");
  EXPECT_TRUE(apiconfig::ready_engines(*config, unreadable, [](apiroute::Provider, const RouteConfig&) { return 0; })
                  .empty());
}

TEST(RouteSettingsWriters, KeyDefaults) {
  auto fresh = apiconfig::with_key_defaults(std::nullopt, "R12");
  ASSERT_TRUE(fresh);
  // Compared as raw text to pin the two-space indentation and the missing final newline. No
  // allowance is written, so parsing supplies it.
  EXPECT_EQ(*fresh, "{\n  \"R12\": {\n    \"max_input_tokens\": 200000,\n    \"max_output_tokens\": 8000\n  }\n}");
  // A file holding only white space is treated like one that does not exist.
  EXPECT_EQ(apiconfig::with_key_defaults("  \n", "R12"), fresh);

  // An edited entry is left alone; another route gets the general defaults.
  std::string edited = R"({"R12":{"max_input_tokens":5000,"max_output_tokens":10,"allowance_tokens":9000.5}})";
  auto kept = apiconfig::with_key_defaults(edited, "R12");
  ASSERT_TRUE(kept);
  // Compares values rather than text, so the layout may change but the content may not; the
  // fraction in 9000.5 survives.
  EXPECT_EQ(json::parse(*kept), json::parse(edited));
  auto added = apiconfig::with_key_defaults(edited, "R3");
  ASSERT_TRUE(added);
  EXPECT_EQ(json::compact(*json::parse(*added)),
            R"({"R12":{"allowance_tokens":9000.5,"max_input_tokens":5000,"max_output_tokens":10},)"
            R"("R3":{"max_input_tokens":100000,"max_output_tokens":32000}})");
  // The general defaults must themselves pass the check: 100,000 + 32,000 fits within the 500,000
  // allowance.
  EXPECT_TRUE(apiconfig::parse(*json::parse(*added)));

  EXPECT_EQ(apiconfig::with_key_defaults("[1]", "R3").error(), "api-routes.json is not an object, so it was left alone");
  EXPECT_EQ(apiconfig::with_key_defaults("{", "R3").error(),
            "api-routes.json cannot be read, so it was left alone: EOF while parsing a value at line 1 column 1");
  // A repeated route is refused as unreadable, so neither of the two entries is silently dropped
  // by a rewrite.
  EXPECT_TRUE(apiconfig::with_key_defaults(R"({"R3":{},"R3":{}})", "R5").error().starts_with(
      "api-routes.json cannot be read, so it was left alone: duplicate field `R3`"));
}

TEST(RouteSettingsWriters, OwnService) {
  // The trailing slash and the spaces around the model name are there to be removed before saving.
  auto fresh = apiconfig::with_custom_ai(std::nullopt, "https://ai.example.com/v1/", "  qwen3:8b ");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(json::compact(*json::parse(*fresh)),
            R"({"R13":{"base_url":"https://ai.example.com/v1","max_input_tokens":100000,"max_output_tokens":8000,)"
            R"("model":"qwen3:8b"}})");
  EXPECT_TRUE(apiconfig::parse(*json::parse(*fresh)));

  // Saving again replaces address and model and keeps the limits.
  std::string limited = R"({"R13":{"base_url":"https://old.example.com","max_input_tokens":7,"max_output_tokens":3,
      "model":"old"},"R3":{"max_input_tokens":1,"max_output_tokens":1}})";
  // R13 keeps its limits of 7 and 3, and the R3 entry next to it must come through unchanged.
  auto changed = apiconfig::with_custom_ai(limited, "https://new.example.com", "llama3.3");
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::compact(*json::parse(*changed)),
            R"({"R13":{"base_url":"https://new.example.com","max_input_tokens":7,"max_output_tokens":3,)"
            R"("model":"llama3.3"},"R3":{"max_input_tokens":1,"max_output_tokens":1}})");

  // A null entry becomes an object holding just the address and model; the default limits go to a
  // file with no R13 at all.
  auto from_null = apiconfig::with_custom_ai(R"({"R13":null})", "https://new.example.com", "m");
  ASSERT_TRUE(from_null);
  EXPECT_EQ(json::compact(*json::parse(*from_null)), R"({"R13":{"base_url":"https://new.example.com","model":"m"}})");

  // An entry that is neither an object nor null is refused instead of being overwritten.
  EXPECT_FALSE(apiconfig::with_custom_ai(R"({"R13":5})", "https://new.example.com", "m"));
  EXPECT_EQ(apiconfig::with_custom_ai(std::nullopt, "https://new.example.com", "two words").error(),
            "Type the model's name exactly as the service lists it, such as llama3.3 or qwen3:8b.");
  // The address is checked first, before the file is read.
  EXPECT_TRUE(apiconfig::with_custom_ai("not json", "ftp://x", "two words")
                  .error()
                  .starts_with("The address must start with https://."));
  // With a usable address and model the call gets as far as the file text, and the unreadable file
  // is what it reports.
  EXPECT_EQ(apiconfig::with_custom_ai("not json", "https://new.example.com", "m").error(),
            "api-routes.json cannot be read, so it was left alone: expected ident at line 1 column 2");

  auto removed = apiconfig::without_custom_ai(*changed);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "{\n  \"R3\": {\n    \"max_input_tokens\": 1,\n    \"max_output_tokens\": 1\n  }\n}");
  // Removing an absent R13 succeeds, and the compact input comes back in the same indented layout.
  EXPECT_EQ(apiconfig::without_custom_ai(R"({"R3":{"max_input_tokens":1,"max_output_tokens":1}})"), removed);
  // JSON that is not an object has no R13 to remove, so it is returned with new layout, whereas
  // with_key_defaults refuses the same text.
  EXPECT_EQ(apiconfig::without_custom_ai("[1]"), "[\n  1\n]");
  // Empty text is an error here, while with_key_defaults starts a new file from blank text.
  EXPECT_TRUE(apiconfig::without_custom_ai("").error().starts_with("api-routes.json cannot be read, so it was left alone: "));
}

}  // namespace
}  // namespace noxel_core
