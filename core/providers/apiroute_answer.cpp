// Reading provider answers back into text, citations, token counts and cost.
#include <cmath>

#include <fmt/format.h>

#include "providers/apiroute.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace noxel_core::apiroute {

namespace {

// ---- Sentences ----
constexpr std::string_view kNotObject = "the answer is not a JSON object";
// The single placeholder takes the provider's own message, or kNoMessage when the error carries no
// string message.
constexpr std::string_view kApiError = "the API returned an error: {}";
constexpr std::string_view kNoMessage = "no message";
constexpr std::string_view kCutOff = "the answer was cut off at the output limit";
constexpr std::string_view kPaused = "the model paused before finishing";
constexpr std::string_view kDeclined = "the model declined the request ({})";
constexpr std::string_view kNoCategory = "no category";
constexpr std::string_view kStatus = "the response status is {}";
constexpr std::string_view kNoContent = "the answer has no content ({})";
constexpr std::string_view kNoCandidate = "no candidate";

using json::Value;

// A member of an object; null when the value is not an object or lacks it.
const Value* member(const Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// Walks nested members one name at a time and gives null at the first step that is missing or not
// an object, so callers need no check per level. The pointer leads into the parsed document and is
// valid only while that document lives and stays unchanged.
const Value* path(const Value& v, std::initializer_list<std::string_view> names) {
  const Value* at = &v;
  for (auto name : names) {
    at = member(*at, name);
    if (!at) return nullptr;
  }
  return at;
}

// Accepts null so that it can wrap member() or path() directly. The view borrows the string inside
// the document; copy it before the document goes away, as text_or does.
std::optional<std::string_view> text_of(const Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::string text_or(const Value* v, std::string_view fallback) { return std::string(text_of(v).value_or(fallback)); }

// A whole number of zero or more; anything else (a sign, a fraction, another kind) is absent.
std::optional<std::uint64_t> count_of(const Value* v) {
  if (!v) return std::nullopt;
  // The unsigned test comes first so that counts above the signed 64-bit range, such as
  // 18446744073709551615, are read whole.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Borrows the array without copying. A missing member and one of another kind both give null, so
// one test covers both.
const Value::array_t* list_of(const Value* v) {
  if (!v || !v->is_array()) return nullptr;
  return &v->get_ref<const Value::array_t&>();
}

// A part with no string "text" adds nothing and is not an error. Parts are joined with no
// separator, so "Tea is" and " green." become "Tea is green."
void append_text(std::string& out, const Value& part) {
  if (auto t = text_of(member(part, "text"))) out += *t;
}

// An absent type is an empty optional, which equals no string, so untyped values never match.
bool has_type(const Value& v, std::string_view type) { return text_of(member(v, "type")) == type; }

// Error and stop reason are examined before the content, so a cut-off, paused or declined answer
// fails even when it holds text. A missing or other stop_reason goes on to be read.
Result<void> read_anthropic(const Value& a, Answer& out) {
  if (has_type(a, "error")) return fail(fmt::format(kApiError, text_or(path(a, {"error", "message"}), kNoMessage)));
  auto stop = text_of(member(a, "stop_reason"));
  if (stop == "max_tokens") return fail(std::string(kCutOff));
  if (stop == "pause_turn") return fail(std::string(kPaused));
  if (stop == "refusal")
    return fail(fmt::format(kDeclined, text_or(path(a, {"stop_details", "category"}), kNoCategory)));

  // Absent content is not refused here; the text stays empty and parse() turns that into the
  // no-text failure.
  if (auto content = list_of(member(a, "content"))) {
    for (const auto& block : *content) {
      if (!has_type(block, "text")) continue;
      append_text(out.text, block);
      // A web citation that lacks a url or title is kept with empty strings, unlike in read_chat,
      // which drops one without a url.
      if (auto cites = list_of(member(block, "citations")))
        for (const auto& c : *cites)
          if (has_type(c, "web_search_result_location"))
            out.citations.push_back({text_or(member(c, "url"), ""), text_or(member(c, "title"), "")});
    }
  }
  if (auto n = count_of(path(a, {"usage", "server_tool_use", "web_search_requests"})))
    out.web_searches = *n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(*n);  // never wraps to a few
  // The cache counts come beside input_tokens, not inside it, so they are added: 100 plus 2000
  // read from cache gives 2100. Without input_tokens the total stays absent, and actual_micro()
  // then reports Missing instead of pricing the cache part alone.
  if (auto in = count_of(path(a, {"usage", "input_tokens"}))) {
    std::uint64_t total = *in;
    total = saturating::add(total, count_of(path(a, {"usage", "cache_read_input_tokens"})).value_or(0));
    total = saturating::add(total, count_of(path(a, {"usage", "cache_creation_input_tokens"})).value_or(0));
    out.input_tokens = total;
  }
  out.output_tokens = count_of(path(a, {"usage", "output_tokens"}));
  return {};
}

Result<void> read_openai(const Value& a, Answer& out) {
  // A successful answer may carry "error": null, so only a non-null value counts as an error.
  if (auto error = member(a, "error"); error && !error->is_null())
    return fail(fmt::format(kApiError, text_or(member(*error, "message"), kNoMessage)));
  // Only these three statuses fail; a missing or different status is read as usual.
  auto status = text_of(member(a, "status"));
  if (status == "incomplete" || status == "cancelled" || status == "failed")
    return fail(fmt::format(kStatus, *status));

  if (auto output = list_of(member(a, "output"))) {
    for (const auto& item : *output) {
      // Searches are counted from the output items themselves, not from the usage block, and the
      // counter stops at its maximum instead of wrapping to zero.
      if (has_type(item, "web_search_call")) {
        if (out.web_searches < UINT32_MAX) ++out.web_searches;
        continue;
      }
      if (!has_type(item, "message")) continue;
      auto content = list_of(member(item, "content"));
      if (!content) continue;
      for (const auto& part : *content) {
        if (!has_type(part, "output_text")) continue;
        append_text(out.text, part);
        if (auto notes = list_of(member(part, "annotations")))
          for (const auto& n : *notes)
            if (has_type(n, "url_citation"))
              out.citations.push_back({text_or(member(n, "url"), ""), text_or(member(n, "title"), "")});
      }
    }
  }
  out.input_tokens = count_of(path(a, {"usage", "input_tokens"}));
  out.output_tokens = count_of(path(a, {"usage", "output_tokens"}));
  return {};
}

Result<void> read_gemini(const Value& a, Answer& out) {
  const Value::array_t* parts = nullptr;
  // Only the first candidate is read. The empty test must come before front(), which has no
  // defined result on an empty array.
  if (auto candidates = list_of(member(a, "candidates")); candidates && !candidates->empty())
    parts = list_of(path(candidates->front(), {"content", "parts"}));
  // Missing parts fail with the block reason if there is one; otherwise the sentence says "no
  // candidate", even when a candidate without parts was present.
  if (!parts) return fail(fmt::format(kNoContent, text_or(path(a, {"promptFeedback", "blockReason"}), kNoCandidate)));
  for (const auto& part : *parts) append_text(out.text, part);
  out.input_tokens = count_of(path(a, {"usageMetadata", "promptTokenCount"}));
  out.output_tokens = count_of(path(a, {"usageMetadata", "responseTokenCount"}));
  // The second name is tried only when the first is absent. A reported zero counts as present, so
  // 0 beside a candidatesTokenCount of 50 stays 0.
  if (!out.output_tokens) out.output_tokens = count_of(path(a, {"usageMetadata", "candidatesTokenCount"}));
  return {};
}

// OpenRouter's reported cost in dollars (integer or fraction) as micro-dollars.
std::optional<std::uint64_t> dollars_as_micro(const Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double usd = v->get<double>();
  // Written as a negated comparison so that NaN is refused along with negative costs.
  if (!(usd >= 0)) return std::nullopt;
  return saturating::micro_from_usd(usd);
}

// Reads the chat-completions shape and cannot fail: missing choices or null content leave the text
// empty, which parse() then refuses.
void read_chat(Provider provider, const Value& a, Answer& out) {
  const Value* message = nullptr;
  if (auto choices = list_of(member(a, "choices")); choices && !choices->empty())
    message = member(choices->front(), "message");
  if (message) {
    out.text = text_or(member(*message, "content"), "");
    if (auto notes = list_of(member(*message, "annotations")))
      for (const auto& n : *notes) {
        if (!has_type(n, "url_citation")) continue;
        auto url = text_of(path(n, {"url_citation", "url"}));
        // The link sits in a nested url_citation object; an annotation without a url there is
        // dropped.
        if (!url) continue;
        out.citations.push_back({std::string(*url), text_or(path(n, {"url_citation", "title"}), "")});
      }
  }
  out.input_tokens = count_of(path(a, {"usage", "prompt_tokens"}));
  out.output_tokens = count_of(path(a, {"usage", "completion_tokens"}));
  // The cost field is read only for the provider it belongs to. For the others cost_micro stays
  // unset, so actual_micro() works from token counts. Xai's division drops the remainder:
  // 123456789 ticks give 12345.
  if (provider == Provider::OpenRouter) {
    out.cost_micro = dollars_as_micro(path(a, {"usage", "cost"}));
  } else if (provider == Provider::Xai) {
    // A tick is a ten-thousandth of a micro-dollar.
    if (auto ticks = count_of(path(a, {"usage", "cost_in_usd_ticks"}))) out.cost_micro = *ticks / 10'000;
  }
}

}  // namespace

// Picks the reader by provider family; the default branch serves all that share the chat shape. A
// reader's failure returns at once, so a half-filled Answer never leaves this function.
Result<Answer> parse(Provider provider, const json::Value& answer) {
  if (!answer.is_object()) return fail(std::string(kNotObject));
  Answer out;
  switch (provider.kind()) {
    case Provider::Anthropic: TRY_VOID(read_anthropic(answer, out)); break;
    case Provider::OpenAi: TRY_VOID(read_openai(answer, out)); break;
    case Provider::Gemini: TRY_VOID(read_gemini(answer, out)); break;
    default: read_chat(provider, answer, out); break;
  }
  // Trimming serves only this test; the text is returned with its outer white space intact.
  if (text::trim_start(out.text).empty()) return fail(std::string(kNoTextAnswer));  // only white space
  return out;
}

// Web searches are priced from the argument, not from answer.web_searches, so the caller decides
// which count is charged.
ActualCost actual_micro(const Answer& answer, const Prices& prices, std::uint32_t web_searches) {
  // The optional is tested, not its value, so a reported cost of zero still wins over a computed
  // one.
  if (answer.cost_micro) return {ActualCost::Reported, *answer.cost_micro};
  // Both counts are required: a cost built from one of them would be too low but look complete.
  if (!answer.input_tokens || !answer.output_tokens) return {ActualCost::Missing, 0};
  // Prices are micro-dollars per million tokens. With 1500 input at 3,000,000, 200 output at
  // 15,000,000 and one search at 10,000, the sum is 4500 + 3000 + 10000 = 17500.
  std::uint64_t cost = saturating::per_mtok(*answer.input_tokens, prices.input_micro_per_mtok);
  cost = saturating::add(cost, saturating::per_mtok(*answer.output_tokens, prices.output_micro_per_mtok));
  cost = saturating::add(cost, saturating::mul(web_searches, prices.tool_call_micro));
  return {ActualCost::Computed, cost};
}

}  // namespace noxel_core::apiroute
