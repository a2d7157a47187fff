// The key check: one read-only request that a provider answers only for a key it accepts.

#include <fmt/format.h>

#include "providers/apiroute.hpp"
#include "providers/hosts.hpp"
#include "sources/connector.hpp"

namespace noxel_core::apiroute {

namespace {

std::string not_checked(std::string_view name) { return fmt::format("{} keys are not checked here", name); }
std::string unreachable(std::string_view name, std::string_view why) {
  return fmt::format("{} could not be reached: {}", name, why);
}
std::string refused(std::string_view name) {
  // The sentence names the provider but leaves out the key, so it can be shown or logged without
  // revealing it.
  return fmt::format("{} refused this key. Check you copied all of it, and that it has not been revoked.", name);
}
std::string unchecked(std::string_view name, std::uint16_t status) {
  return fmt::format("{} could not check the key right now (status {}). Try again in a minute.", name, status);
}

// The path and query of the check request, or none for a provider whose keys are not checked.
std::optional<std::string_view> check_path(Provider provider) {
  // Providers that fall to the default get no path, and check_key() then refuses without sending
  // anything.
  switch (provider.kind()) {
    case Provider::Anthropic: return "/v1/models?limit=1";
    case Provider::OpenAi: return "/v1/models";
    case Provider::Gemini: return "/v1beta/models?pageSize=1";
    case Provider::OpenRouter: return "/api/v1/key";
    default: return std::nullopt;
  }
}

}  // namespace

Result<void> check_key(Provider provider, std::string_view key, const connector::Transport& transport) {
  const std::string_view name = provider.display_name();
  auto path = check_path(provider);
  auto host = hosts::api_host(provider);
  // Both a path and a host are needed. This test comes before the request is built, so an
  // unchecked provider's key never reaches the transport.
  if (!path || !host) return fail(not_checked(name));

  connector::Request request{hosts::https(*host) + std::string(*path),
                             {{std::string(provider.key_header()), provider.key_value(key)}}};
  // Anthropic's API requires a version header on each request; it goes after the key header.
  if (provider == Provider::Anthropic) request.headers.emplace_back("anthropic-version", kAnthropicVersion);

  auto response = transport.get(request);
  // No response at all is a network matter and says nothing about the key, so the transport's own
  // text is passed on.
  if (!response) return fail(unreachable(name, response.error().text));
  const std::uint16_t status = response->status;
  // Only the status decides; the body is never read. Just 401 and 403 mean a refused key. Anything
  // else outside 200 to 299, such as 429 or 302, says the check did not work, so a good key is not
  // called bad.
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403) return fail(refused(name));
  return fail(unchecked(name, status));
}

}  // namespace noxel_core::apiroute
