// OpenRouter's free-model allowance: how many of today's free-model requests the person's account
// has used, asked of OpenRouter with the saved OpenRouter key. Nothing is stored; each check asks
// again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace noxel_core::connector {
class Credentials;
class Transport;
}  // namespace noxel_core::connector

namespace noxel_core::openrouter_limits {

// Today's free-model requests.
struct DailyRequests {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  std::uint64_t remaining = 0;

  friend bool operator==(const DailyRequests&, const DailyRequests&) = default;
};

struct Limits {
  std::uint64_t checked_at = 0;        // Unix seconds, the caller's clock
  std::optional<DailyRequests> daily;  // absent unless OpenRouter reported consistent figures

  // The window's form, compact: {"checked_at":N,"daily":null} or
  // {"checked_at":N,"daily":{"used":U,"limit":L,"remaining":R}}.
  std::string body() const;

  friend bool operator==(const Limits&, const Limits&) = default;
};

// Asks OpenRouter for the key's description (GET /api/v1/key with the `openrouter-api` key) and
// reads today's free-model requests from it. Fails with a sentence for the person.
Result<Limits> fetch(const connector::Credentials& credentials, const connector::Transport& transport,
                     std::uint64_t checked_at);

}  // namespace noxel_core::openrouter_limits
