// Turning one job into a provider request, or refusing it before anything is sent.
#include <fmt/format.h>

#include "providers/apiroute.hpp"
#include "providers/custom_ai.hpp"
#include "providers/hosts.hpp"
#include "stage/too_long.hpp"
#include "store/route.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace noxel_core::apiroute {

namespace {

// The largest answer length build() accepts; 32768 itself still passes.
constexpr std::uint64_t kMaxAnswerLength = 32'768;
// A flat charge for each picture in input_count(), whatever its size.
constexpr std::uint64_t kPerPicture = 2'000;
// Added once per request in input_count(), on top of the texts and pictures.
constexpr std::uint64_t kFrame = 64;

// Decides two things that must agree: build() refuses web search for these models, and chat_body()
// sends them with a maximum price of zero.
bool free_openrouter_model(std::string_view model) {
  return model == "openrouter/free" || model.ends_with(":free");
}

// Only white space (or nothing). Stops at the first other character, so a long text costs nothing.
bool blank(std::string_view s) { return text::trim_start(s).empty(); }

// A blank system text is left out of the request bodies, though input_count() still counts its
// bytes.
bool has_system_text(const Job& job) { return job.system && !blank(*job.system); }

// The meaning of the two numbers depends on the kind. TooLong and OverRequestLimit carry the value
// and then its limit, UnusableAnswerLength uses only the first, and the others leave both at zero.
Refusal refuse(Refusal::Kind kind, std::string text = {}, std::uint64_t first = 0, std::uint64_t second = 0) {
  return Refusal{kind, std::move(text), first, second};
}

using json::Value;

Value anthropic_body(const Job& job, const Limits& limits) {
  Value body = Value::object();
  body["max_tokens"] = limits.max_output_tokens;
  body["messages"] = Value::array({Value{{"content", job.prompt}, {"role", "user"}}});
  body["model"] = job.model;
  body["output_config"] = Value{{"effort", job.effort}};
  if (has_system_text(job)) body["system"] = *job.system;
  if (job.web_search) {
    // The search tool's type name depends on the model: names beginning with "claude-haiku" get a
    // different one. max_uses is the same cap that worst_case_micro() charges for, so the two must
    // stay in step.
    bool haiku = job.model.size() >= 12 && job.model.starts_with("claude-haiku");
    body["tools"] = Value::array({Value{{"max_uses", limits.max_tool_calls},
                                        {"name", "web_search"},
                                        {"type", haiku ? "web_search_20250305" : "web_search_20260209"}}});
  }
  return body;
}

Value openai_body(const Job& job, const Limits& limits) {
  Value body = Value::object();
  body["input"] = job.prompt;
  if (has_system_text(job)) body["instructions"] = *job.system;
  body["max_output_tokens"] = limits.max_output_tokens;
  if (job.web_search) body["max_tool_calls"] = limits.max_tool_calls;
  body["model"] = job.model;
  // Another effort value is left out instead of sent, so the service uses its own default.
  if (job.effort == "low" || job.effort == "medium" || job.effort == "high")
    body["reasoning"] = Value{{"effort", job.effort}};
  body["store"] = false;
  if (job.web_search) body["tools"] = Value::array({Value{{"type", "web_search"}}});
  return body;
}

// The model is not in this body because build() puts it in the address.
Value gemini_body(const Job& job, const Limits& limits) {
  Value body = Value::object();
  body["contents"] = Value::array({Value{{"parts", Value::array({Value{{"text", job.prompt}}})}, {"role", "user"}}});
  body["generationConfig"] = Value{{"maxOutputTokens", limits.max_output_tokens}};
  body["store"] = false;
  if (has_system_text(job))
    body["systemInstruction"] = Value{{"parts", Value::array({Value{{"text", *job.system}}})}};
  return body;
}

Value chat_body(Provider provider, const Job& job, const Limits& limits) {
  bool openrouter = provider == Provider::OpenRouter;
  Value body = Value::object();
  // Kimi takes the output limit under a different name; the value is the same.
  body[provider == Provider::Kimi ? "max_completion_tokens" : "max_tokens"] = limits.max_output_tokens;

  Value messages = Value::array();
  if (has_system_text(job)) messages.push_back(Value{{"content", *job.system}, {"role", "system"}});
  Value user_content;
  // With pictures, OpenRouter gets a list of content parts, the prompt first and then one part per
  // picture. Otherwise the content is a plain string.
  if (openrouter && !job.images.empty()) {
    user_content = Value::array({Value{{"text", job.prompt}, {"type", "text"}}});
    for (const auto& url : job.images)
      user_content.push_back(Value{{"image_url", Value{{"url", url}}}, {"type", "image_url"}});
  } else {
    user_content = job.prompt;
  }
  messages.push_back(Value{{"content", std::move(user_content)}, {"role", "user"}});
  body["messages"] = std::move(messages);
  body["model"] = job.model;

  if (openrouter) {
    if (job.web_search)
      body["plugins"] = Value::array({Value{{"engine", "exa"}, {"id", "web"}, {"max_results", 8u}}});
    // Sent with each OpenRouter request: no fallback to another upstream provider, and none that
    // collects data. The zero max_price keeps a free model from being served at a charge.
    Value privacy = Value{{"allow_fallbacks", false}, {"data_collection", "deny"}};
    if (free_openrouter_model(job.model))
      privacy["max_price"] = Value{{"completion", 0u}, {"prompt", 0u}, {"request", 0u}};
    if (job.keep_nothing) privacy["zdr"] = true;
    body["provider"] = std::move(privacy);
  }
  // read_chat() expects one whole JSON object, which a streamed reply would not be.
  body["stream"] = false;
  return body;
}

// Gemini and OwnService have no fixed path here because build() puts their addresses together
// itself.
std::string_view path_of(Provider provider) {
  switch (provider.kind()) {
    case Provider::Anthropic: return "/v1/messages";
    case Provider::OpenAi: return "/v1/responses";
    case Provider::Xai: return "/v1/chat/completions";
    case Provider::DeepSeek: return "/chat/completions";
    case Provider::Kimi: return "/v1/chat/completions";
    case Provider::OpenRouter: return "/api/v1/chat/completions";
    case Provider::Gemini:
    case Provider::OwnService: break;
  }
  return "";
}

}  // namespace

