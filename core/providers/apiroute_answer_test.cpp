/*
 * Feeds literal JSON answers through apiroute::parse and compares the resulting Answer or failure
 * sentence, then checks how actual_micro prices an Answer. The parsing tests are tables: a row
 * names a provider, an answer and what must come out, and a loop runs the rows through the shared
 * read() helper. One table holds answers that must fail, the other those that must succeed, so a
 * new provider rule usually needs a row in both. The cost test needs no JSON and changes one
 * Answer step by step, so the order of its lines matters.
 */
#include <optional>

#include <gtest/gtest.h>

#include "providers/apiroute.hpp"

namespace noxel_core {
namespace {

using apiroute::ActualCost;
using apiroute::Answer;
using apiroute::Citation;
using apiroute::Provider;

// Parses the text and hands it to apiroute::parse. The expectation here concerns the test's own
// JSON: a typing mistake in a row is reported with that row's text, apart from failures of the
// code under test.
Result<Answer> read(Provider p, std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return apiroute::parse(p, *v);
}

// Several rows carry usable-looking text on purpose. The max_tokens row holds "full text" and must
// still fail, which shows that the stop reason outranks the content. Other rows hold only white
// space or null content and must end in the same no-text sentence for different families.
TEST(ProviderAnswers, UnusableAnswersGiveOneSentence) {
  // The sentence is compared whole, so changing the wording in the parser means changing it here
  // too.
  struct Case {
    Provider provider;
    const char* answer;
    const char* sentence;
  } cases[] = {
      {Provider::Anthropic, R"([{"type":"text","text":"hi"}])", "the answer is not a JSON object"},
      {Provider::OpenRouter, R"("hi")", "the answer is not a JSON object"},
      {Provider::Anthropic, R"({"type":"error"})", "the API returned an error: no message"},
      {Provider::Anthropic, R"({"type":"error","error":{"message":"overloaded"}})",
       "the API returned an error: overloaded"},
      {Provider::Anthropic, R"({"stop_reason":"max_tokens","content":[{"type":"text","text":"full text"}]})",
       "the answer was cut off at the output limit"},
      {Provider::Anthropic, R"({"stop_reason":"pause_turn","content":[{"type":"text","text":"x"}]})",
       "the model paused before finishing"},
      {Provider::Anthropic, R"({"stop_reason":"refusal"})", "the model declined the request (no category)"},
      {Provider::Anthropic, R"({"stop_reason":"refusal","stop_details":{"category":"cyber"}})",
       "the model declined the request (cyber)"},
      {Provider::Anthropic, R"({"content":[{"type":"tool_use","text":"not text"}]})", "the answer has no text"},
      {Provider::OpenAi, R"({"error":{"code":5}})", "the API returned an error: no message"},
      {Provider::OpenAi, R"({"error":null,"status":"incomplete"})", "the response status is incomplete"},
      {Provider::OpenAi, R"({"status":"cancelled"})", "the response status is cancelled"},
      {Provider::Gemini, R"({"candidates":[],"promptFeedback":{"blockReason":"SAFETY"}})",
       "the answer has no content (SAFETY)"},
      {Provider::Gemini, R"({"candidates":[]})", "the answer has no content (no candidate)"},
      {Provider::Gemini, R"({"candidates":[{"content":{}}]})", "the answer has no content (no candidate)"},
      {Provider::Gemini, R"({"candidates":[{"content":{"parts":[{"text":"  "}]}}]})", "the answer has no text"},
      {Provider::Kimi, R"({"choices":[{"message":{"content":null}}]})", "the answer has no text"},
      {Provider::DeepSeek, R"({"choices":[{"message":{"content":"\n"}}]})", "the answer has no text"},
      {Provider::Xai, R"({"choices":[]})", "the answer has no text"},
      // Chat answers are not examined for an error object or a finish reason.
      {Provider::OwnService, R"({"error":{"message":"x"},"choices":[{"finish_reason":"length"}]})",
       "the answer has no text"},
  };
  for (const auto& c : cases) {
    auto got = read(c.provider, c.answer);
    // Stops the test when an answer is accepted, because error() on the next line is meaningful
    // only for a failure. The rows after it are then not run.
    ASSERT_FALSE(got) << c.answer;
    EXPECT_EQ(got.error(), c.sentence) << c.answer;
  }
}

// Here parsing must succeed, and the whole Answer is compared, including fields that must stay
// absent. The rows pair ordinary answers with edge cases: missing counts, wrong kinds, the largest
// 64-bit number and cost fields sent by a provider they do not belong to.
TEST(ProviderAnswers, EachFamilyReadsTextCitationsCountsAndCost) {
  using U = std::optional<std::uint64_t>;
  struct Case {
    Provider provider;
    const char* answer;
    // Parts that must be skipped hold the word IGNORED, so a reader that takes a wrong block, item
    // or candidate shows up in the text comparison.
    const char* text;
    // std::nullopt expects the number to be absent, while 0 expects a zero that was really
    // reported; actual_micro treats the two differently. For cost the unit is micro-dollars:
    // 0.0012345 dollars is expected as 1235, 2 dollars as 2,000,000, and 1e300 as the 64-bit
    // maximum. A negative cost or one sent as a string is expected to be absent.
    U in, out, cost;
    // The field is 32 bits wide: a reported 4294967296 must come back as 4294967295, not as the 0
    // that plain narrowing would give. A count of -1 is ignored and leaves 0.
    std::uint32_t searches;
    // Expected in document order. The first Anthropic row keeps a citation with neither url nor
    // title as two empty strings, while the OpenRouter row loses the one that has no url but keeps
    // the one that has no title.
    std::vector<Citation> citations;
  } cases[] = {
      // Text blocks joined with nothing between them; other block types add nothing; cache tokens count as input.
      {Provider::Anthropic,
       R"({"stop_reason":"end_turn","content":[
            {"type":"text","text":"Tea is","citations":[
               {"type":"web_search_result_location","url":"https://a.example/","title":"A"},
               {"type":"char_location","url":"https://skip.example/"},
               {"type":"web_search_result_location"}]},
            {"type":"server_tool_use","text":"IGNORED"},
            {"type":"text","text":" green."}],
          "usage":{"input_tokens":100,"cache_read_input_tokens":2000,"output_tokens":7,
                   "server_tool_use":{"web_search_requests":3}}})",
       "Tea is green.", 2100, 7, std::nullopt, 3,
       {{"https://a.example/", "A"}, {"", ""}}},
      // Without input_tokens the cache counts alone give no input count; fractions and signs are absent.
      {Provider::Anthropic,
       R"({"content":[{"type":"text","text":"x"}],
          "usage":{"cache_read_input_tokens":5,"cache_creation_input_tokens":6,"output_tokens":1.5,
                   "server_tool_use":{"web_search_requests":-1}}})",
       "x", std::nullopt, std::nullopt, std::nullopt, 0, {}},
      {Provider::Anthropic,
       R"({"content":[{"type":"text","text":"x"}],"usage":{"input_tokens":18446744073709551615,
          "cache_creation_input_tokens":1,"output_tokens":0,"server_tool_use":{"web_search_requests":4294967296}}})",
       "x", 18446744073709551615u, 0, std::nullopt, 4294967295u, {}},
      {Provider::OpenAi,
       R"({"error":null,"status":"completed","output":[
            {"type":"web_search_call"},{"type":"web_search_call"},
            {"type":"message","content":[
               {"type":"output_text","text":"One ","annotations":[
                  {"type":"url_citation","url":"https://b.example/","title":"B"},
                  {"type":"file_citation","url":"https://skip.example/"}]},
               {"type":"refusal","text":"IGNORED"},
               {"type":"output_text","text":"two"}]},
            {"type":"reasoning","content":[{"type":"output_text","text":"IGNORED"}]}],
          "usage":{"input_tokens":12,"output_tokens":34}})",
       "One two", 12, 34, std::nullopt, 2, {{"https://b.example/", "B"}}},
      {Provider::Gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"Al"},{"inlineData":{}},{"text":"pha"}]}},
                         {"content":{"parts":[{"text":"IGNORED"}]}}],
          "usageMetadata":{"promptTokenCount":9,"responseTokenCount":0,"candidatesTokenCount":50}})",
       "Alpha", 9, 0, std::nullopt, 0, {}},
      {Provider::Gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"candidatesTokenCount":50}})",
       "a", std::nullopt, 50, std::nullopt, 0, {}},
      // The text comes back untrimmed.
      {Provider::OpenRouter,
       R"({"choices":[{"message":{"content":" a ","annotations":[
            {"type":"url_citation","url_citation":{"url":"https://c.example/","title":"C"}},
            {"type":"url_citation","url_citation":{"title":"no url"}},
            {"type":"url_citation","url_citation":{"url":"https://d.example/"}}]}}],
          "usage":{"prompt_tokens":3,"completion_tokens":4,"cost":0.0012345}})",
       " a ", 3, 4, 1235, 0, {{"https://c.example/", "C"}, {"https://d.example/", ""}}},
      {Provider::OpenRouter, R"({"choices":[{"message":{"content":"a"}}],"usage":{"cost":-1}})", "a", std::nullopt,
       std::nullopt, std::nullopt, 0, {}},
      {Provider::OpenRouter, R"({"choices":[{"message":{"content":"a"}}],"usage":{"cost":2}})", "a", std::nullopt,
       std::nullopt, 2'000'000, 0, {}},
      {Provider::OpenRouter, R"({"choices":[{"message":{"content":"a"}}],"usage":{"cost":1e300}})", "a",
       std::nullopt, std::nullopt, 18446744073709551615u, 0, {}},
      {Provider::OpenRouter, R"({"choices":[{"message":{"content":"a"}}],"usage":{"cost":"0.5"}})", "a",
       std::nullopt, std::nullopt, std::nullopt, 0, {}},
      {Provider::Xai, R"({"choices":[{"message":{"content":"a"}}],"usage":{"cost_in_usd_ticks":123456789}})", "a",
       std::nullopt, std::nullopt, 12345, 0, {}},
      // Cost fields belong to their own providers only.
      {Provider::DeepSeek,
       R"({"choices":[{"message":{"content":"a"}}],"usage":{"cost":1,"cost_in_usd_ticks":10000,
          "prompt_tokens":1,"completion_tokens":2}})",
       "a", 1, 2, std::nullopt, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = read(c.provider, c.answer);
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // success. Stopping here also protects the member reads below.
    ASSERT_TRUE(got) << got.error() << "\n" << c.answer;
    EXPECT_EQ(got->text, c.text) << c.answer;
    EXPECT_EQ(got->input_tokens, c.in) << c.answer;
    EXPECT_EQ(got->output_tokens, c.out) << c.answer;
    EXPECT_EQ(got->cost_micro, c.cost) << c.answer;
    EXPECT_EQ(got->web_searches, c.searches) << c.answer;
    EXPECT_EQ(got->citations, c.citations) << c.answer;
  }
}

