// The plan of a project: the brief, the ordered steps (stages), the team that owns them, the
// fallback assignments, the privacy asked of providers and whether a Keynote deck is wanted.
//
// A plan is plain data. It has three written forms that share one set of keys and omission rules
// (optional keys are written only when they differ from their default):
//   - compact text: no whitespace, keys in declared order; the input of `plan_hash`;
//   - pretty text: the same with two-space indent, for files a person reads;
//   - JSON value: an in-memory document whose objects keep their keys in byte order (journal
//     payloads, the approval hash, the state view).
// The reader accepts every record either as an object or as an array of its values in declared
// order, and answers the JSON reader's sentences ("missing field `brief`", ...).
//
// The dependency rules (`needs`, `ancestors`, ...) are defined for every plan, also for plans
// that validation would refuse (repeated ids, waits naming no step, cycles). Each call is linear
// in the steps and their waits, however long the chains are. Nothing here fails except reading,
// and nothing does input or output.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace noxel_core::plan {

// Whether providers may keep requests. Spelled "standard" and "no_retention" in JSON.
enum class Privacy { Standard, NoRetention };

// "standard" or "no_retention".
std::string_view name(Privacy privacy);

// A route, model and effort for one step alone, overriding its owner's assignment.
struct StepModel {
  std::string route;
  std::string model;
  std::string effort;

  bool operator==(const StepModel&) const = default;
};

// Which route, model and effort serve a role of the team.
struct Assignment {
  std::string role;
  std::string route;
  std::string model;
  std::string effort;

  bool operator==(const Assignment&) const = default;
};

// One step of the plan.
struct Stage {
  std::string id;          // unique within the plan; also the stem of the step's file names
  std::string title;
  std::string owner_role;  // the `role` of the team member that does the step
  std::string guide;       // may be empty
  // Ids of the steps this one waits for. Empty means "the step just before it".
  std::vector<std::string> after;
  std::optional<StepModel> uses;

  bool operator==(const Stage&) const = default;
};

struct Plan {
  std::string brief;
  std::vector<Stage> stages;  // in plan order, which is significant
  std::vector<Assignment> team;
  std::vector<Assignment> fallbacks;
  Privacy privacy = Privacy::Standard;
  bool keynote = false;

  // Equal when every field is equal, lists element by element in order.
  bool operator==(const Plan&) const = default;

  // The steps that step `id` waits for: the entries of its `after` list that name a step of the
  // plan (in order, repeats kept), or, when `after` is empty, the step just before it. Uses the
  // first stage with that id; an unknown id gives nothing.
  std::vector<std::string> needs(std::string_view id) const;
  // The entries of the step's `after` list that name no step of the plan, in `after` order.
  std::vector<std::string> missing_waits(std::string_view id) const;
  // Every step that `id` depends on, directly or through others, in plan order. When the waits
  // form a cycle through the step, the step is among its own ancestors.
  std::vector<std::string> ancestors(std::string_view id) const;
  // Every other step whose ancestors include `id`, in plan order.
  std::vector<std::string> descendants(std::string_view id) const;
  // The steps, in plan order, that are not done and whose needs are all done.
  std::vector<std::string> ready(std::span<const std::string> done) const;
};

// The last approval of a plan: the approval hash at that moment (not `plan_hash`) and who gave it.
struct Approval {
  std::string hash;
  std::string by;

  bool operator==(const Approval&) const = default;
};

// The answer of the run ledger's gate check.
enum class Gate { Allowed, NotApproved, PlanChanged };

// "Allowed", "NotApproved" or "PlanChanged".
std::string_view display_name(Gate gate);

// ---- JSON forms ----

// Reads a plan from a JSON value. Keys that name no field are ignored.
Result<Plan> read(const nlohmann::json& value);

// The plan as an in-memory JSON value (objects sorted by key).
nlohmann::json to_value(const Plan& plan);
// The plan as text with two-space indent, keys in declared order, no final line feed.
std::string to_pretty(const Plan& plan);
// The plan as text without any whitespace, keys in declared order: what `plan_hash` hashes.
std::string to_compact(const Plan& plan);

// Lower-case hexadecimal SHA-256 of the compact text (64 characters). Defaults spelled out or
// left out hash the same; any other difference, orders included, changes the hash.
std::string plan_hash(const Plan& plan);

}  // namespace noxel_core::plan
