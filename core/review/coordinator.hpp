// The coordinator: the planning model the person talks to about changing the plan.
//
// Each message of the person gets exactly one reply. A reply is plain sentences and may carry a
// proposal: a list of plan changes, tried on a copy of the plan the moment the reply arrives, with
// the lines that say what they would do, the problems that stop them, the steps whose results
// they would leave out of date and the steps the coordinator suggests running again. The person
// later applies a waiting proposal (`apply_on`) or dismisses it (`set_status`).
//
// The chat lives in `chats/_coordinator.json` of the project folder: a JSON array of turns in chat
// order, pretty-printed, written through the synced atomic writer.
//
// One exchange runs in three phases, like a review: `begin_say` (under the app lock) checks the
// message, builds the prompt and starts a "coordinator" task; `run_say` (without the lock) makes
// the one model call; `finish_say` (under the lock again) journals the timing, reads the answer,
// ends the task and writes the chat. The chat is read again at the finish, so whatever happened to
// it while the model was asked (another exchange, a dismissal, an application) is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "review/model_call.hpp"
#include "stage/engine.hpp"
#include "stage/notes.hpp"
#include "store/flow.hpp"
#include "store/plan.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::coordinator {

namespace fs = std::filesystem;

// ---- Records of the chat ----

// One proposed plan change: ten texts, empty for the ones that do not apply. `op` is one of
// "add_note", "add_step", "remove_step", "move_step", "edit_step", "set_assignment".
struct Change {
  std::string op;
  std::string step;
  std::string text;
  std::string title;
  std::string id;
  std::string role;
  std::string after;
  std::string route;
  std::string model;
  std::string effort;

  bool operator==(const Change&) const = default;
};

// One set of proposed changes, stored inside the reply that made it.
struct Proposal {
  std::string id;                    // "p1", "p2", ... over the whole chat, never reused
  std::vector<Change> changes;       // as read from the reply
  std::vector<std::string> summary;  // what the changes do, for the person
  std::vector<std::string> problems; // why they cannot be made; empty unless blocked
  std::vector<std::string> stale;    // steps whose results the changes leave out of date
  std::vector<std::string> rerun;    // steps the coordinator suggests running again
  std::string status;                // "pending", "blocked", "superseded", "dismissed", "applied"
  std::string plan_hash;             // of the plan the changes were tried on

  bool operator==(const Proposal&) const = default;
};

// One entry of the chat.
struct Turn {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::uint64_t at = 0;
  std::string by;    // empty on the person's turns; "{member} ({model})" on replies
  std::optional<Proposal> proposal;

  bool operator==(const Turn&) const = default;
};

// Strict readers, with the JSON reader's sentences ("missing field `at`", "duplicate field
// `text`", "invalid type: null, expected a string", "invalid type: ..., expected struct Turn").
// Keys a record does not have are skipped. A `Change` may name `op` as "kind", "type" or
// "action" and `text` as "note", "guide" or "instructions"; a field given under two of its names
// refuses the change, naming the field. A turn's `by` may be missing (empty) but not null; its
// `proposal` may be missing or null (none). Every key of a proposal is required.
Result<Change> read_change(const json::Value& value);
Result<Proposal> read_proposal(const json::Value& value);
Result<Turn> read_turn(const json::Value& value);
// The same read from JSON text, which must hold one document and no key twice in an object;
// syntax and duplicate-key errors carry their position ("... at line L column C").
Result<Change> read_change_text(std::string_view text);
Result<Proposal> read_proposal_text(std::string_view text);
Result<Turn> read_turn_text(std::string_view text);
// A whole chat: a JSON array of turns. One refused turn refuses the whole chat.
Result<std::vector<Turn>> read_chat(const json::Value& value);
Result<std::vector<Turn>> read_chat_text(std::string_view text);

// The written forms, keys in the records' order; the readers give back equal records.
json::Ordered to_json(const Change& change);
json::Ordered to_json(const Proposal& proposal);
json::Ordered to_json(const Turn& turn);
// The chat file's text: the turns pretty-printed with two-space indentation.
std::string chat_text(std::span<const Turn> turns);

// Lenient readings of the model's answer, which never fail. The changes: every element of the
// answer's "changes" array that reads as a `Change`, in order (others dropped silently); none when
// "changes" is not an array. The re-runs: every string element of "rerun", in order, unchanged
// (no trimming, repeats kept); none when "rerun" is not an array.
std::vector<Change> changes_in(const json::Value& answer);
std::vector<std::string> reruns_in(const json::Value& answer);

// ---- Plan changes ----

inline constexpr std::size_t kMaxChanges = 12;
inline constexpr std::size_t kMaxStepId = 40;
inline constexpr std::size_t kMaxInstructions = 1200;

// What a list of changes makes of a plan when none of them meets a problem.
struct Outcome {
  // The smallest position (0 = first) at which a step was removed, counted in the plan as it
  // stood at that change; none when no step was removed.
  std::optional<std::size_t> removed_at;
  plan::Plan plan;
  // The lines for the person, in the order of the changes, then one line per step whose waits
  // changed.
  std::vector<std::string> summary;
  // The owner notes to add, in order: (step id or empty for every step, cleaned text).
  std::vector<std::pair<std::string, std::string>> notes;
  // The steps added, moved, edited, given a note, or owned by a role whose assignment changed;
  // in order, repeats kept.
  std::vector<std::string> touched;
  // A note for every step was added.
  bool every_step = false;

