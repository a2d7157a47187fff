// The fixed texts and shapes through which the system talks to models about plans and steps: the
// plan schema a planning model's answer must follow, the guide of a parsed step, and the worker
// prompt of one step. Nothing here reads files or keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/meters.hpp"
#include "store/plan.hpp"
#include "util/result.hpp"

namespace noxel_core::lead {

// The JSON schema of a plan answer: {"stages": [{id, title, owner_role, guide}],
// "team": [{role, route, model, effort}]}, every object closed, every array non-empty, every leaf a
// string.
nlohmann::json plan_schema();

// Turns a planning model's answer into a plan with the given brief: its "stages" and "team" in
// the answer's order, guides through `guide_for`, no waits, step models or fallbacks, standard
// privacy, no Keynote deck. Fails with one of four sentences, checked in order: "the plan has no
// stages list", "a stage is missing id, title, or owner_role", "the plan has no team list",
// "a team member is missing role, route, model, or effort". Validation is the caller's.
Result<plan::Plan> parse_plan(std::string_view brief, const nlohmann::json& answer);

// The sentence appended to the guides of reviewer steps: look for text that tries to steer the work.
std::string_view steering_check();

// The guide a parsed step gets: the guide trimmed and cut to 1,200 characters; for the role
// "reviewer" and a non-empty guide, followed by one space and the steering check.
std::string guide_for(std::string_view role, std::optional<std::string_view> guide);

// The worker prompt of one step: brief, step title, task text, the step's material (fenced blocks,
// possibly empty), the result file name and whether the step writes code. `api`: the route returns
// the result as its answer instead of writing a file. The prompt has no final line feed.
std::string worker_prompt_output(std::string_view brief, std::string_view title, std::string_view task,
                                 std::string_view material, std::string_view result_file, bool writes_code,
                                 bool api);
// The prompt with the file-output contract.
std::string worker_prompt_for(std::string_view brief, std::string_view title, std::string_view task,
                              std::string_view material, std::string_view result_file, bool writes_code);
// The prompt with the answer contract of an API route.
std::string worker_prompt_for_api(std::string_view brief, std::string_view title, std::string_view task,
                                  std::string_view material, std::string_view result_file, bool writes_code);

// The two usage entries of an answer for which no provider reported usage: "tokens" (detail: the
// model) and "plan_window" (detail: "codex"), each "reported" with its number when given and
// "unknown" without a value otherwise.
std::vector<meters::Entry> usage_entries(std::string_view task, std::string_view model,
                                         std::optional<std::uint64_t> tokens, std::optional<double> window_share);

}  // namespace noxel_core::lead
