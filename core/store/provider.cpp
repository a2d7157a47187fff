/*
 * Answers each question about an AI provider from one constant table, using the provider's kind as
 * the row number. A route string is turned into a Provider by searching that table, and the
 * accessors then read single columns of its row. The host is the exception: it comes from a switch
 * over the kind, because one provider has no fixed host.
 */
#include "store/provider.hpp"

#include "util/hosts.hpp"

namespace noxel_core::provider {

namespace {
struct Row {
  std::string_view route, display, account, header, debug;
  bool bearer;
};

// Row order must match Provider::Kind, since the accessors index with it unchecked. A row out of
// place would pair one provider's key account with another's header.
constexpr Row kRows[] = {
    {"R3", "Anthropic", "anthropic-api", "x-api-key", "Anthropic", false},
    {"R5", "OpenAI", "openai-api", "Authorization", "OpenAi", true},
    {"R8", "xAI", "xai-api", "Authorization", "Xai", true},
    {"R9", "Gemini", "gemini-api", "x-goog-api-key", "Gemini", false},
    {"R10", "DeepSeek", "deepseek-api", "Authorization", "DeepSeek", true},
    {"R11", "Kimi", "kimi-api", "Authorization", "Kimi", true},
    {"R12", "OpenRouter", "openrouter-api", "Authorization", "OpenRouter", true},
    {"R13", "your own AI service", "custom-ai-api", "Authorization", "OwnService", true},
};
}  // namespace

std::optional<Provider> Provider::for_route(std::string_view route) {
  // The bound is the number of rows and of kinds; a new provider needs it raised, along with the
  // array size in all().
  for (int i = 0; i < 8; ++i)
    if (kRows[i].route == route) return Provider(static_cast<Kind>(i));
  return std::nullopt;
}

const std::array<Provider, 8>& Provider::all() {
  static const std::array<Provider, 8> providers = {Anthropic, OpenAi, Xai, Gemini, DeepSeek, Kimi, OpenRouter, OwnService};
  return providers;
}

std::string_view Provider::route() const { return kRows[kind_].route; }
std::string_view Provider::display_name() const { return kRows[kind_].display; }
std::string_view Provider::key_account() const { return kRows[kind_].account; }
std::string_view Provider::key_header() const { return kRows[kind_].header; }
std::string_view Provider::debug_name() const { return kRows[kind_].debug; }

bool Provider::bearer() const { return kRows[kind_].bearer; }

// For the key "abc", route R5 gives "Bearer abc" and R3 gives "abc". An empty key is not refused
// here.
std::string Provider::key_value(std::string_view key) const {
  if (kRows[kind_].bearer) return "Bearer " + std::string(key);
  return std::string(key);
}

std::optional<std::string_view> api_host(Provider provider) {
  using P = Provider;
  switch (provider.kind()) {
    case P::Anthropic: return hosts::kAnthropic;
    case P::OpenAi: return hosts::kOpenAi;
    case P::Xai: return hosts::kXai;
    case P::Gemini: return hosts::kGemini;
    case P::DeepSeek: return hosts::kDeepSeek;
    case P::Kimi: return hosts::kKimi;
    case P::OpenRouter: return hosts::kOpenRouter;
    // No host can be named in advance for this kind, so callers must handle the empty result.
    case P::OwnService: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace noxel_core::provider
