// What the API engine asks a provider: the fixed system texts, the prompts of a step, a review and
// a plan proposal (with the task's artifact as a fenced DATA block where it is sent), the job a
// call builds its request from, and the words for a request the route refuses to build.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/apiroute.hpp"
#include "stage/engine.hpp"
#include "util/result.hpp"

namespace noxel_core::api_request {

// The fixed texts an engine adds to what it sends.
inline constexpr std::string_view kWorkerSystem = "You are a worker. Follow the instructions exactly.";
inline constexpr std::string_view kReviewerSystem = "You are a reviewer. You cannot change files.";
inline constexpr std::string_view kPlannerSystem = "You plan work. Return a JSON plan; never use tools.";
inline constexpr std::string_view kCodeDraftMarker = "CODE_DRAFT_JSON_V1:";

// The file a step's answer is written to, in its task folder.
inline constexpr std::string_view kArtifact = "artifact.md";

// The step's prompt as sent: the artifact appended when the step revises it, then what to reply
// with (the artifact's Markdown, or a code draft's JSON bundle). The request has a task folder.
Result<std::string> worker_prompt(const engine::RunRequest& request);
// The review's prompt as sent: the artifact appended when the review reads it, then the ask for
// the JSON report alone.
Result<std::string> review_prompt(const engine::RunRequest& request);
// The plan proposal's prompt for the route's planning model.
std::string plan_prompt(std::string_view route, std::string_view model, std::string_view brief);

// What a call asks of the provider, with the pictures it shows the model.
apiroute::Job job(const engine::RunRequest& request, std::string_view system, std::string_view prompt,
                  bool web_search, std::vector<std::string> images, const std::optional<std::string>& endpoint,
                  bool keep_nothing);

// The note of a request the route refused to build; nothing was sent.
std::string refused(const apiroute::Refusal& refusal);

// "could not write the artifact: {why}"
std::string write_failed(std::string_view why);
// The note of a step that has no task folder to write its answer to.
std::string no_task_folder();

}  // namespace noxel_core::api_request
