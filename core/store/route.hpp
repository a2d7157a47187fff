// Model routes: the built-in catalog of which models each route offers and at which efforts, and
// the rules that check an assignment against it, give a route's default model, find a model's
// counterpart on the sibling route and move a team off routes that cannot run.
//
// Routes: "R1" (Codex subscription), "R2" (Claude subscription), "R3" Anthropic, "R5" OpenAI,
// "R8" xAI, "R9" Gemini, "R10" DeepSeek, "R11" Kimi, "R12" OpenRouter, "R13" the person's own
// OpenAI-compatible service. R12 and R13 have no table rows; their model names are judged by rule.
//
// Pure data and functions: no state, no files, no locks. Every text handed back points into
// constant data and stays valid for the life of the program.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/plan.hpp"

namespace noxel_core::route {

// Every route identifier.
inline constexpr std::array<std::string_view, 10> kRoutes = {"R1", "R2", "R3",  "R5",  "R8",
                                                             "R9", "R10", "R11", "R12", "R13"};
// Effort levels, lowest first.
inline constexpr std::array<std::string_view, 6> kEfforts = {"low", "medium", "high", "xhigh", "max", "ultra"};
// The efforts of the API routes.
inline constexpr std::array<std::string_view, 3> kApiEfforts = {"low", "medium", "high"};

// One row of the model table. A hidden model exists on its route but is not offered for
// assignment.
struct Model {
  std::string_view route;
  std::string_view model;
  std::span<const std::string_view> efforts;
  bool hidden;
};

// The model table, 23 rows in their significant order.
std::span<const Model> table();

bool is_route(std::string_view route);

// The models of the route's rows that are not hidden, in table order (empty for R12, R13 and
// anything that is not a route).
std::vector<std::string_view> models_for(std::string_view route);

// The route's default model for API work, or none ("R1", "R2", "R13" and non-routes).
std::optional<std::string_view> api_default(std::string_view route);

// The same work on the sibling route.
struct Counterpart {
  std::string_view route;
  std::string_view model;

  bool operator==(const Counterpart&) const = default;
};

// R2 <-> R3 for a model the other side lists; R1 <-> R5 ("gpt-6-luna" for a model whose name
// contains "luna", "gpt-6.1-terra" otherwise); none for every other route.
std::optional<Counterpart> counterpart(std::string_view route, std::string_view model);

// A model whose lower-cased name contains "astra" or "fable" is excluded on every route.
bool is_excluded(std::string_view model);

// "vendor/model": both parts non-empty, starting with a lower-case ASCII letter or digit, made of
// lower-case ASCII letters, digits, '+', '-', '.', ':' and '_'.
bool openrouter_name(std::string_view model);

// Whether the text can name a model of the own service (R13): 1 to 128 bytes of ASCII letters,
// digits, '@', '+', '-', '.', '/', ':' or '_'. The text is judged as given (callers trim first).
bool own_service_name(std::string_view model);

// Whether the name is usable on the route: never for an excluded model; by rule on R12 and R13;
// otherwise when `models_for` of the route lists it.
bool model_known(std::string_view route, std::string_view model);

// Nothing when the assignment is usable, otherwise the sentence for the first problem found.
std::optional<std::string> validate(std::string_view route, std::string_view model, std::string_view effort);

// Moves each team member whose route cannot run to the counterpart route, when that route can
// run, at the member's effort or the highest lower effort the counterpart accepts. Members that
// cannot move are left as they are; the role never changes.
void fit(std::vector<plan::Assignment>& team, const std::function<bool(std::string_view route)>& can_run);

}  // namespace noxel_core::route
