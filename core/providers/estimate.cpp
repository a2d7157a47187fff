/*
 * Works out how many requests a plan makes to each model and what they may cost in US dollars,
 * counting one request per stage. `estimate` finds the stage's route and model, looks up a price
 * and multiplies it by the route's token limits; `Estimate::body` writes the result as JSON. One
 * stage without a price clears both dollar totals for good, while the counts go on.
 */
#include "providers/estimate.hpp"

#include <algorithm>

#include "providers/catalog.hpp"
#include "store/plan.hpp"
#include "util/json.hpp"

namespace noxel_core::estimate {

namespace {

constexpr std::string_view kOpenRouter = "R12";
constexpr std::string_view kWebResearcher = "web_researcher";
constexpr double kWebSearchUsd = 0.007;
constexpr double kMillion = 1'000'000;

// Goes by the name alone, so it works without a catalog.
bool free_model(std::string_view model) { return model == "openrouter/free" || model.ends_with(":free"); }

// Views into the plan, which must outlive them.
struct Assigned {
  std::string_view route;
  std::string_view model;
};

// The step's own assignment, else its owner role's in the team.
std::optional<Assigned> assignment_of(const plan::Plan& plan, const plan::Stage& stage) {
  if (stage.uses) return Assigned{stage.uses->route, stage.uses->model};
  for (const auto& a : plan.team)
    if (a.role == stage.owner_role) return Assigned{a.route, a.model};
  return std::nullopt;
}

struct PerMillion {
  double input;
  double output;
};

// Dollars per million tokens, or none when they are unknown. On R12 both catalog prices must be
// present. Other routes store millionths of a dollar: 3,000,000 becomes 3.
std::optional<PerMillion> prices(const Assigned& a, const apiconfig::RouteConfig& route, const catalog::Saved* catalog) {
  if (a.route == kOpenRouter) {
    if (free_model(a.model)) return PerMillion{0, 0};
    const catalog::Model* m = catalog ? catalog->find(a.model) : nullptr;
    if (!m || !m->input_per_mtok || !m->output_per_mtok) return std::nullopt;
    return PerMillion{*m->input_per_mtok, *m->output_per_mtok};
  }
  if (route.counts_tokens) return std::nullopt;
  return PerMillion{static_cast<double>(route.input_micro_per_mtok) / kMillion,
                    static_cast<double>(route.output_micro_per_mtok) / kMillion};
}

json::Ordered optional_number(const auto& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

}  // namespace

Estimate estimate(const plan::Plan& plan, const apiconfig::Config& settings, const catalog::Saved* catalog,
                  std::optional<std::uint64_t> free_remaining) {
  Estimate e;
  e.free_remaining = free_remaining;
  e.estimated_usd = 0;
  e.max_usd = 0;
  // An emptied total is not filled again, since the sums below add only to one that still has a
  // value.
  auto unpriced = [&] {
    e.estimated_usd.reset();
    e.max_usd.reset();
  };
  for (const auto& stage : plan.stages) {
    auto a = assignment_of(plan, stage);
    if (!a) {
      unpriced();
      continue;
    }
    // A linear search keeps the models in the order the plan first uses them.
    auto counted = std::find_if(e.models.begin(), e.models.end(), [&](const auto& m) { return m.first == a->model; });
    if (counted == e.models.end())
      e.models.emplace_back(std::string(a->model), 1);
    else
      ++counted->second;
    if (a->route == kOpenRouter && free_model(a->model)) ++e.free_requests;

    auto route = settings.find(a->route);
    std::optional<PerMillion> price;
    if (route != settings.end()) price = prices(*a, route->second, catalog);
    if (!price) {
      unpriced();
      continue;
    }
    const double in = price->input * static_cast<double>(route->second.max_input_tokens);
    const double out = price->output * static_cast<double>(route->second.max_output_tokens);
    // Added per stage, even when the model itself is free.
    const double web = (a->route == kOpenRouter && stage.owner_role == kWebResearcher) ? kWebSearchUsd : 0;
    if (e.max_usd) *e.max_usd += (in + out) / kMillion + web;
    // Assumes a quarter of the input limit and half of the output limit. With prices 3 and 15 and
    // limits 8000 and 2000, `in` is 24000 and `out` 30000: at most 0.054 dollars, estimated 0.021.
    if (e.estimated_usd) *e.estimated_usd += (0.25 * in + 0.5 * out) / kMillion + web;
  }
  e.steps = plan.stages.size();
  // An unknown remainder is not reported as short.
  e.free_short = free_remaining && *free_remaining < e.free_requests;
  return e;
}

std::string Estimate::body() const {
  json::Ordered out = json::Ordered::object();
  out["steps"] = steps;
  json::Ordered list = json::Ordered::array();
  for (const auto& [model, count] : models) list.push_back(json::Ordered::array({model, count}));
  out["models"] = std::move(list);
  out["free_requests"] = free_requests;
  out["free_remaining"] = optional_number(free_remaining);
  out["free_short"] = free_short;
  out["estimated_usd"] = optional_number(estimated_usd);
  out["max_usd"] = optional_number(max_usd);
  return json::compact(out);
}

}  // namespace noxel_core::estimate
