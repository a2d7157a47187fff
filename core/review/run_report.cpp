/*
 * Turns a project's journal events and stored records into one Markdown text, scans that text and
 * the stored artifacts for secrets, and writes the result out as a folder. The text grows in a
 * single string: JSON sections are appended straight from the events, then fenced. The checked
 * path builds first, scans second, and hands back an error instead of text when either step fails.
 * An export then fills a staging folder beside the destination and moves it there, in that order.
 * The PDF is set from a shortened copy, while the Markdown file gets the whole text.
 */
#include "review/run_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "documents/typst.hpp"
#include "review/changelog.hpp"
#include "review/peer.hpp"
#include "store/meters.hpp"
#include "store/plan.hpp"
#include "store/policy.hpp"
#include "textsafety/secrets.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/oserror.hpp"
#include "util/staging.hpp"

namespace noxel_core::run_report {

namespace {

// An empty list gives true, so a text without findings passes; a single finding that is not
// personal gives false.
bool only_personal(const std::vector<secrets::Finding>& findings) {
  return std::all_of(findings.begin(), findings.end(), [](const secrets::Finding& f) { return f.personal; });
}

// A payload member, or null when it is missing.
json::Value member_or_null(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? json::Value() : *it;
}

// The longest run of backticks in `text`.
std::size_t longest_backticks(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t i = text.find('`'); i != std::string_view::npos; i = text.find('`', i)) {
    // A run that reaches the end of the text makes the search give npos; the minimum turns that
    // into the text's size, so the length is right and the next search ends the loop.
    const std::size_t end = std::min(text.find_first_not_of('`', i), text.size());
    longest = std::max(longest, end - i);
    i = end;
  }
  return longest;
}

// Appends a fenced block marked json around what `write` appends: the fence is three backticks,
// or one more than the longest run of backticks inside when that run is three or longer; a body
// that cannot be written is "null". The body is written in place, so a long list is never copied.
template <typename Write>
void put_block(std::string& out, Write write) {
  const std::size_t head = out.size();
  out += "```json\n";
  const std::size_t body = out.size();
  try {
    write(out);
  } catch (const std::exception&) {
    // `write` may have appended part of the body before it threw. Cutting back to `body` drops
    // that part and keeps the opening fence line.
    out.resize(body);
    out += "null";
  }
  // The longest run is known only once the body is written, so three backticks are assumed first.
  // A run of 2 keeps them; a run of 3 sets the block again with 4.
  const std::size_t longest = longest_backticks(std::string_view(out).substr(body));
  if (longest < 3) {
    out += "\n```\n\n";
    return;
  }
  // A longer fence: the body is set again between the fences.
  const std::string text = out.substr(body);
  const std::string fence(longest + 1, '`');
  out.resize(head);
  out += fmt::format("{0}json\n{1}\n{0}\n\n", fence, text);
}

// A line break and the indentation of `depth` in a pretty text.
void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(2 * depth), ' ');
}

// Appends the pretty JSON list, at `depth`, of `item(event)` for each event that `take` accepts,
// written straight from the events.
template <typename Take, typename Item>
void put_list(std::string& out, std::span<const journal::Event> events, int depth, Take take, Item item) {
  bool any = false;
  for (const auto& event : events) {
    if (!take(event.kind)) continue;
    // The opening bracket comes with the first accepted event and a comma before each later one.
    // If none is accepted, nothing has been written yet, and the list becomes [] on one line.
    out += any ? "," : "[";
    any = true;
    newline(out, depth + 1);
    // `item` starts right after the indentation and must not end with a line break: the comma or
    // the closing break is added here.
    item(out, event);
  }
  if (!any) {
    out += "[]";
    return;
  }
  newline(out, depth);
  out += ']';
}

enum class Keys { Full, NoEvent, KindRecord };

