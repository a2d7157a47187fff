/*
 * Gives each AI provider the host of its API, and none for the person's own service, and puts the
 * https scheme before a bare host.
 */
#include "providers/hosts.hpp"

namespace noxel_core::hosts {

std::optional<std::string_view> api_host(apiroute::Provider provider) {
  using P = apiroute::Provider;
  switch (provider.kind()) {
    case P::Anthropic: return kAnthropic;
    case P::OpenAi: return kOpenAi;
    case P::Xai: return kXai;
    case P::Gemini: return kGemini;
    case P::DeepSeek: return kDeepSeek;
    case P::Kimi: return kKimi;
    case P::OpenRouter: return kOpenRouter;
    case P::OwnService: return std::nullopt;
  }
  // Without a default case, compilers can warn when a new kind is not handled.
  return std::nullopt;
}

std::string https(std::string_view host) {
  std::string out = "https://";
  out += host;
  return out;
}

}  // namespace noxel_core::hosts
