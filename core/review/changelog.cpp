/*
 * Joins a project's traces, artifact entries and journal events into one Markdown text.
 * `runs_by_step` matches traces to artifact entries by step name and result hash, then sorts them,
 * so a run's position in its step's list plus one is its version number. `build` reads the
 * records, writes the opening part itself and hands plan, runs and events to a LogWriter, whose
 * methods return the text of the later parts. The shorter overloads of both open what the longer
 * ones need and pass it on. A record that fails to load ends the build with its error, while an
 * unreadable result file leaves an empty text.
 */
#include "review/changelog.hpp"


#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sources/roles.hpp"
#include "sources/sources.hpp"
#include "stage/context.hpp"
#include "stage/exercise.hpp"
#include "stage/notes.hpp"
#include "store/workflows_roles.hpp"
#include "util/artifact_name.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/text.hpp"

namespace noxel_core::changelog {

namespace fs = std::filesystem;

namespace {

// Bounds the table in `change_text`, which has a cell for each pair of line positions: 1500 lines
// a side need 1501 * 1501 cells of 4 bytes, about 9 MB. Memory and time grow with the square of
// this limit.
constexpr std::size_t kLogMaxCompareLines = 1500;
// Removed and added lines count together: 45 old and 45 new lines make 90, of which 80 are shown.
constexpr std::size_t kLogKeptDiffLines = 80;
// Counted in characters, not bytes, so a text of 1800 two-byte letters is still shown whole.
constexpr std::size_t kLogCheckChars = 1800;

constexpr std::string_view kSameText = "The text is the same as the version before.";
constexpr std::string_view kTooLong = "The text changed. It is too long to compare line by line here.";

// Lines split at each line feed, a carriage return before it dropped; a final line feed makes no
// extra empty line and an empty text has no lines.
std::vector<std::string_view> log_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive the returned list.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last piece has no line feed after it and is kept as it stands, even with a carriage
    // return at its end.
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string line_count(std::size_t n) { return n == 1 ? std::string("1 line") : fmt::format("{} lines", n); }

// Unix seconds of a journal event; a time before 1970 reads as 1970.
std::string event_time(std::int64_t at) { return clock::utc_minute(at < 0 ? 0 : static_cast<std::uint64_t>(at)); }

// For display; runs are matched and compared by the full hash. `substr` does not fail on a shorter
// text.
std::string short_hash(const trace::Trace& trace) { return trace.result_sha256.substr(0, 8); }

// A checker per the role catalog; a role it does not list checks only when it is "reviewer".
bool log_checking_role(std::string_view role) {
  if (const auto* row = workflows::find_role(role)) return row->checks;
  return role == "reviewer";
}

// Goes from left to right and does not search the inserted text again. This lets `person_changes`
// replace a line feed by a line feed and two spaces and still come to an end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search text would match at `start` without moving it forward, and the loop would not
  // end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// The text of every trace file name in the folder `trace`, in byte order; none when the folder
// cannot be listed.
std::vector<std::string> trace_names(const fs::path& folder) {
  std::vector<std::string> names;
  auto dir = folder::Folder::open(folder);
  if (!dir) return names;
  for (const std::string& listed : dir->names().value_or(std::vector<std::string>{})) {
    std::string name = text::valid_utf8(listed);
    if (name.size() >= 5 && name.ends_with(".json")) names.push_back(name.substr(0, name.size() - 5));
  }
  // Gives a fixed starting order, so runs that tie in the later stable sort keep the byte order of
  // their names, however the folder lists them.
  std::sort(names.begin(), names.end());
  return names;
}

// The pointer leads into `plan` and is valid no longer than it. A missing plan and an unknown id
// both give null, so callers treat the two alike.
const plan::Stage* stage_of(const std::optional<plan::Plan>& plan, std::string_view id) {
  if (!plan) return nullptr;
  for (const auto& stage : plan->stages)
    if (stage.id == id) return &stage;
  return nullptr;
}

// Step "draft" with the title "Draft" reads "Draft (draft)". A step that the plan does not list
// reads as its bare id, so its runs can still be named.
std::string step_label(const std::optional<plan::Plan>& plan, std::string_view id) {
  if (const auto* stage = stage_of(plan, id)) return fmt::format("{} ({})", stage->title, id);
  return std::string(id);
}

// Keeps references and a span, not copies: the plan, the runs and the events must outlive the
// writer and stay unchanged while it is in use.
class LogWriter {
 public:
  LogWriter(const std::optional<plan::Plan>& plan, const RunsByStep& runs, std::span<const journal::Event> events)
      : plan_(plan), runs_(runs), events_(events) {}