// Appends the pretty JSON list, at `depth`, of the records of the events that `take` accepts:
// {"at", "event", "kind", "record"}, without "event" for `NoEvent` and with only "kind" and
// "record" for `KindRecord`.
template <typename Take>
void put_events(std::string& out, std::span<const journal::Event> events, Keys keys, Take take, int depth = 0) {
  put_list(out, events, depth, take, [&](std::string& o, const journal::Event& event) {
    o += '{';
    // The members go out in the byte order of their names, so the text equals what the JSON writer
    // gives for the same objects.
    if (keys != Keys::KindRecord) {
      newline(o, depth + 2);
      fmt::format_to(std::back_inserter(o), "\"at\": {},", event.at);
    }
    if (keys == Keys::Full) {
      newline(o, depth + 2);
      fmt::format_to(std::back_inserter(o), "\"event\": {},", event.id);
    }
    newline(o, depth + 2);
    o += "\"kind\": ";
    json::write_string(o, event.kind);
    o += ',';
    newline(o, depth + 2);
    o += "\"record\": ";
    json::append_pretty(o, event.payload, depth + 2);
    newline(o, depth + 1);
    o += '}';
  });
}

template <typename Take>
void put_event_block(std::string& out, std::span<const journal::Event> events, Keys keys, Take take) {
  put_block(out, [&](std::string& o) { put_events(o, events, keys, take); });
}

}  // namespace

std::string block(const json::Value& value) {
  std::string out;
  put_block(out, [&](std::string& o) { json::append_pretty(o, value, 0); });
  return out;
}