// Turns the kind and its stored details into the sentence to show. For OverRequestLimit both
// numbers are micro-dollars, so 1250000 is shown as $1.25.
std::string Refusal::plain() const {
  switch (kind) {
    case EmptyStep: return "the step had nothing to send";
    case UnknownModel: return fmt::format("{} is not a model this service lists. Choose another model", text);
    case MissingPrice: return fmt::format("this service has no {} price set, so its cost could not be bounded", text);
    case TooLong: return too_long::sentence({first, second});
    case UnusableAnswerLength: return fmt::format("the answer length set for this service ({}) is not usable", first);
    case CannotUse: return fmt::format("this service cannot use {} here", text);
    case NoWebSearches: return "this service allows no web searches";
    case OverRequestLimit:
      return fmt::format("this request could cost up to ${:.2f}, more than the ${:.2f} allowed for one request",
                         static_cast<double>(first) / 1'000'000.0, static_cast<double>(second) / 1'000'000.0);
    case CannotKeepNothing: return fmt::format("{} cannot promise to keep nothing, as this plan asks", text);
    case NoOwnAddress: return "your own AI service has no address saved. Add it in Settings";
  }
  return {};
}

// Counts bytes, not real tokens, so no tokenizer is needed. A 10-byte system text, a 100-byte
// prompt and two pictures give 10 + 100 + 4000 + 64 = 4174. The additions saturate, so a huge job
// cannot wrap to a small count and slip under the limit.
std::uint64_t input_count(const Job& job) {
  std::uint64_t count = job.system ? job.system->size() : 0;
  count = saturating::add(count, job.prompt.size());
  count = saturating::add(count, saturating::mul(job.images.size(), kPerPicture));
  return saturating::add(count, kFrame);
}

// Assumes that the full output limit and all allowed tool calls are used. With 1000 input, 500
// output, two calls and prices of 3,000,000, 15,000,000 and 10,000, it gives 3000 + 7500 + 20000 =
// 30500 micro-dollars.
std::uint64_t worst_case_micro(std::uint64_t input_count, std::uint64_t max_output_tokens,
                               std::uint32_t max_tool_calls, const Prices& prices, bool web_search) {
  std::uint64_t worst = saturating::per_mtok(input_count, prices.input_micro_per_mtok);
  worst = saturating::add(worst, saturating::per_mtok(max_output_tokens, prices.output_micro_per_mtok));
  if (web_search) worst = saturating::add(worst, saturating::mul(max_tool_calls, prices.tool_call_micro));
  return worst;
}

