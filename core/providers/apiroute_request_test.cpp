/*
 * Checks how a job for an AI provider turns into either a ready HTTP request or a refusal
 * sentence. The helpers give a valid job and roomy limits; most tests change a few fields, hand
 * both to apiroute::build and compare the result with literal text, while WorstCase calls the cost
 * formula directly. Some refusal cases carry two faults at once and so pin the order of the
 * checks. Money is counted in whole micro-dollars, millionths of a dollar.
 */
#include <gtest/gtest.h>

#include "providers/apiconfig.hpp"
#include "providers/apiroute.hpp"
#include "store/route.hpp"

namespace noxel_core {
namespace {

using apiroute::Built;
using apiroute::Job;
using apiroute::Limits;
using apiroute::Provider;

// A model each route lists: the catalog's default, a paid OpenRouter model, a name for the own service.
std::string listed(Provider p) {
  if (p == Provider::OpenRouter) return "anthropic/claude-sonnet-4.5";
  if (p == Provider::OwnService) return "llama3.3";
  // OpenRouter and the own service have returned by here. The expected bodies further down spell
  // these defaults out, such as gpt-6-luna for OpenAI, so a new default in the catalog means
  // changing those texts too.
  return std::string(route::api_default(p.route()).value());
}

// A request that passes the checks as it stands, so a refusal comes from what a case changes. The
// effort is set for each provider, though only the Anthropic and OpenAI bodies carry it.
Job job_for(Provider p) {
  Job job;
  job.model = listed(p);
  job.effort = "high";
  job.prompt = "Hi";
  if (p == Provider::OwnService) job.endpoint = "https://ai.example.com/v1/";
  return job;
}

// In order: input tokens, output tokens, micro-dollars for one request ($10), searches, then the
// prices. Token prices are micro-dollars per million tokens, so 3'000'000 is $3; a search costs
// 10'000, one cent.
Limits limits() { return {100'000, 8'000, 10'000'000, 5, {3'000'000, 15'000'000, 10'000}}; }

// A data URL built at run time.
std::string picture(char fill) { return "data:image/png;base64," + std::string(4, fill); }

// A row holds a provider, a change that brings in the fault and the exact sentence expected. Where
// a row has two faults, the sentence shows which check comes first, so reordering the checks in
// build breaks those rows.
TEST(RequestRefusals, ChecksRunInOrderAndSayWhy) {
  struct Case {
    const char* what;
    Provider provider;
    std::function<void(Job&, Limits&)> change;
    const char* sentence;
  } cases[] = {
      {"blank prompt", Provider::Anthropic,
       [](Job& j, Limits&) {
         // Blank means whitespace alone. The unlisted model is a second fault: the prompt is
         // checked before the model.
         j.prompt = " \n\t ";
         j.model = "astra-1";
       },
       "the step had nothing to send"},
      {"unlisted model", Provider::OpenAi, [](Job& j, Limits&) { j.model = "astra-1"; },
       "astra-1 is not a model this service lists. Choose another model"},
      {"search on Gemini", Provider::Gemini, [](Job& j, Limits&) { j.web_search = true; },
       "this service cannot use Gemini here"},
      {"search on the own service", Provider::OwnService, [](Job& j, Limits&) { j.web_search = true; },
       "this service cannot use your own AI service here"},
      {"search on OpenRouter's free router", Provider::OpenRouter,
       [](Job& j, Limits&) {
         j.web_search = true;
         // This id is free without ending in :free, so it is tried apart from the suffixed id in
         // the next row.
         j.model = "openrouter/free";
       },
       "this service cannot use a free OpenRouter model here"},
      {"search on a free OpenRouter model", Provider::OpenRouter,
       [](Job& j, Limits&) {
         j.web_search = true;
         j.model = "meta-llama/llama-3.3-70b-instruct:free";
       },
       "this service cannot use a free OpenRouter model here"},
      {"keep nothing on Anthropic", Provider::Anthropic, [](Job& j, Limits&) { j.keep_nothing = true; },
       "Anthropic cannot promise to keep nothing, as this plan asks"},
      {"keep nothing with a search on OpenRouter", Provider::OpenRouter,
       [](Job& j, Limits&) {
         // Either flag alone is accepted on OpenRouter, as LimitsAreInclusive shows; the refusal
         // comes from having both.
         j.keep_nothing = true;
         j.web_search = true;
       },
       "a web search cannot promise to keep nothing, as this plan asks"},
      {"both flags where search is impossible", Provider::Kimi,
       [](Job& j, Limits&) {
         // That the provider cannot search is reported before the keep-nothing promise is
         // considered.
         j.keep_nothing = true;
         j.web_search = true;
       },
       "this service cannot use Kimi here"},
      {"answer length too long", Provider::Xai, [](Job&, Limits& l) { l.max_output_tokens = 32'769; },
       "the answer length set for this service (32769) is not usable"},
      {"answer length zero", Provider::DeepSeek, [](Job&, Limits& l) { l.max_output_tokens = 0; },
       "the answer length set for this service (0) is not usable"},
      {"no input price", Provider::Anthropic, [](Job&, Limits& l) { l.prices.input_micro_per_mtok = 0; },
       "this service has no input price set, so its cost could not be bounded"},
      {"no output price", Provider::Anthropic, [](Job&, Limits& l) { l.prices.output_micro_per_mtok = 0; },
       "this service has no output price set, so its cost could not be bounded"},
      {"search without a tool price", Provider::Anthropic,
       [](Job& j, Limits& l) {
         j.web_search = true;
         // Without a search a zero tool price is accepted: the row over the request limit sets it
         // to 0 as well and gets past this check.
         l.prices.tool_call_micro = 0;
       },
       "this service has no tool call price set, so its cost could not be bounded"},
      {"search with no calls allowed", Provider::OpenAi,
       [](Job& j, Limits& l) {
         j.web_search = true;
         l.max_tool_calls = 0;
       },
       "this service allows no web searches"},
      {"too long", Provider::Anthropic,
       [](Job& j, Limits& l) {
         // The count is 64 for the request itself, 1 for each of the 100 characters and 2,000 for
         // each picture: 64 + 100 + 4,000 = 4,164, one over the limit. Pictures count on Anthropic
         // although its body leaves them out.
         j.prompt = std::string(100, 'x');
         j.images = {picture('A'), picture('B')};
         l.max_input_tokens = 4'163;
       },
       "what this step sends is too long: it counts 4164 against a limit of 4163 for this service. Remove a long "
       "source, or ask your coordinator to split the step"},
      {"system text counts", Provider::OpenAi,
       [](Job& j, Limits& l) {
         // System text adds to the prompt: 64 + 5 here + 2 for "Hi" = 71, one over.
         j.system = "12345";
         l.max_input_tokens = 70;
       },
       "what this step sends is too long: it counts 71 against a limit of 70 for this service. Remove a long source, "
       "or ask your coordinator to split the step"},
      {"over the request limit", Provider::Anthropic,
       [](Job& j, Limits& l) {
         j.prompt = std::string(36, 'x');  // counts 100
         // Input costs 100 x 6.78 = 678 micro-dollars and output 1,000 x 2,345 = 2,345,000,
         // together 2,345,678. The sentence shows that as $2.35, so cents are rounded and not cut
         // off.
         l.prices = {6'780'000, 2'345'000'000, 0};
         l.max_output_tokens = 1'000;
         l.max_request_micro = 2'000'000;
       },
       "this request could cost up to $2.35, more than the $2.00 allowed for one request"},
      {"own service without an address", Provider::OwnService, [](Job& j, Limits&) { j.endpoint.reset(); },
       "your own AI service has no address saved. Add it in Settings"},
      {"own service with an unusable address", Provider::OwnService,
       [](Job& j, Limits&) { j.endpoint = "ftp://ai.example.com"; },
       "your own AI service has no address saved. Add it in Settings"},
      {"an earlier refusal wins over the missing address", Provider::OwnService,
       [](Job& j, Limits&) {
         // The model check comes before the address check, so the missing address goes
         // unmentioned.
         j.endpoint.reset();
         j.model = "astra-1";
       },
       "astra-1 is not a model this service lists. Choose another model"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row keep one row's change out of the next.
    Job job = job_for(c.provider);
    Limits l = limits();
    c.change(job, l);
    auto built = apiroute::build(c.provider, job, l);
    // ASSERT leaves the test at once, because the next line may read error() only on a refusal.
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error().plain(), c.sentence) << c.what;
  }
}

// The same job as the "too long" row, with each limit set to exactly what the job needs. A check
// that refused at the limit instead of above it would fail here.
TEST(RequestRefusals, LimitsAreInclusive) {
  Job job = job_for(Provider::Anthropic);
  job.prompt = std::string(100, 'x');
  job.images = {picture('A'), picture('B')};
  Limits l = limits();
  l.max_input_tokens = 4'164;
  // The longest answer allowed; the refusal table shows 32,769 turned down.
  l.max_output_tokens = 32'768;
  // 12,492 for input plus 491,520 for output makes 504,012 micro-dollars. The 5 searches add
  // nothing because the last argument is false.
  l.max_request_micro = apiroute::worst_case_micro(4'164, 32'768, 5, l.prices, false);
  auto built = apiroute::build(Provider::Anthropic, job, l);
  // The text after << is evaluated only when the assertion fails, so error() is not read on a good
  // result.
  ASSERT_TRUE(built) << built.error().plain();
  EXPECT_EQ(built->worst_micro, l.max_request_micro);

  // Searching on OpenRouter needs no tool price and keeps nothing on request.
  Job routed = job_for(Provider::OpenRouter);
  routed.web_search = true;
  Limits no_tool = limits();
  no_tool.prices.tool_call_micro = 0;
  // OpenAI refuses a search with no calls allowed; on OpenRouter the value does not stand in the
  // way.
  no_tool.max_tool_calls = 0;
  EXPECT_TRUE(apiroute::build(Provider::OpenRouter, routed, no_tool));
  // The search has to be cleared first, because both flags together are refused.
  routed.web_search = false;
  routed.keep_nothing = true;
  EXPECT_TRUE(apiroute::build(Provider::OpenRouter, routed, no_tool));
}

// Follows an oversized price from the settings through to the message. A sum that wrapped round
// could look cheap and slip under the limit, so it must stop at the largest 64-bit value.
TEST(RequestRefusals, AbsurdSettingIsRefusedWithTheSaturatedFigure) {
  auto file = json::parse(R"({"R5":{"input_per_mtok_usd":1.25,"output_per_mtok_usd":10,"tool_call_usd":1e13,
      "max_input_tokens":100000,"max_output_tokens":8000,"max_tool_calls":5,"max_request_usd":2,
      "allowance_usd":50}})");
  ASSERT_TRUE(file);
  auto config = apiconfig::parse(*file);
  ASSERT_TRUE(config);
  const auto& r5 = config->at("R5");
  // 1e13 dollars is 1e19 micro-dollars, still below the 64-bit maximum of about 1.84e19, so the
  // price itself is kept exactly.
  EXPECT_EQ(r5.tool_call_micro, 10'000'000'000'000'000'000u);
  Job job = job_for(Provider::OpenAi);
  job.web_search = true;
  auto built = apiroute::build(Provider::OpenAi, job, r5.limits());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, apiroute::Refusal::OverRequestLimit);
  // Five searches at 1e19 come to 5e19, past the maximum, so the figure is the maximum itself.
  EXPECT_EQ(built.error().first, 18446744073709551615u);
  EXPECT_EQ(built.error().plain(),
            "this request could cost up to $18446744073709.55, more than the $2.00 allowed for one request");
}

TEST(WorstCase, EachPartRoundsUpAndSearchesCountOnlyWhenAllowed) {
  const apiroute::Prices prices{3'000'000, 15'000'000, 10'000};
  // 3,000 for input plus 120,000 for output. With searches allowed, 5 x 10,000 adds 50,000 on the
  // next line.
  EXPECT_EQ(apiroute::worst_case_micro(1'000, 8'000, 5, prices, false), 123'000u);
  EXPECT_EQ(apiroute::worst_case_micro(1'000, 8'000, 5, prices, true), 173'000u);
  // One token at 2.5 micro-dollars is charged as 3, so the bound is not below the real cost.
  EXPECT_EQ(apiroute::worst_case_micro(1, 0, 0, {2'500'000, 1, 0}, false), 3u);
  // A token route costs its tokens.
  EXPECT_EQ(apiroute::worst_case_micro(4'164, 8'000, 0, {1'000'000, 1'000'000, 0}, true), 12'164u);
  // The products alone are far past 64 bits, so both multiplying and adding have to stop at the
  // maximum.
  EXPECT_EQ(apiroute::worst_case_micro(18446744073709551615u, 32'768, 4'294'967'295u,
                                       {18446744073709551615u, 18446744073709551615u, 18446744073709551615u}, true),
            18446744073709551615u);
}

// One accepted job with its exact url and body. The keys stand in alphabetical order at each
// level, and a new expected text must do the same, as the comparison is made on the compact
// string.
struct BodyCase {
  const char* what;
  Provider provider;
  std::function<void(Job&)> change;
  const char* url;
  const char* body;
};

TEST(RequestBodies, ExactCompactBodies) {
  BodyCase cases[] = {
      {"Anthropic with a system text and a search", Provider::Anthropic,
       [](Job& j) {
         // The outer spaces are kept: a system text is sent as written unless it is blank.
         j.system = " Be brief ";
         // The limit of 5 searches travels as max_uses here and as max_tool_calls for OpenAI.
         j.web_search = true;
       },
       "https://api.anthropic.com/v1/messages",
       R"({"max_tokens":8000,"messages":[{"content":"Hi","role":"user"}],"model":"claude-sonnet-5-5",)"
       R"("output_config":{"effort":"high"},"system":" Be brief ",)"
       R"("tools":[{"max_uses":5,"name":"web_search","type":"web_search_20260209"}]})"},
      {"Anthropic passes any effort and ignores pictures", Provider::Anthropic,
       [](Job& j) {
         j.effort = "max";
         // A blank system text leaves the system key out altogether.
         j.system = "  ";
         j.images = {picture('A')};
       },
       "https://api.anthropic.com/v1/messages",
       R"({"max_tokens":8000,"messages":[{"content":"Hi","role":"user"}],"model":"claude-sonnet-5-5",)"
       R"("output_config":{"effort":"max"}})"},
      {"OpenAI with an effort it takes", Provider::OpenAi, [](Job& j) { j.system = "S"; }, "https://api.openai.com/v1/responses",
       R"({"input":"Hi","instructions":"S","max_output_tokens":8000,"model":"gpt-6-luna","reasoning":{"effort":"high"},)"
       R"("store":false})"},
      {"OpenAI with an effort it does not take and a search", Provider::OpenAi,
       [](Job& j) {
         // An effort OpenAI does not take drops the whole reasoning object, and the request is
         // still built.
         j.effort = "xhigh";
         j.system = " \n";
         j.web_search = true;
       },
       "https://api.openai.com/v1/responses",
       R"({"input":"Hi","max_output_tokens":8000,"max_tool_calls":5,"model":"gpt-6-luna","store":false,)"
       R"("tools":[{"type":"web_search"}]})"},
      {"Gemini", Provider::Gemini, [](Job& j) { j.system = "S"; },
       "https://generativelanguage.googleapis.com/v1beta/models/gemini-3.6-flash:generateContent",
       R"({"contents":[{"parts":[{"text":"Hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":8000},)"
       R"("store":false,"systemInstruction":{"parts":[{"text":"S"}]}})"},
      {"Kimi", Provider::Kimi, [](Job& j) { j.system = "S"; }, "https://api.moonshot.ai/v1/chat/completions",
       R"({"max_completion_tokens":8000,"messages":[{"content":"S","role":"system"},{"content":"Hi","role":"user"}],)"
       R"("model":"kimi-k3","stream":false})"},
      {"DeepSeek", Provider::DeepSeek, [](Job&) {}, "https://api.deepseek.com/chat/completions",
       R"({"max_tokens":8000,"messages":[{"content":"Hi","role":"user"}],"model":"deepseek-v4-flash","stream":false})"},
      {"xAI sends pictures as nothing but their count", Provider::Xai, [](Job& j) { j.images = {picture('A')}; },
       "https://api.x.ai/v1/chat/completions",
       R"({"max_tokens":8000,"messages":[{"content":"Hi","role":"user"}],"model":"grok-4.7","stream":false})"},
      {"OpenRouter free model keeping nothing, with pictures", Provider::OpenRouter,
       [](Job& j) {
         // A free model adds a max_price of zero, which the paid row lacks, and keep_nothing adds
         // zdr. Both rows deny data collection and fallbacks.
         j.model = "openrouter/free";
         j.keep_nothing = true;
         // With pictures, content changes from a plain string to a list: the text first, then the
         // pictures in their order.
         j.images = {picture('A'), picture('B')};
       },
       "https://openrouter.ai/api/v1/chat/completions",
       R"({"max_tokens":8000,"messages":[{"content":[{"text":"Hi","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/png;base64,BBBB"},"type":"image_url"}],"role":"user"}],)"
       R"("model":"openrouter/free","provider":{"allow_fallbacks":false,"data_collection":"deny",)"
       R"("max_price":{"completion":0,"prompt":0,"request":0},"zdr":true},"stream":false})"},
      {"OpenRouter paid model with a search", Provider::OpenRouter, [](Job& j) { j.web_search = true; },
       "https://openrouter.ai/api/v1/chat/completions",
       R"({"max_tokens":8000,"messages":[{"content":"Hi","role":"user"}],"model":"anthropic/claude-sonnet-4.5",)"
       R"("plugins":[{"engine":"exa","id":"web","max_results":8}],)"
       R"("provider":{"allow_fallbacks":false,"data_collection":"deny"},"stream":false})"},
      {"the own service", Provider::OwnService,
       [](Job& j) { j.endpoint = " https://AI.example.com:8443/v1/chat/completions/ "; },
       "https://ai.example.com:8443/v1/chat/completions",
       R"({"max_tokens":8000,"messages":[{"content":"Hi","role":"user"}],"model":"llama3.3","stream":false})"},
  };
  for (const auto& c : cases) {
    Job job = job_for(c.provider);
    c.change(job);
    auto built = apiroute::build(c.provider, job, limits());
    ASSERT_TRUE(built) << c.what << ": " << built.error().plain();
    EXPECT_EQ(built->url, c.url) << c.what;
    EXPECT_EQ(json::compact(built->body), c.body) << c.what;
  }
}

// Only the model differs between the rows, so the tool version has to be chosen from the model and
// not from the provider alone.
TEST(RequestBodies, HaikuSearchesWithTheEarlierToolVersion) {
  struct Case {
    const char* model;
    const char* tool;
  } cases[] = {{"claude-haiku-5-5", "web_search_20250305"}, {"claude-sonnet-5-5", "web_search_20260209"}};
  for (const auto& c : cases) {
    Job job = job_for(Provider::Anthropic);
    job.model = c.model;
    job.web_search = true;
    auto built = apiroute::build(Provider::Anthropic, job, limits());
    ASSERT_TRUE(built) << c.model << ": " << built.error().plain();
    EXPECT_EQ(built->body["tools"][0]["type"], c.tool) << c.model;
  }
}

// The headers list holds no key. The key's header name, its account and whether it goes as a
// bearer token are given beside the list.
TEST(RequestBodies, HeadersAndKeyTravel) {
  struct Case {
    Provider provider;
    std::size_t headers;
    const char* key_header;
    const char* account;
    bool bearer;
  } cases[] = {
      {Provider::Anthropic, 2, "x-api-key", "anthropic-api", false},
      {Provider::Gemini, 1, "x-goog-api-key", "gemini-api", false},
      {Provider::OpenRouter, 1, "Authorization", "openrouter-api", true},
      {Provider::OwnService, 1, "Authorization", "custom-ai-api", true},
  };
  for (const auto& c : cases) {
    // The cost checked at the end is the same for all four rows because the prices come from
    // limits(), not from the provider.
    auto built = apiroute::build(c.provider, job_for(c.provider), limits());
    ASSERT_TRUE(built) << built.error().plain();
    ASSERT_EQ(built->headers.size(), c.headers);
    EXPECT_EQ(built->headers[0], (std::pair<std::string, std::string>("Content-Type", "application/json")));
    // Anthropic is the one row with a second header, its API version.
    if (c.headers == 2) {
      EXPECT_EQ(built->headers[1], (std::pair<std::string, std::string>("anthropic-version", "2026-10-21")));
    }
    EXPECT_EQ(built->key_header, c.key_header);
    EXPECT_EQ(built->key_account, c.account);
    EXPECT_EQ(built->bearer, c.bearer);
    // "Hi" counts 66: 198 micro-dollars of input at $3 per million, 120,000 of output.
    EXPECT_EQ(built->worst_micro, 120'198u);
  }
}

}  // namespace
}  // namespace noxel_core