namespace {

// The report, with the decision log it holds put into `decision_log` as well.
Result<std::string> build_report(const flow::Studio& studio, std::span<const journal::Event> events,
                                 std::uint64_t now, const stored_results::StoredResults& results,
                                 std::string& decision_log) {
  std::string out = fmt::format(
      "# Run report\n\nBuilt {} UTC from local records. No model generated this report. Missing historical data is "
      "unknown.\n\n## Approved plan and hash\n\n",
      clock::utc_minute(now));

  // The loop runs on past the first match, so with approvals at times 12 and 13 the one at 13
  // counts. The pointer leads into `events`; nothing is copied.
  const journal::Event* approval = nullptr;
  for (const auto& event : events)
    if (event.kind == "plan.approved") approval = &event;
  if (approval != nullptr) {
    const json::Value& payload = approval->payload;
    // The hash and the plan come from the record as it was approved, while the gate is asked of
    // the studio now, so the two can disagree once the plan has changed.
    json::Value approved = json::Value::object();
    approved["approved_by"] = member_or_null(payload, "by");
    approved["at"] = approval->at;
    approved["current_gate"] = std::string(plan::display_name(studio.gate()));
    approved["hash"] = member_or_null(payload, "hash");
    approved["plan"] = member_or_null(payload, "plan");
    out += block(approved);
    if (approved["plan"].is_null())
      out += "Historical approval predates plan snapshots: its exact approved plan is unknown.\n\n";
  } else {
    out += "No approved plan.\n\n";
  }

  // From here on a failed read ends the report: TRY passes the error to the caller, and the text
  // built so far is dropped.
  const policy::Matrix matrix = TRY(studio.policy());
  const std::string scope = TRY(studio.approval_hash());
  json::Value policy_block = json::Value::object();
  policy_block["approved_policy"] = approval != nullptr ? member_or_null(approval->payload, "policy") : json::Value();
  policy_block["current_policy"] = policy::to_json(matrix);
  policy_block["current_scope"] = scope;
  policy_block["note"] = "Current scope can differ from the last approved snapshot; approval must be valid before dispatch.";
  out += "## Policy matrix in force\n\n" + block(policy_block);

  out += "## Approvals and triggers\n\n";
  // The dot is part of the test: policy.set is listed, while a kind that is just "policy" is not.
  put_event_block(out, events, Keys::Full, [](std::string_view kind) {
    return kind == "plan.approved" || kind.starts_with("policy.");
  });
  out += "## Execution attempts and outcomes\n\nDispatch records show attempts, not successful outputs. Failed or "
         "interrupted attempts remain in this history even after a later retry succeeds.\n\n";
  put_event_block(out, events, Keys::Full, [](std::string_view kind) {
    return kind == "worker.dispatched" || kind == "worker.finished" || kind == "worker.failed";
  });

  const peer::Peer peer = TRY(peer::Peer::from_events(events));
  out += "## Peer-review findings and dispositions\n\nAccepted findings remain findings until a revision addresses "
         "them. Rejections retain reasons. Invalidated reviews are historical. Escalations are human decisions, not "
         "clean reviews.\n\n";
  out += block(peer.summaries());
  put_event_block(out, events, Keys::NoEvent, [](std::string_view kind) {
    return kind == "review.decided" || kind == "decision.escalated" || kind == "decision.resolved";
  });

  // The log goes into the caller's string first and is then copied into the report, so
  // `checked_parts` can hand out exactly what the text contains. The changelog and the artifact
  // section share `results`.
  decision_log = TRY(changelog::build(studio, events, now, results));
  out += "## Decision log\n\n";
  out += decision_log;

  const auto& listed = results.list();
  if (!listed) return fail(listed.error());
  const std::vector<json::Value>& artifacts = *listed;
  out += "\n## Artifacts and base hashes\n\n";
  // {"artifacts", "missing_base", "version_history"}: the keys in byte order, as a value writes them.
  put_block(out, [&](std::string& o) {
    // The object is written by hand so that the events go straight into the text. Its members
    // stand at depth 1 and their list items at depth 2, four spaces in; the depths passed below
    // must agree with this.
    o += "{\n  \"artifacts\": ";
    if (artifacts.empty()) {
      o += "[]";
    } else {
      o += '[';
      for (std::size_t i = 0; i < artifacts.size(); ++i) {
        if (i > 0) o += ',';
        newline(o, 2);
        json::append_pretty(o, artifacts[i], 2);
      }
      newline(o, 1);
      o += ']';
    }
    o += ",\n  \"missing_base\": ";
    json::write_string(o, "unknown for initial artifacts or historical records without an exact base");
    o += ",\n  \"version_history\": ";
    put_events(
        o, events, Keys::KindRecord,
        [](std::string_view kind) {
          return kind == "artifact.registered" || kind == "artifact.changed" || kind == "worker.dispatched";
        },
        1);
    o += "\n}";
  });
  // A third-level heading does not open a section for `printed`, so the code history counts
  // towards the length of the artifacts section there.
  out += "### Code diff history\n\n";
  put_event_block(out, events, Keys::KindRecord, [](std::string_view kind) { return kind.starts_with("code."); });

  const meters::Ledger ledger = TRY(studio.ledger());
  out += "## Three-meter cost summary\n\n";
  out += fmt::format("- API dollars: {}\n", ledger.display(meters::Meter::ApiDollars));
  out += fmt::format("- Plan-window %: {}\n", ledger.display(meters::Meter::PlanWindow));
  out += fmt::format("- Tokens: {}\n", ledger.display(meters::Meter::Tokens));
  out += "\nMeters are never summed. Per-entry labels below are reported / estimated / reconciled / unknown. No rows "
         "means unknown, not zero. Token-only routes do not promise a dollar cap.\n\n";
  put_block(out, [&](std::string& o) {
    put_list(
        o, events, 0, [](std::string_view kind) { return kind == "usage"; },
        [](std::string& item, const journal::Event& event) { json::append_pretty(item, event.payload, 1); });
  });
  return out;
}

}  // namespace

// Catching up comes before the read, so the studio's state and the events tell the same history;
// the overload that takes events leaves this to its caller.
Result<std::string> build(const flow::Studio& studio, std::uint64_t now) {
  TRY_VOID(studio.catch_up());
  const std::vector<journal::Event> events = TRY(studio.journal().events_since(0));
  return build(studio, events, now);
}

Result<std::string> build(const flow::Studio& studio, std::span<const journal::Event> events, std::uint64_t now) {
  const stored_results::StoredResults results(studio.project());
  std::string decision_log;
  return build_report(studio, events, now, results, decision_log);
}

