// The plan estimate shown before a plan is approved: how many steps it has, which models it uses,
// how many OpenRouter free requests it needs against the ones left today, and what it is expected
// and at most allowed to cost. Computed from saved data only; no provider is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/apiconfig.hpp"

namespace noxel_core::plan {
struct Plan;
}
namespace noxel_core::catalog {
struct Saved;
}

namespace noxel_core::estimate {

struct Estimate {
  std::uint64_t steps = 0;
  // Each model the steps run on, in order of first use, with its number of steps.
  std::vector<std::pair<std::string, std::uint64_t>> models;
  std::uint64_t free_requests = 0;              // steps on a free OpenRouter model
  std::optional<std::uint64_t> free_remaining;  // free requests left today, when known
  bool free_short = false;                      // known to be fewer than needed
  std::optional<double> estimated_usd;          // none when a step cannot be priced
  std::optional<double> max_usd;                // none when a step cannot be priced

  // The window's form, compact, members in field order; `models` as [model, steps] pairs.
  std::string body() const;

  friend bool operator==(const Estimate&, const Estimate&) = default;
};

// Estimates the plan against the route settings and, for OpenRouter's priced models, the saved
// model catalog. A step is priced at its route's per-token prices (the catalog's on OpenRouter,
// nothing for a free model) over the route's longest request: the most it can cost counts every
// token, the expected cost a quarter of the input and half of the output. A step without an
// assignment, on a route without settings, on a route that counts tokens or on an OpenRouter
// model the catalog cannot price makes both sums none.
Estimate estimate(const plan::Plan& plan, const apiconfig::Config& settings, const catalog::Saved* catalog,
                  std::optional<std::uint64_t> free_remaining);

}  // namespace noxel_core::estimate
