// The run report: a Markdown account of how a project's run went, built only from the project's
// local records (the approved plan and its hash, the action policy, the journal's approvals,
// dispatches and outcomes, the review state and decisions, the decision log, the artifacts and
// their history, code changes and the three usage meters). No model takes part.
//
// `checked` refuses to hand the text out when the secret scanner finds anything but personal data
// in it or in any stored artifact; `export_report` writes the checked text, with a PDF through
// Typst when that program is known, into a new folder that comes into being whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "review/stored_results.hpp"
#include "store/flow.hpp"
#include "textsafety/secrets.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::run_report {

namespace fs = std::filesystem;

inline constexpr std::string_view kReportFile = "Run report.md";
inline constexpr std::string_view kReportPdf = "Run report.pdf";

inline constexpr std::string_view kBlockedText = "Run report blocked: a possible secret was found in its text";
inline constexpr std::string_view kBlockedArtifact = "Run report blocked: a possible secret was found in an artifact";
inline constexpr std::string_view kInvalidArtifact = "Invalid artifact record";
inline constexpr std::string_view kAlreadyExists = "This run report already exists";
inline constexpr std::string_view kMissingParent = "Missing export parent";
inline constexpr std::string_view kNoTypst = "PDF was not made: Typst is unavailable";

// The value as pretty JSON in a fenced block marked json; the fence is three backticks, or one
// more than the longest run of backticks inside when that run is three or longer.
std::string block(const json::Value& value);

// The report text at Unix time `now`, or the first failure among the records it reads, unchanged.
Result<std::string> build(const flow::Studio& studio, std::uint64_t now);
// The same from the journal's events read already (every event, in id order), with `studio`
// brought up to date with them: nothing reads the journal again.
Result<std::string> build(const flow::Studio& studio, std::span<const journal::Event> events, std::uint64_t now);

// The report text, unless a finding that is not personal data stands in it or in a stored artifact
// (every artifact file is read through the project's artifact reader, whose refusal is given back).
Result<std::string> checked(const flow::Studio& studio, std::uint64_t now);
Result<std::string> checked(const flow::Studio& studio, std::span<const journal::Event> events, std::uint64_t now);

// The checked report with what went into it that a caller writing the same things again can take
// instead of making them anew: the decision log the report holds (what `changelog::build` gives
// for the same events and time) and the secret scanner's findings in the report's text (personal
// data only, or the report would have been refused).
struct Checked {
  std::string text;
  std::string decision_log;
  std::vector<secrets::Finding> findings;
};
// The stored results are read through `results` (the studio's project's), which the caller may
// share with whatever else it makes of them.
Result<Checked> checked_parts(const flow::Studio& studio, std::span<const journal::Event> events, std::uint64_t now,
                              const stored_results::StoredResults& results);

// The most lines of one section ("#" or "##" heading) that the report's PDF sets: a long project's
// lists run to tens of thousands of lines, more than Typst sets in its time limit and more than
// anyone reads on paper.
inline constexpr std::size_t kPrintedSectionLines = 400;

// The report as its PDF sets it: the same text, except that a section longer than
// `kPrintedSectionLines` keeps its first and last halves of that, with a line between them that
// says how many lines the PDF leaves out and that "Run report.md" holds the whole report. A cut
// inside a fenced block closes the block before the line and opens it again after.
std::string printed(std::string_view report);

// Writes the checked report as "Run report.md" (and "Run report.pdf" when `typst` names the
// program and it renders) into the new folder `destination`, filled in a staging folder beside it
// and moved into place in one step that never replaces anything. The parent folder is made when
// missing and refused when it is a symbolic link ("{parent} is a symbolic link"); the staging
// folder is made and moved inside it without following a link. Answers
// {"folder", "markdown", "note", "pdf"} with the paths as text, "note" listing why there is no PDF
// and "pdf" null then.
Result<json::Value> export_report(const flow::Studio& studio, const fs::path& destination,
                                  const std::optional<fs::path>& typst, std::uint64_t now);

// The same in parts, so that a caller can build the checked text under its lock and write it
// without: `stage_report` writes the text (and its PDF) into a new staging folder beside
// `destination`, which must not exist; `place_report` moves it into place, never over anything,
// removing it when it cannot, and answers as `export_report` does. A staged report that is not
// placed is the caller's to remove (staging::remove_tree of `folder`).
struct Staged {
  fs::path folder;       // the staging folder
  fs::path destination;  // where it goes
  json::Value notes;     // why there is no PDF
  bool pdf = false;
};
Result<Staged> stage_report(std::string_view text, const fs::path& destination, const std::optional<fs::path>& typst,
                            std::uint64_t now);
Result<json::Value> place_report(const Staged& staged);

}  // namespace noxel_core::run_report
