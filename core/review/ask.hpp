// Questions about one step's stored result. A model answers from what the step was given and
// what it produced (the material recorded when it ran, that material rebuilt from the recorded
// inputs, or the step's current inputs when the run left no trace), and cites it; every citation
// is checked against the stored text it names before the person sees it. Each step has its own
// chat in the project folder: chats/step-{artifact name of the step id}.json, a JSON array of
// messages in the order written.
//
// A question runs in three phases so that the provider call does not hold the app lock:
// `begin_ask` (under the lock) checks the question, gathers the material, builds the prompt and
// starts an "ask" task; `run_ask` (without it) calls the engine; `finish_ask` (under the lock
// again) checks the answer and its citations, closes the task and appends the question and the
// answer to the chat, which it reads again just before, so overlapping questions on one step
// keep each other's messages.
//
// Limits count characters (Unicode scalar values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sources/sources.hpp"
#include "stage/context.hpp"
#include "review/model_call.hpp"
#include "stage/engine.hpp"
#include "store/flow.hpp"
#include "store/plan.hpp"
#include "store/workspace.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::ask {

namespace fs = std::filesystem;

inline constexpr std::size_t kQuestionLimit = 2000;
// Messages of the chat shown in the prompt, and the characters of each.
inline constexpr std::size_t kShownMessages = 6;
inline constexpr std::size_t kShownMessageLimit = 3000;
inline constexpr std::size_t kResultShown = 40'000;
inline constexpr std::size_t kAnswerLimit = 8000;
inline constexpr std::size_t kCitationLimit = 20;
inline constexpr std::size_t kQuoteKept = 400;

// One checked citation. JSON keys in this order; all four are required when read.
struct Citation {
  std::string source;  // as the model wrote it
  std::string quote;   // the model's quote, cut to its first 400 characters
  bool found = false;
  std::string note;    // empty when found, else why not

  bool operator==(const Citation&) const = default;
};

// One entry of a step chat. JSON keys in this order; `role`, `text` and `at` are required when
// read, the others read as empty when absent.
struct Message {
  std::string role;  // "user" (the question) or "assistant" (the answer)
  std::string text;
  std::uint64_t at = 0;  // Unix seconds
  std::string by;        // an answer's "role (model)"; empty for a question
  std::vector<Citation> citations;
  std::string basis;     // an answer's "recorded", "rebuilt" or "current"; empty for a question

  bool operator==(const Message&) const = default;
};

json::Ordered to_json(const Citation& citation);
json::Ordered to_json(const Message& message);
// A value of the wrong shape names "struct Citation" / "struct Message"; the array form is read.
Result<Citation> read_citation(const json::Value& value);
Result<Message> read_message(const json::Value& value);
// A JSON array of messages; one refused message refuses the whole list.
Result<std::vector<Message>> read_chat(const json::Value& value);

// The chat file of a step: {project}/chats/step-{artifact name of the step id}.json.
fs::path chat_file(const fs::path& project, std::string_view step);
// The step's chat; a missing file is an empty chat. "{path}: {error}" for a file that cannot be
// read or is not a JSON array of messages (a repeated key included).
Result<std::vector<Message>> history(const fs::path& project, std::string_view step);

// A started question, carried from `begin_ask` through `run_ask` to `finish_ask`; only in memory.
struct PendingAsk {
  flow::Dispatch dispatch;      // the "ask" task, subject "ask:{step}"
  plan::Assignment assignment;  // the team member that answers
  std::string prompt;
  fs::path project;             // the project folder
  std::string step;
  std::string question;         // trimmed
  std::vector<context::Input> inputs;  // what the step was given
  std::string result;           // the step's stored result
  std::vector<Message> chat;    // the chat as read when the question began
  std::string basis;            // "recorded", "rebuilt" or "current"

  bool operator==(const PendingAsk&) const = default;
};

// What the provider call gave, and the wall-clock seconds it took.
using TimedAsk = model_call::Timed<engine::ReviewRun>;

// Checks the question and gathers everything under the app lock, then starts the task (the last
// step, so a refusal leaves nothing behind). `role` empty means the step's owner.
Result<PendingAsk> begin_ask(flow::Studio& studio, std::string_view step, std::string_view role,
                             std::string_view question, std::uint64_t now);
// The provider call; touches no project state and never fails (a failed call is a run whose `ok`
// is false).
TimedAsk run_ask(const engine::Engine& engine, const PendingAsk& pending);
// Journals the timing, checks the answer and its citations, closes the task (failed, with the
// call's usage, when the answer is unusable or the source store cannot be opened) and appends the
// question and the answer to the chat as it is now. Gives the answer.
Result<Message> finish_ask(flow::Studio& studio, const PendingAsk& pending, const engine::ReviewRun& run,
                           std::uint64_t now, double secs);

// ---- the parts the phases are built from ----

// The answer schema: {"answer": string, "citations": [{"source": string, "quote": string}]}.
json::Value schema();

// What the prompt is built from.
struct PromptParts {
  const plan::Plan& plan;
  const plan::Stage& stage;
  const plan::Assignment& assignment;
  std::string_view rules;               // of the trace; empty without one
  std::span<const std::string> notes;   // note texts of the trace
  std::string_view material;            // may be empty
  std::string_view code;                // the boundary code
  std::string_view result_label;        // "{step} ({file})"
  std::string_view result;
  std::span<const Message> shown;       // the last messages of the chat
  std::string_view question;            // trimmed
};
std::string prompt(const PromptParts& parts);

// Where a citation is checked: the project (earlier results are read through its artifact
// reader), its sources, and what the step was given and produced.
struct CheckScope {
  const workspace::Project& project;
  const sources::SourceStore& store;
  std::span<const context::Input> inputs;
  std::string_view result;
};
// Whether the whole quote is in the text the source names ("result", "step:{id}", "src-N" or
// "src-N#pK"), and the note why not.
std::pair<bool, std::string> check(const CheckScope& scope, std::string_view source, std::string_view quote);

// The citations of a parsed answer: elements whose `source` and `quote` are strings, the first 20
// of them, each checked with its whole quote and kept with the quote cut to 400 characters. None
// when `citations` is not an array.
std::vector<Citation> citations_of(
    const json::Value& reply, const std::function<std::pair<bool, std::string>(std::string_view, std::string_view)>& check);

}  // namespace noxel_core::ask