// Checks run in a fixed order and the first that fails decides the refusal. Nothing is sent from
// here; the result describes a request for the caller to send.
std::expected<Built, Refusal> build(Provider provider, const Job& job, const Limits& limits) {
  using R = Refusal;
  const bool openrouter = provider == Provider::OpenRouter;

  if (blank(job.prompt)) return std::unexpected(refuse(R::EmptyStep));
  // Must come before the address is built, since Gemini's address contains the model name.
  if (!route::model_known(provider.route(), job.model)) return std::unexpected(refuse(R::UnknownModel, job.model));
  if (job.web_search) {
    if (openrouter && free_openrouter_model(job.model))
      return std::unexpected(refuse(R::CannotUse, "a free OpenRouter model"));
    if (!openrouter && provider != Provider::Anthropic && provider != Provider::OpenAi)
      return std::unexpected(refuse(R::CannotUse, std::string(provider.display_name())));
  }
  // Only OpenRouter can take this promise, through the zdr flag in chat_body(), and not together
  // with a web search.
  if (job.keep_nothing) {
    if (!openrouter) return std::unexpected(refuse(R::CannotKeepNothing, std::string(provider.display_name())));
    if (job.web_search) return std::unexpected(refuse(R::CannotKeepNothing, "a web search"));
  }
  if (limits.max_output_tokens == 0 || limits.max_output_tokens > kMaxAnswerLength)
    return std::unexpected(refuse(R::UnusableAnswerLength, {}, limits.max_output_tokens));
  const Prices& prices = limits.prices;
  // Zero means the price is not set. Letting it through would make the worst case look free and
  // defeat the cost limit below.
  if (prices.input_micro_per_mtok == 0) return std::unexpected(refuse(R::MissingPrice, "input"));
  if (prices.output_micro_per_mtok == 0) return std::unexpected(refuse(R::MissingPrice, "output"));
  // OpenRouter searches through a plugin that carries no call cap, so neither a tool price nor a
  // cap is demanded of it.
  if (!openrouter && job.web_search) {
    if (prices.tool_call_micro == 0) return std::unexpected(refuse(R::MissingPrice, "tool call"));
    if (limits.max_tool_calls == 0) return std::unexpected(refuse(R::NoWebSearches));
  }
  const std::uint64_t count = input_count(job);
  // A count equal to the limit passes, and so does a worst case equal to the cost limit below.
  if (count > limits.max_input_tokens) return std::unexpected(refuse(R::TooLong, {}, count, limits.max_input_tokens));
  const std::uint64_t worst =
      worst_case_micro(count, limits.max_output_tokens, limits.max_tool_calls, prices, job.web_search);
  if (worst > limits.max_request_micro)
    return std::unexpected(refuse(R::OverRequestLimit, {}, worst, limits.max_request_micro));

  Built built;
  built.headers.emplace_back("Content-Type", "application/json");
  switch (provider.kind()) {
    case Provider::Anthropic:
      built.headers.emplace_back("anthropic-version", kAnthropicVersion);
      built.body = anthropic_body(job, limits);
      break;
    case Provider::OpenAi: built.body = openai_body(job, limits); break;
    case Provider::Gemini: built.body = gemini_body(job, limits); break;
    default: built.body = chat_body(provider, job, limits); break;
  }

  // The user's own address is checked before use, and the path is added to the address that check
  // returns, not to the saved text. A missing address and a rejected one give the same refusal.
  if (provider == Provider::OwnService) {
    if (!job.endpoint) return std::unexpected(refuse(R::NoOwnAddress));
    auto address = custom_ai::check_address(*job.endpoint);
    if (!address) return std::unexpected(refuse(R::NoOwnAddress));
    built.url = address->url + "/chat/completions";
  } else if (provider == Provider::Gemini) {
    built.url = fmt::format("https://{}/v1beta/models/{}:generateContent", *hosts::api_host(provider), job.model);
  } else {
    built.url = hosts::https(*hosts::api_host(provider));
    built.url += path_of(provider);
  }
  // build() is never given the key. It records only the header name, the account the key is stored
  // under and whether the value is a bearer token.
  built.key_header = provider.key_header();
  built.key_account = provider.key_account();
  // The bound already tested against the limit is handed on, so the caller need not work it out
  // again.
  built.worst_micro = worst;
  built.bearer = provider.bearer();
  return built;
}

}  // namespace noxel_core::apiroute