  // Checks come first, in byte order of step id and then in run order; opinions and decisions
  // follow in event order. Roles come from the plan, so without one no check is listed.
  std::string checks_and_opinions() const {
    std::string out;
    bool any_check = false;
    if (plan_) {
      for (const auto& [step, list] : runs_) {
        const auto* stage = stage_of(plan_, step);
        if (stage == nullptr || !log_checking_role(stage->owner_role)) continue;
        for (const auto& run : list) {
          any_check = true;
          out += check(step, run);
        }
      }
    }
    bool any_opinion = false;
    for (const auto& event : events_) {
      // A decision does not set `any_opinion`. A journal that holds decisions alone still gets the
      // closing sentence that no check has run and no opinion was asked for.
      if (event.kind == "review.decided") {
        const std::string reason = payload_text(event.payload, "reason");
        out += fmt::format("Decision on finding {} of {} on {} UTC: **{}**{}.\n\n",
                           payload_text(event.payload, "finding"), payload_text(event.payload, "name"),
                           event_time(event.at), payload_text(event.payload, "decision"),
                           reason.empty() ? std::string() : fmt::format(" ({})", reason));
      } else if (event.kind == "review.received") {
        any_opinion = true;
        out += second_opinion(event);
      }
    }
    if (!any_check && !any_opinion)
      out += "No checking step has run yet, and no second opinion has been asked for.\n\n";
    return out;
  }

  std::string person_changes() const {
    std::string out;
    for (const auto& event : events_) {
      std::optional<std::string> change = change_of(event);
      if (!change) continue;
      // Continuation lines are indented by two spaces to stay inside the Markdown list item;
      // without that a quoted instruction would fall out of its entry.
      out += fmt::format("- {} UTC. {}\n", event_time(event.at), replace_all(std::move(*change), "\n", "\n  "));
    }
    return out.empty() ? std::string("Nothing yet.\n") : out;
  }

  // Sets a run's notes and rules against those of the run just before it in the same step.
  // Versions are numbered by position in the full list, so when the first run is skipped the step
  // starts here at version 2.
  std::string runs_given() const {
    std::string out;
    for (const auto& [step, list] : runs_) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Run& run = list[i];
        const Run* before = i > 0 ? &list[i - 1] : nullptr;
        std::vector<const notes::Note*> fresh;
        for (const auto& note : run.trace.notes) {
          // Notes are matched by id, not by text, and with the preceding run alone. A note that is
          // missing from one run and back in the next is reported as new again.
          const bool known = before != nullptr && std::any_of(before->trace.notes.begin(), before->trace.notes.end(),
                                                              [&](const notes::Note& n) { return n.id == note.id; });
          if (!known) fresh.push_back(&note);
        }
        const bool rules_changed = before ? run.trace.rules != before->trace.rules : !run.trace.rules.empty();
        if (before == nullptr && fresh.empty() && run.trace.rules.empty()) continue;
        out += fmt::format("**{}, version {}**, {} UTC, {} ({}). ", step_label(plan_, step), i + 1,
                           clock::utc_minute(run.trace.at), run.trace.model, short_hash(run.trace));
        if (!fresh.empty()) {
          out += "My instructions that were new to this run: ";
          for (std::size_t n = 0; n < fresh.size(); ++n) {
            if (n > 0) out += "; ";
            out += '"' + replace_all(fresh[n]->text, "\n", " ") + '"';
          }
          out += ". ";
        }
        if (rules_changed) out += "The rules for the exercise were different from the run before. ";
        // `i` counts from 0 and versions from 1, so `i` is itself the number of the previous
        // version: index 1 is version 2, compared with version 1.
        if (before != nullptr)
          out += fmt::format("Change from version {}: {}\n\n", i, change_text(before->text, run.text));
        else
          out += "First version.\n\n";
      }
    }
    if (out.empty())
      return "No completed result has an instruction trace to compare yet. Failed or interrupted attempts may still "
             "have received instructions.\n\n";
    return out;
  }

