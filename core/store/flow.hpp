// The run ledger of a project and the rules a plan must meet before it is stored and run.
#pragma once

#include "store/plan.hpp"
#include "util/result.hpp"

namespace noxel_core::flow {

// ---- Plan validation ----
//
// Every problem of the plan as a finished sentence, in a fixed order: brief, stages, team (in
// team order), fallbacks (in fallback order), steps (step by step), keeping-nothing problems,
// waits (step by step). Empty when the plan can be stored and run. Never stops at the first
// problem; pure, no input or output.
Sentences validate_plan(const plan::Plan& plan);

// The problems that arise only because the plan asks providers to keep nothing: steps and
// fallbacks on routes that cannot promise it, and web research. Empty for a plan with standard
// privacy. `validate_plan` includes them.
Sentences no_retention_problems(const plan::Plan& plan);

}  // namespace noxel_core::flow