  bool operator==(const Outcome&) const = default;
};

// Tries the changes (at most the first 12) one after another on a copy of the plan. A change that
// meets a problem leaves the copy as it was and the next change is still tried; the copy is then
// given fresh fallback stand-ins (when it has fallbacks) and validated. Gives the outcome, or
// every problem in the order found. Touches no file.
Checked<Outcome> plan_after(const plan::Plan& plan, std::span<const Change> changes);

// Inserts `step` at `position` (0 = first). The steps that waited for the step it goes after now
// wait for it instead.
void put_in(plan::Plan& plan, std::size_t position, plan::Stage step);
// Removes the step at `position` and gives it. Each step that waited for it waits instead for
// what it needed, less whatever another of its waits already depends on.
plan::Stage take_out(plan::Plan& plan, std::size_t position);
// The instructions to store for a step of `role`: the text trimmed and cut to 1200 characters;
// for the reviewer role a non-empty text also gets the sentence that asks reviewers to look for
// text that tries to steer the work (once).
std::string guide_for(std::string_view role, std::string_view text);
// The sentence `guide_for` adds to a reviewer's instructions.
std::string_view reviewer_sentence();
// Whether the project's artifacts list holds a result named like the step; any failure is no.
bool has_result(const fs::path& project, std::string_view step);
// The ids of the plan's steps from `start` to the end that have a result, in plan order.
std::vector<std::string> stale_steps(const fs::path& project, const plan::Plan& plan, std::size_t start);

// ---- The chat file ----

// chats/_coordinator.json of the project folder.
fs::path chat_path(const fs::path& project);
// The chat; a missing file is an empty chat. Fails with "{path}: {error}".
Result<std::vector<Turn>> history(const fs::path& project);
// Writes the whole chat (making the chats folder when needed).
Result<void> save(const fs::path& project, std::span<const Turn> turns);
// Gives the first proposal with that id a new status and writes the chat. Only a waiting
// ("pending" or "blocked") proposal changes: "there is no proposal \"{id}\"", "the proposal {id}
// is {status}, not waiting".
Result<Proposal> set_status(const fs::path& project, std::string_view id, std::string_view status);

// ---- One exchange ----

// The exchange between its phases; never stored.
struct PendingSay {
  flow::Dispatch dispatch;       // the "coordinator" task
  plan::Assignment assignment;   // the team member the call runs on
  std::string prompt;
  fs::path project;
  plan::Plan plan;               // the plan as it stood at `begin_say`
  std::string member;            // as the caller gave it; empty for none
  std::string message;           // trimmed
  std::vector<Turn> history;     // the chat as read at `begin_say`; its last 6 turns are in the prompt

  bool operator==(const PendingSay&) const = default;
};

// What the model call gave, and the seconds it took.
using SayRun = model_call::Timed<engine::ReviewRun>;

inline constexpr std::size_t kMaxMessage = 2000;
inline constexpr std::size_t kMaxReply = 4000;
inline constexpr std::size_t kPromptTurns = 6;

// Checks the message (trimmed: not empty, at most 2000 characters, no secret but personal data),
// chooses the member (the named role, else the first member off the subscription routes, else the
// first member), builds the prompt and starts the "coordinator" task. Writes nothing else.
Result<PendingSay> begin_say(flow::Studio& studio, std::string_view member, std::string_view message,
                             std::uint64_t now);
// The one model call, with the reply schema. Never fails by itself.
SayRun run_say(const engine::Engine& engine, const PendingSay& pending);
// Journals the timing, ends the task (failed when the call failed or gave no reply text) and, on a
// reply, appends the person's turn and the reply (with its proposal) to the chat as it is now.
// Gives the reply turn.
Result<Turn> finish_say(flow::Studio& studio, const PendingSay& pending, const engine::ReviewRun& run,
                        std::uint64_t now, double secs);

// The coordinator's prompt. `results` are the ids of the steps that have a result; `turns` the
// earlier turns to show (at most the last 6); `extra` the rules and requirement blocks.
std::string prompt(const plan::Plan& plan, std::span<const notes::Note> notes, std::span<const std::string> results,
                   std::span<const Turn> turns, std::string_view message, std::string_view code,
                   std::string_view extra);
// "{id} runs {name} ({models})" for each route of the team off the subscription routes (R12 when
// none is left), in team order.
std::vector<std::string> routes_line(const plan::Plan& plan);
// The strict schema of the reply: {"reply", "changes", "rerun"}.
json::Value schema();

// ---- Applying a proposal ----

// Tries the waiting proposal's changes again on the current plan (which must be the plan they
// were proposed on), then stores the new plan (approved again for `by` when the plan was approved
// and unchanged), adds the notes, journals "coordinator.applied" {by, id, summary} and marks the
// proposal "applied". `routes`, when given, are the routes that can run here; every member and
// every step model of the new plan must be on one. Gives the summary lines. A refusal before the
// plan is stored writes nothing.
Result<std::vector<std::string>> apply_on(flow::Studio& studio, std::string_view id, std::string_view by,
                                          std::uint64_t now, const std::optional<std::vector<std::string>>& routes,
                                          bool running_code_allowed);

}  // namespace noxel_core::coordinator
