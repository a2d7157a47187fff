/*
 * Asks OpenRouter about the saved key and turns the answer into today's free-model figures or a
 * sentence for the person. `fetch` takes the key from the credentials, makes one request and sorts
 * the outcome by status; `daily_of` then reads the figures out of a good answer. Missing or
 * inconsistent figures are not a failure: the result just has no `daily`, which `Limits::body`
 * writes as null.
 */
#include "providers/openrouter_limits.hpp"

#include <fmt/format.h>

#include "providers/apiroute.hpp"
#include "providers/hosts.hpp"
#include "sources/connector.hpp"
#include "util/json.hpp"

namespace noxel_core::openrouter_limits {

namespace {

constexpr std::string_view kNoKey = "Connect OpenRouter in AI connections first";
constexpr std::string_view kUnreachable = "OpenRouter could not be reached for the allowance check";
constexpr std::string_view kUnreadable = "OpenRouter returned unreadable allowance data";
constexpr std::string_view kRefused =
    "OpenRouter refused the saved key for the allowance check; inspect the connection in Settings";
constexpr std::string_view kRateLimited = "OpenRouter rate limited the allowance check. Wait before checking again";
std::string unavailable(std::uint16_t status) {
  return fmt::format("OpenRouter allowance check was unavailable (status {})", status);
}

constexpr std::string_view kKeyPath = "/api/v1/key";

// Accepts only numbers parsed as unsigned integers, so 12.0, -1 and "12" all give none and are
// never rounded or converted.
std::optional<std::uint64_t> count(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// data.free_model_daily_requests, when its three counts are whole numbers that agree.
std::optional<DailyRequests> daily_of(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return std::nullopt;
  auto daily = data->find("free_model_daily_requests");
  if (daily == data->end() || !daily->is_object()) return std::nullopt;
  auto used = count(*daily, "used");
  auto limit = count(*daily, "limit");
  auto remaining = count(*daily, "remaining");
  if (!used || !limit || !remaining) return std::nullopt;
  // The comparison comes first because these are unsigned: 50 - 60 would wrap to a huge number.
  // With 12 used of 50, `remaining` must be 38; with 60 used of 50 it must be 0.
  if (*remaining != (*used > *limit ? 0 : *limit - *used)) return std::nullopt;
  return DailyRequests{*used, *limit, *remaining};
}

}  // namespace

std::string Limits::body() const {
  json::Ordered out = json::Ordered::object();
  out["checked_at"] = checked_at;
  if (daily) {
    json::Ordered d = json::Ordered::object();
    d["used"] = daily->used;
    d["limit"] = daily->limit;
    d["remaining"] = daily->remaining;
    out["daily"] = std::move(d);
  } else {
    // The member is written even without figures, so a reader always finds "daily".
    out["daily"] = nullptr;
  }
  return json::compact(out);
}

Result<Limits> fetch(const connector::Credentials& credentials, const connector::Transport& transport,
                     std::uint64_t checked_at) {
  // A keyring that cannot be read leaves here with its own sentence; only a definite "no key"
  // reaches the next line and asks the person to connect.
  auto key = TRY(credentials.get(apiroute::Provider(apiroute::Provider::OpenRouter).key_account()));
  if (!key) return fail(std::string(kNoKey));
  // The key travels in the header only, never in the address.
  connector::Request request{hosts::https(hosts::kOpenRouter) + std::string(kKeyPath),
                             {{"Authorization", "Bearer " + key->secret}}};
  auto response = transport.get(request);
  // The transport's own error is replaced by a fixed sentence.
  if (!response) return fail(std::string(kUnreachable));
  const std::uint16_t status = response->status;
  if (status >= 200 && status <= 299) {
    auto answer = json::parse(response->body);
    if (!answer) return fail(std::string(kUnreadable));
    // An answer that parses is a success even when `daily_of` finds nothing usable in it.
    return Limits{checked_at, daily_of(*answer)};
  }
  if (status == 401 || status == 403) return fail(std::string(kRefused));
  if (status == 429) return fail(std::string(kRateLimited));
  // Whatever is left ends here, redirects included: a 302 is reported by its number like a 502.
  return fail(unavailable(status));
}

}  // namespace noxel_core::openrouter_limits