  std::string versions() const {
    if (runs_.empty()) return "No step has produced a result yet.\n";
    std::string out;
    for (const auto& [step, list] : runs_) {
      out += fmt::format("**{}**\n\n", step_label(plan_, step));
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Run& run = list[i];
        // Compared with the direct predecessor alone: results X, Y, X get no "identical" mark,
        // since the third differs from the second.
        const bool same = i > 0 && run.trace.result_sha256 == list[i - 1].trace.result_sha256;
        out += fmt::format("- Version {}: {} UTC, {} ({}), file `{}`{}\n", i + 1, clock::utc_minute(run.trace.at),
                           run.trace.model, short_hash(run.trace), run.file,
                           same ? ", identical to the version before" : "");
      }
      out += "\n";
    }
    return out;
  }

 private:
  // Writes one checking run and then the runs of other steps that had its result as input. The
  // link is the step id and result hash in a run's recorded inputs, not the time, so a draft that
  // was merely written later is not listed.
  std::string check(const std::string& step, const Run& run) const {
    // Trimmed before counting, so white space around the text does not use up the limit.
    std::string said(text::trim(run.text));
    // The notice is added before quoting, which makes it the last line of the block quote.
    if (text::scalar_count(said) > kLogCheckChars)
      said = text::cut(said, kLogCheckChars) + "\n... (the full text is in the stored result)";
    std::string out = fmt::format("### {} on {} UTC, {} ({})\n\n{}\n\n", step_label(plan_, step),
                                  clock::utc_minute(run.trace.at), run.trace.model, short_hash(run.trace), quote(said));
    bool any = false;
    for (const auto& [other, list] : runs_) {
      // Further runs of the checking step are left out here, because `checks_and_opinions` gives
      // them entries of their own.
      if (other == step) continue;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Run& later = list[i];
        const bool after = std::any_of(later.trace.inputs.begin(), later.trace.inputs.end(), [&](const auto& input) {
          return input.id == step && input.sha256 == run.trace.result_sha256;
        });
        if (!after) continue;
        any = true;
        out += fmt::format("Then {} was written on {} UTC by {} (version {} of that step). ", step_label(plan_, other),
                           clock::utc_minute(later.trace.at), later.trace.model, i + 1);
        // The comparison is with the version just before in the later step, whichever results that
        // version had as input.
        if (i > 0)
          out += fmt::format("Compared with the version before it: {}\n\n", change_text(list[i - 1].text, later.text));
        else
          out += "It was the first version of that step, so there is nothing to compare it with.\n\n";
      }
    }
    if (!any) out += "No later step was run with this result in front of it yet.\n\n";
    return out;
  }

  static std::string second_opinion(const journal::Event& event) {
    std::string out =
        fmt::format("### Second opinion on {} on {} UTC, by {}\n\n", payload_text(event.payload, "name"),
                    event_time(event.at), payload_text(event.payload, "reviewer"));
    // Points into the event's payload. The type is tested at each level before the next lookup,
    // and a payload without a `findings` array leaves this null, which is written like an empty
    // list.
    const json::Value* findings = nullptr;
    if (event.payload.is_object()) {
      auto report = event.payload.find("report");
      if (report != event.payload.end() && report->is_object()) {
        auto list = report->find("findings");
        if (list != report->end() && list->is_array()) findings = &*list;
      }
    }
    if (findings == nullptr || findings->empty()) return out + "No problems found.\n\n";
    // A member that is missing or not text leaves a blank, but the finding keeps its line: {"id":
    // 7} becomes "- []  (evidence: )".
    for (const auto& finding : *findings)
      out += fmt::format("- [{}] {} (evidence: {})\n", payload_text(finding, "id"),
                         payload_text(finding, "claim"), payload_text(finding, "evidence"));
    return out + "\n";
  }

  // Returns the entry without its time, or nothing for other kinds of event. The two review kinds
  // end up there too, since `checks_and_opinions` writes them.
  std::optional<std::string> change_of(const journal::Event& event) const {
    const json::Value& p = event.payload;
    if (event.kind == "note.added") {
      const std::string stage = payload_text(p, "stage");
      const std::string said = payload_text(p, "text");
      return fmt::format(
          "Gave an instruction to {} (note {}):\n\n{}", stage.empty() ? std::string("every step") : step_label(plan_, stage),
          payload_text(p, "id"),
          said.empty() ? std::string("> (the text was not recorded; this note was made before notes were journaled)")
                       : quote(said));
    }
    if (event.kind == "note.removed") return fmt::format("Removed note {}.", payload_text(p, "id"));
    if (event.kind == "plan.approved") return fmt::format("Approved the plan (by {}).", payload_text(p, "by"));
    if (event.kind == "exercise.rules") {
      const std::string rules = payload_text(p, "text");
      if (rules.empty()) return std::string("Cleared the rules for this exercise.");
      return "Set the rules for this exercise:\n\n" + quote(rules);
    }
    if (event.kind == "coordinator.applied") {
      std::string summary;
      if (p.is_object()) {
        // The summary may be one string or a list. List members that are not strings are skipped
        // and leave no empty line.
        auto it = p.find("summary");
        if (it != p.end() && it->is_string()) {
          summary = it->get<std::string>();
        } else if (it != p.end() && it->is_array()) {
          bool first = true;
          for (const auto& line : *it) {
            if (!line.is_string()) continue;
            // Asking `first` instead of whether `summary` is empty keeps the separator after a
            // leading empty string.
            if (!first) summary += '\n';
            summary += line.get<std::string>();
            first = false;
          }
        }
      }
      return "Applied a change the coordinator proposed: " + summary;
    }
    return std::nullopt;
  }

  const std::optional<plan::Plan>& plan_;
  const RunsByStep& runs_;
  std::span<const journal::Event> events_;
};

}  // namespace