namespace {

// Leading blanks are skipped, and a longer fence or one with a language after it counts too. A
// blank line has no first character to find, so it is not a fence.
bool fence_line(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  return start != std::string_view::npos && line.substr(start).starts_with("```");
}

std::string left_out(std::size_t lines) {
  return fmt::format("This PDF leaves out {} lines here; Run report.md holds the whole report.", lines);
}

// A heading that opens a section of its own ("# " or "## ") outside a fenced block.
bool section_heading(std::string_view line) { return line.starts_with("# ") || line.starts_with("## "); }

// Whether the line at `index` lies inside a fenced block, counting the fences of `lines` before it.
bool inside_fence(const std::vector<std::string_view>& lines, std::size_t begin, std::size_t index) {
  // Each fence line flips the state, so an even number of them before `index` means outside.
  // Counting may start at `begin` because `printed` starts sections only outside a block; the line
  // at `index` itself is not counted.
  bool inside = false;
  for (std::size_t i = begin; i < index; ++i)
    if (fence_line(lines[i])) inside = !inside;
  return inside;
}

}  // namespace

std::string printed(std::string_view report) {
  std::vector<std::string_view> lines;
  // A final line feed ends the last line without starting an empty one: "a\n" gives one line,
  // "a\n\nb" gives three.
  for (std::size_t start = 0; start < report.size();) {
    const std::size_t end = report.find('\n', start);
    lines.push_back(report.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? report.size() : end + 1;
  }
  // Section starts: the first line, and every section heading outside a fenced block.
  std::vector<std::size_t> starts{0};
  bool fenced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A line inside a block is content even when it starts with "# ". The first line is left out
    // because `starts` holds it already; a second entry would make an empty section.
    if (fence_line(lines[i])) fenced = !fenced;
    else if (!fenced && i > 0 && section_heading(lines[i])) starts.push_back(i);
  }
  // The line count closes the list, so section s runs from starts[s] to starts[s + 1]. An empty
  // report gives 0 and 0, one section without lines.
  starts.push_back(lines.size());

  std::string out;
  out.reserve(std::min(report.size(), starts.size() * kPrintedSectionLines * 80));
  auto put = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      // Each line gets a line feed back, even the last one of a report that had none; the end of
      // the function takes that one off again.
      out += lines[i];
      out += '\n';
    }
  };
  constexpr std::size_t kHalf = kPrintedSectionLines / 2;
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    const std::size_t begin = starts[s];
    const std::size_t end = starts[s + 1];
    if (end - begin <= kPrintedSectionLines) {
      put(begin, end);
      continue;
    }
    // The section is longer than both halves together, so they cannot overlap. With 1007 lines
    // from 0 and halves of 200, `cut` is 200, `resume` is 807 and 607 lines are left out.
    const std::size_t cut = begin + kHalf;
    const std::size_t resume = end - kHalf;
    put(begin, cut);
    // The two ends are tested apart because the lines left out may hold fences of their own: a gap
    // can begin inside a block and end outside one.
    if (inside_fence(lines, begin, cut)) out += "```\n";
    out += fmt::format("\n{}\n\n", left_out(resume - cut));
    if (inside_fence(lines, begin, resume)) out += "```json\n";
    put(resume, end);
  }
  // The text's own last line feed, or its absence, stays as it was.
  if (!report.ends_with('\n') && !out.empty()) out.pop_back();
  return out;
}

Result<std::string> checked(const flow::Studio& studio, std::uint64_t now) {
  TRY_VOID(studio.catch_up());
  const std::vector<journal::Event> events = TRY(studio.journal().events_since(0));
  return checked(studio, events, now);
}

Result<std::string> checked(const flow::Studio& studio, std::span<const journal::Event> events, std::uint64_t now) {
  const stored_results::StoredResults results(studio.project());
  Checked parts = TRY(checked_parts(studio, events, now, results));
  return std::move(parts.text);
}

Result<Checked> checked_parts(const flow::Studio& studio, std::span<const journal::Event> events, std::uint64_t now,
                              const stored_results::StoredResults& results) {
  Checked out;
  // The text is built and scanned before an artifact is scanned, so when a secret stands in both
  // places the caller gets the refusal for the text.
  out.text = TRY(build_report(studio, events, now, results, out.decision_log));
  out.findings = secrets::scan(out.text);
  if (!only_personal(out.findings)) return fail(std::string(kBlockedText));
  const auto& listed = results.list();
  if (!listed) return fail(listed.error());
  for (const auto& entry : *listed) {
    auto file = entry.is_object() ? entry.find("file") : entry.end();
    if (!entry.is_object() || file == entry.end() || !file->is_string()) return fail(std::string(kInvalidArtifact));
    // The scan above covers the report's text, where a file's contents need not appear, so the
    // listed files are read and scanned as well.
    const auto& bytes = results.text(file->get_ref<const std::string&>());
    if (!bytes) return fail(bytes.error());
    if (!only_personal(secrets::scan(*bytes))) return fail(std::string(kBlockedArtifact));
  }
  return out;
}

