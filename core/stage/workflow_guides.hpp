// The guides of the built-in workflows' steps: the instruction a step's role receives as the task
// of that step. Fixed texts, one paragraph each, without line breaks. Some contain the placeholder
// "{LABELS}", which the plan builder fills; the texts here are kept exactly as written.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace noxel_core::workflow_guides {

struct Guide {
  std::string_view workflow;  // workflow id, e.g. "writing"
  std::string_view step;      // step id, e.g. "outline"
  std::string_view text;
};

// The guide of every step of every built-in workflow, workflow by workflow, each in step order.
std::span<const Guide> all();

// The guide of a workflow's step; none when the workflow has no step of that id.
std::optional<std::string_view> find(std::string_view workflow, std::string_view step);

// Guides of the optional steps.
std::string_view polish_finish();
// The prototype guide: the first part directly followed by the web prototype rules.
std::string_view prototype();
std::string_view prototype_first_part();
// The web prototype rules (they begin with a space); also sent to code-writing steps.
std::string_view web_prototype_rules();
// Web research for plans without a copywriter step.
std::string_view web_research_plain();
// Web research for social plans: each platform's current posting rules.
std::string_view web_research_social();

}  // namespace noxel_core::workflow_guides