// Each block changes the same Answer and keeps what earlier lines set. The reported cost has to
// come last, because once cost_micro is set the token counts no longer matter.
TEST(ActualCost, ReportedThenComputedThenMissing) {
  // In order: input price and output price per million tokens, then the price of one tool call,
  // all in micro-dollars.
  const apiroute::Prices prices{3'000'000, 15'000'000, 10'000};
  Answer a;
  a.input_tokens = 1'500;
  a.output_tokens = 200;
  // 1500 input tokens cost 4500, 200 output tokens cost 3000 and one search costs 10000, together
  // 17500. Without the search, the next line expects 7500.
  EXPECT_EQ(apiroute::actual_micro(a, prices, 1), (ActualCost{ActualCost::Computed, 17'500}));
  EXPECT_EQ(apiroute::actual_micro(a, prices, 0), (ActualCost{ActualCost::Computed, 7'500}));
  // Each token term rounds up on its own.
  a.input_tokens = 1;
  a.output_tokens = 1;
  // One token at 3,000,000 micro-dollars per million costs 3, and one at 15,000,000 costs 15.
  EXPECT_EQ(apiroute::actual_micro(a, prices, 0), (ActualCost{ActualCost::Computed, 3 + 15}));
  // A token route's prices make the cost equal its tokens.
  a.input_tokens = 1'234;
  a.output_tokens = 66;
  // At one million per million tokens a token costs exactly one unit, so 1234 + 66 gives 1300. The
  // four searches add nothing because the tool price is zero.
  EXPECT_EQ(apiroute::actual_micro(a, {1'000'000, 1'000'000, 0}, 4), (ActualCost{ActualCost::Computed, 1'300}));
  // Absurd counts saturate instead of wrapping.
  a.input_tokens = 18446744073709551615u;
  // The input term alone already passes the 64-bit range and is held at the maximum; adding the
  // output and search terms must leave it there.
  EXPECT_EQ(apiroute::actual_micro(a, prices, 4'000'000'000u),
            (ActualCost{ActualCost::Computed, 18446744073709551615u}));
  // The reported value must win although the counts beside it are still set and would give a far
  // larger sum.
  a.cost_micro = 42;
  EXPECT_EQ(apiroute::actual_micro(a, prices, 1), (ActualCost{ActualCost::Reported, 42}));
  Answer only_input;
  only_input.input_tokens = 1'500;
  // Only the kind is compared. An input count without an output count must not yield a partial
  // price.
  EXPECT_EQ(apiroute::actual_micro(only_input, prices, 1).kind, ActualCost::Missing);
}

}  // namespace
}  // namespace noxel_core
