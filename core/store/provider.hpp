// The AI providers behind the API routes, as one table: the route identifier, the name people
// see, the keyring account of the key and how the key travels in a request. Pure data.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace noxel_core::provider {

class Provider {
 public:
  enum Kind { Anthropic, OpenAi, Xai, Gemini, DeepSeek, Kimi, OpenRouter, OwnService };

  constexpr Provider(Kind k) : kind_(k) {}  // NOLINT: a Provider is its kind

  // Exact, case-sensitive: "R3" Anthropic ... "R13" the own service; anything else gives none.
  static std::optional<Provider> for_route(std::string_view route);

  // All eight, in provider order.
  static const std::array<Provider, 8>& all();

  Kind kind() const { return kind_; }
  std::string_view route() const;
  // "Anthropic", "OpenAI", "xAI", "Gemini", "DeepSeek", "Kimi", "OpenRouter", "your own AI service".
  std::string_view display_name() const;
  // The keyring account of the provider's key, e.g. "anthropic-api".
  std::string_view key_account() const;
  // The request header that carries the key.
  std::string_view key_header() const;
  // The header value for a key: the key itself or "Bearer " and the key.
  std::string key_value(std::string_view key) const;
  // Whether the header value is "Bearer " and the key rather than the key alone.
  bool bearer() const;
  // The enumerator's name, e.g. "OpenAi", for debug output.
  std::string_view debug_name() const;

  friend bool operator==(Provider a, Provider b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// The API host of a provider (from util/hosts.hpp); none for the own service.
std::optional<std::string_view> api_host(Provider provider);

}  // namespace noxel_core::provider