Result<json::Value> export_report(const flow::Studio& studio, const fs::path& destination,
                                  const std::optional<fs::path>& typst, std::uint64_t now) {
  // The text is built and checked in full before the first folder is made, so a refusal leaves no
  // staging folder behind.
  const std::string text = TRY(checked(studio, now));
  const Staged staged = TRY(stage_report(text, destination, typst, now));
  return place_report(staged);
}

Result<Staged> stage_report(std::string_view text, const fs::path& destination, const std::optional<fs::path>& typst,
                            std::uint64_t now) {
  // A first look, so that an existing destination is refused before folders are made or Typst
  // runs. Something can still appear there afterwards; `place_report` answers that case with the
  // same message.
  if (fd::look(destination)) return fail(std::string(kAlreadyExists));
  if (!destination.has_parent_path()) return fail(std::string(kMissingParent));
  const fs::path parent = destination.parent_path();
  // Made when missing and opened without following a link: a linked parent is refused.
  TRY(staging::open_folder(parent));
  Staged staged;
  // The name is made of the process id and the time, so a process that stages two reports under
  // one parent needs a different `now` for each.
  staged.folder = parent / fmt::format(".run-report-{}-{}", ::getpid(), now);
  staged.destination = destination;
  staged.notes = json::Value::array();
  const fs::path& staging = staged.folder;
  if (auto fresh = staging::fresh_folder(staging); !fresh) return fail(staging::told_as(fresh.error(), staging, destination));

  // The steps that can fail run in a function called on the spot, so an early return from TRY_VOID
  // lands in the cleanup below instead of leaving `stage_report`.
  auto written = [&]() -> Result<void> {
    TRY_VOID(staging::write_new(staging, kReportFile, text));
    if (!typst) {
      staged.notes.push_back(std::string(kNoTypst));
    } else {
      auto rendered =
          typst::render(*typst, typst::markdown_to_typst(printed(text)), staging / ".typst", staging / std::string(kReportPdf));
      if (rendered) {
        staged.pdf = true;
      } else {
        // A failed PDF does not fail the export. The reason becomes a note, worded with the
        // destination in place of the staging path, and what the failed run left is removed so
        // that the folder agrees with `pdf` being false.
        staged.notes.push_back(staging::told_as(fmt::format("PDF was not made: {}", rendered.error()), staging, destination));
        TRY_VOID(staging::remove_tree(staging / std::string(kReportPdf)));
      }
    }
    // Typst's work folder lies inside the staging folder, so it has to go before the move or it
    // would become part of the finished report.
    TRY_VOID(staging::remove_tree(staging / ".typst"));
    return {};
  }();
  if (!written) {
    (void)staging::remove_tree(staging);
    // The staging folder stands for the report's folder: a failure names the folder the person knows.
    return fail(staging::told_as(written.error(), staging, destination));
  }
  return staged;
}

Result<json::Value> place_report(const Staged& staged) {
  const fs::path& destination = staged.destination;
  // The staging folder is used up either way: moved on success, removed on failure. An occupied
  // destination is told apart from other failures, which are reported with the path and the
  // system's text.
  if (auto moved = staging::move_into_place(staged.folder, destination); !moved) {
    (void)staging::remove_tree(staged.folder);
    return fail(moved.error().exists ? std::string(kAlreadyExists)
                                     : oserror::failed("create", destination.string(), moved.error().text));
  }
  json::Value answer = json::Value::object();
  answer["folder"] = destination.string();
  answer["markdown"] = (destination / std::string(kReportFile)).string();
  answer["note"] = staged.notes;
  answer["pdf"] = staged.pdf ? json::Value((destination / std::string(kReportPdf)).string()) : json::Value();
  return answer;
}

}  // namespace noxel_core::run_report
