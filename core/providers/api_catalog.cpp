/*
 * Answers what a model costs and whether it takes pictures, and prices the worst case of one
 * request. Lookups are layered: each `with_` function wraps an earlier one and overwrites a single
 * field, so layers over different fields combine in either order. `ask` then runs the finished
 * lookup, and the prices it gives can feed `project_worst_case`.
 */
#include "providers/api_catalog.hpp"

#include <cmath>

#include <fmt/format.h>

#include "util/saturating.hpp"

namespace noxel_core::api_catalog {

namespace {

namespace say {
std::string unpriced(std::string_view model) {
  return fmt::format(
      "paused: the price of {} is not known, so it cannot be held against this project's spending limit. Choose "
      "another model",
      model);
}
}  // namespace say

constexpr std::uint64_t kWebSearchExtra = 7'000;

}  // namespace

ModelLookup with_images(ModelLookup before, ImageModels images) {
  return [before = std::move(before), images = std::move(images)](std::string_view model) {
    // Without an earlier lookup the other field keeps its default.
    ModelFacts facts = before ? before(model) : ModelFacts{};
    facts.sees_images = images(model);
    return facts;
  };
}

ModelLookup with_prices(ModelLookup before, PriceLookup prices) {
  return [before = std::move(before), prices = std::move(prices)](std::string_view model) {
    ModelFacts facts = before ? before(model) : ModelFacts{};
    facts.prices = prices(model);
    return facts;
  };
}

ModelFacts ask(const ModelLookup& catalog, std::string_view model, bool project, bool pictures) {
  // An empty catalog is caught here because calling an empty std::function throws.
  if (!catalog || (!project && !pictures)) return {};
  ModelFacts facts = catalog(model);
  facts.sees_images = facts.sees_images && pictures;
  return facts;
}

bool free_model(std::string_view model) { return model == "openrouter/free" || model.ends_with(":free"); }

std::uint64_t ceil_micro(double d) { return saturating::floor_u64(std::ceil(d)); }

Result<std::uint64_t> project_worst_case(std::string_view model, const PriceLookup& prices,
                                         const apiroute::Limits& limits, std::string_view system,
                                         std::string_view prompt, bool web_search) {
  auto found = prices ? prices(model) : std::nullopt;
  if (!found) return fail(say::unpriced(model));
  auto [input_price, output_price] = *found;
  std::uint64_t extra = web_search ? kWebSearchExtra : 0;
  if (input_price == 0 && output_price == 0 && free_model(model)) return extra;
  double input_tokens = static_cast<double>(system.size()) + static_cast<double>(prompt.size()) + 64.0;
  // Dollars per million tokens equal micro-dollars per token, so nothing is scaled: 936 bytes plus
  // 64 at 3, and 2,000 output tokens at 15, give 3,000 + 30,000 = 33,000 micro-dollars, or 40,000
  // with web search.
  double worst = input_price * input_tokens + output_price * static_cast<double>(limits.max_output_tokens);
  return saturating::add(ceil_micro(worst), extra);
}

}  // namespace noxel_core::api_catalog