// Returns a copy, so the text does not depend on the payload's lifetime. The type is tested before
// `find`, and a number such as 7 gives an empty text, not "7".
std::string payload_text(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t task_number(std::string_view task) {
  const std::size_t first = task.find_first_of("0123456789");
  if (first == std::string_view::npos) return 0;
  const std::string_view digits = task.substr(first);
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // `from_chars` stops at the first character that is no digit: "t12b" yields 12 but ends before
  // the "b", so the result is 0. A number too large for 64 bits sets the error instead.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return number;
}

std::string quote(std::string_view text) {
  std::string out;
  bool first = true;
  // An empty line inside the text still gets its "> ", which keeps the quote in one block.
  // Trimming empties an all-white text, so the loop does not run.
  for (std::string_view line : log_lines(text::trim(text))) {
    if (!first) out += '\n';
    out += "> ";
    out += line;
    first = false;
  }
  return out;
}

// Finds a longest common subsequence of lines and writes the lines outside it. Line ends are
// dropped by `log_lines` first, so "a\r\nb\r\n" and "a\nb" count as the same text.
std::string change_text(std::string_view earlier, std::string_view later) {
  const std::vector<std::string_view> old_lines = log_lines(earlier);
  const std::vector<std::string_view> new_lines = log_lines(later);
  // Equality takes one pass over the lines and no table, so it can still be told for long texts.
  if (old_lines.size() > kLogMaxCompareLines || new_lines.size() > kLogMaxCompareLines)
    return std::string(old_lines == new_lines ? kSameText : kTooLong);

  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  const std::size_t width = m + 1;
  // Cell (i, j) holds the length of the longest common subsequence of the old lines from `i` and
  // the new lines from `j`. The extra last row and column stay 0 and stand for a side that has run
  // out.
  std::vector<std::uint32_t> common((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return common[i * width + j]; };
  // Filled from the end, because a cell needs its right, lower and diagonal neighbours. `i-- > 0`
  // tests before it counts down, so the unsigned index does not wrap below 0 within the loop.
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      at(i, j) = old_lines[i] == new_lines[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

  std::vector<std::string> written;
  std::size_t added = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  // Walks forward and skips the line whose loss keeps the longer common rest. With old a, b, c and
  // new a, c, d: a matches; at b against c the table gives 0 for skipping c and 1 for skipping b,
  // so "- b" is written; c matches; d is left to the loop below.
  while (i < n) {
    if (j < m && old_lines[i] == new_lines[j]) {
      ++i;
      ++j;
    } else if (j >= m || at(i, j + 1) <= at(i + 1, j)) {
      // `j >= m` has to be tested first, because the cell at `j + 1` would then lie outside the
      // row. A tie goes to the removal, so a change from "a" to "b" reads "- a", "+ b".
      written.push_back(fmt::format("- {}", old_lines[i++]));
    } else {
      written.push_back(fmt::format("+ {}", new_lines[j++]));
      ++added;
    }
  }
  for (; j < m; ++j, ++added) written.push_back(fmt::format("+ {}", new_lines[j]));
  if (written.empty()) return std::string(kSameText);

  // Matching lines are not written, so whatever is not an addition is a removal. Both counts cover
  // the whole diff, not just the lines kept below.
  const std::size_t removed = written.size() - added;
  std::string block;
  const std::size_t kept = std::min(written.size(), kLogKeptDiffLines);
  for (std::size_t k = 0; k < kept; ++k) {
    if (k > 0) block += '\n';
    block += written[k];
  }
  if (written.size() > kept) block += fmt::format("\n... {} more changed lines", written.size() - kept);
  return fmt::format("{} added, {} removed.\n\n````diff\n{}\n````", line_count(added), line_count(removed), block);
}

Result<RunsByStep> runs_by_step(const flow::Studio& studio, const std::vector<json::Value>& artifacts) {
  // May end with this call, since each Run holds its own copy of the result text.
  const stored_results::StoredResults results(studio.project());
  return runs_by_step(studio, artifacts, results);
}

Result<RunsByStep> runs_by_step(const flow::Studio& studio, const std::vector<json::Value>& artifacts,
                                const stored_results::StoredResults& results) {
  const workspace::Project& project = studio.project();
  std::vector<trace::Trace> traces;
  for (const auto& task : trace_names(project.root() / "trace")) {
    std::optional<trace::Trace> loaded = TRY(trace::load(project.root(), task));
    if (loaded) traces.push_back(std::move(*loaded));
  }
  // Equal times are ordered by the task number as a number, so t9 comes before t10, unlike in byte
  // order. A task without a usable number counts as 0 and goes first among equals. This order
  // fixes the version numbers in the whole log.
  std::stable_sort(traces.begin(), traces.end(), [](const trace::Trace& a, const trace::Trace& b) {
    return std::pair(a.at, task_number(a.task)) < std::pair(b.at, task_number(b.task));
  });

  // The last entry for each (name, hash), among the entries that have both members: looked up
  // once per trace instead of searching the whole list for each.
  std::map<std::pair<std::string, std::string>, const json::Value*> last_entry;
  // The map points into `artifacts`, which must stay unchanged until the loop below is done.
  for (const auto& entry : artifacts)
    if (entry.is_object() && entry.contains("name") && entry.contains("sha256"))
      last_entry[{payload_text(entry, "name"), payload_text(entry, "sha256")}] = &entry;

  RunsByStep runs;
  for (auto& traced : traces) {
    if (traced.result_sha256.empty()) continue;
    const auto found = last_entry.find({app::artifact_name(traced.stage), traced.result_sha256});
    if (found == last_entry.end()) continue;
    const json::Value* match = found->second;
    auto file = match->find("file");
    // When the last entry names no file the run is dropped; an earlier entry with the same key is
    // not tried.
    if (file == match->end() || !file->is_string()) continue;
    Run run;
    run.file = file->get<std::string>();
    // A failed read keeps the run, so the version numbers after it do not shift.
    if (const auto& read = results.text(run.file)) run.text = *read;
    run.trace = std::move(traced);
    // `runs[...]` copies the step id as its key before `push_back` moves the run away.
    runs[run.trace.stage].push_back(std::move(run));
  }
  return runs;
}

Result<std::string> build(const flow::Studio& studio, std::uint64_t now) {
  // Must come before the log is put together: titles and roles come from the studio's plan, while
  // the decisions and changes come from the events read next.
  TRY_VOID(studio.catch_up());
  const std::vector<journal::Event> events = TRY(studio.journal().events_since(0));
  return build(studio, events, now);
}

Result<std::string> build(const flow::Studio& studio, std::span<const journal::Event> events, std::uint64_t now) {
  const stored_results::StoredResults results(studio.project());
  return build(studio, events, now, results);
}

Result<std::string> build(const flow::Studio& studio, std::span<const journal::Event> events, std::uint64_t now,
                          const stored_results::StoredResults& results) {
  const workspace::Project& project = studio.project();
  const auto& listed = results.list();
  if (!listed) return fail(listed.error());
  const std::vector<json::Value>& artifacts = *listed;
  const RunsByStep runs = TRY(runs_by_step(studio, artifacts, results));
  // A reference into the studio that the writer below keeps, so the studio's plan must not change
  // until the log is complete.
  const std::optional<plan::Plan>& plan = studio.plan();

  std::string out = fmt::format(
      "# Decision log\n\nBuilt {} UTC from this project's own records: the journal, what each run was given, and every "
      "stored version of each result. No model wrote this log.\n\n",
      clock::utc_minute(now));
  const std::string brief = TRY(project.brief());
  out += fmt::format("**Brief.** {}\n\n", text::trim(brief));
  if (std::optional<exercise::Rules> rules = TRY(exercise::load(project.root())))
    out += fmt::format("**Rules for this exercise** (set {} UTC):\n\n{}\n\n", clock::utc_minute(rules->at),
                       quote(rules->text));
  if (plan) {
    out += "**Team.**\n\n";
    for (const auto& stage : plan->stages) {
      // `runs` holds just the runs with a standing result, so a missing step may still have been
      // tried; the wording leaves that open.
      std::string latest = "no completed result; this does not rule out a failed attempt";
      if (auto it = runs.find(stage.id); it != runs.end() && !it->second.empty())
        latest = fmt::format("{} ({})", it->second.back().trace.model, it->second.back().trace.route);
      out += fmt::format("- {}: {} {}, {}\n", stage.title, stage.owner_role,
                         log_checking_role(stage.owner_role) ? "checks" : "writes", latest);
    }
    out += "\n";
  }
  // Without a `sources` entry in the project root the store is not opened and the log has no file
  // list.
  if (fd::look(project.root() / "sources")) {
    const sources::SourceStore store = TRY(sources::SourceStore::open(project.root()));
    if (!store.snapshots.empty()) {
      const roles::Roles recorded = TRY(roles::Roles::open(project.root()));
      out += "**Files given.**\n\n";
      for (const auto& snapshot : store.snapshots) {
        // A recorded role wins over the suggested one, so a file without a recorded role is still
        // listed with one.
        const roles::Role role = recorded.get(snapshot.id).value_or(roles::suggest(snapshot));
        out += fmt::format("- {} ({})\n", snapshot.name, roles::name(role));
      }
      out += "\n";
    }
  }

  const LogWriter writer(plan, runs, events);
  out += "## Part 1. What the checkers said and what changed after\n\n";
  out += writer.checks_and_opinions();
  out += "## Part 2. What I decided or changed, and what it did to the work\n\n";
  out += writer.person_changes();
  out += "\n### What each run was given from me, and what changed\n\n";
  out += writer.runs_given();
  out += "## Part 3. Every version of every result\n\n";
  out += writer.versions();
  return out;
}

}  // namespace noxel_core::changelog
