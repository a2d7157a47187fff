// The export package: one self-contained folder with everything needed to hand over or archive a
// project's work: the brief, the plan, the decisions, the decision log, the run report, the
// sources, every result file, the code or prototype, a readable copy of each step's result, the
// final document, the caller's client files, and a manifest listing every file with its SHA-256
// and size together with what is missing, broken or unfinished.
//
// The package is assembled in memory, checked for secrets and broken links, written into a
// staging folder beside the destination (anything left there from an interrupted export is
// removed first, never followed through a link) and moved into place in one step that never
// replaces anything, so a package folder is either complete or absent. Every stored result is
// read through the project's artifact reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "review/stored_results.hpp"
#include "store/flow.hpp"
#include "store/plan.hpp"
#include "textsafety/secrets.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::package {

namespace fs = std::filesystem;

// A file found by a walk is packed up to this many bytes (25 MiB) and left out with a warning
// when larger.
inline constexpr std::uint64_t kMostWalkedBytes = 26'214'400;

// Why no package was made.
struct ExportError {
  // Something exists at the destination.
  struct Exists {
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  // One line per possible secret: "{file}: {rule} (line {n})".
  struct Secrets {
    std::vector<std::string> lines;
    friend bool operator==(const Secrets&, const Secrets&) = default;
  };
  // The project has no plan.
  struct NoPlan {
    friend bool operator==(const NoPlan&, const NoPlan&) = default;
  };
  // A file or folder could not be read or written, or a record could not be built.
  struct Io {
    std::string text;
    friend bool operator==(const Io&, const Io&) = default;
  };

  std::variant<Exists, Secrets, NoPlan, Io> kind;

  friend bool operator==(const ExportError&, const ExportError&) = default;
};

template <typename T>
using Exported = std::expected<T, ExportError>;

// Any error text as `Io`.
std::unexpected<ExportError> io(std::string text);

// What the caller adds to the package.
struct Extras {
  std::string run_text;                                       // the "how to run" section, Markdown
  std::vector<std::pair<std::string, std::string>> extra_files;  // (package-relative name, bytes)
  std::optional<json::Value> evidence;                        // written as "evidence.json"
  std::optional<fs::path> prototype;                          // copied under "prototype"
  std::optional<fs::path> code;                               // copied under "code"
  std::optional<std::string> report;  // the run report's text when the caller built it already
  // The secret scanner's findings in `report`, when the caller scanned that text already.
  std::optional<std::vector<secrets::Finding>> report_findings;
  std::optional<std::string> decision_log;  // the decision log when the caller built it already
};

// Package-relative name ("a/b.md") to bytes, in name order.
using FileMap = std::map<std::string, std::string, std::less<>>;

struct FileEntry {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;

  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::vector<FileEntry> files;
  std::vector<std::string> warnings;
  std::vector<std::string> broken_links;
  std::vector<std::string> missing;
  std::vector<std::string> incomplete;

  bool operator==(const Manifest&) const = default;
};

// {"files", "warnings", "broken_links", "missing", "incomplete"} in that order; each file as
// {"path", "sha256", "bytes"}.
json::Ordered to_json(const Manifest& manifest);

// Makes the package folder `destination` (which must not exist) for the studio's project.
Exported<Manifest> export_package(const flow::Studio& studio, const fs::path& destination, Extras extras,
                                  std::uint64_t now);
// The same from the journal's events read already (every event, in id order), with `studio`
// brought up to date with them: every part made from the journal takes these.
Exported<Manifest> export_package(const flow::Studio& studio, std::span<const journal::Event> events,
                                  const fs::path& destination, Extras extras, std::uint64_t now);
// The same, reading the artifact list and the stored results through `results` (the studio's
// project's), which the caller may share with whatever else it made of them.
Exported<Manifest> export_package(const flow::Studio& studio, std::span<const journal::Event> events,
                                  const fs::path& destination, Extras extras, std::uint64_t now,
                                  const stored_results::StoredResults& results);

// The same in three parts, so that a caller can read the project under its lock and do the rest
// without it. `gather` reads what the package takes from the project (everything but the caller's
// extra files, which `extras` must not hold); `stage` adds the extra files, scans everything for
// secrets, lists it and writes it into the staging folder beside `destination`; `place` moves
// that folder into place, never over anything (removing it when it cannot). `export_package` is
// the three in turn.
struct Gathered {
  FileMap files;
  std::vector<std::string> warnings;
  std::vector<std::string> unfinished;  // `incomplete` of the events
  std::optional<std::vector<secrets::Finding>> report_findings;
};
Exported<Gathered> gather(const flow::Studio& studio, std::span<const journal::Event> events,
                          const fs::path& destination, Extras extras, std::uint64_t now,
                          const stored_results::StoredResults& results);
Exported<Manifest> stage(Gathered gathered, std::vector<std::pair<std::string, std::string>> extra_files,
                         const fs::path& destination);
Exported<void> place(const fs::path& destination);
// The staging folder of a package made at `destination`: "{destination}.partial".
fs::path staging_folder(const fs::path& destination);

// The step whose result is the final document, or none. Steps are matched to artifact entries by
// the artifact name of their id.
std::optional<std::string> final_step(const plan::Plan& plan, const std::vector<json::Value>& artifacts);
// The step whose result is the final deck, or none.
std::optional<std::string> final_deck(const plan::Plan& plan, const std::vector<json::Value>& artifacts);

// Adds the folder's files to `files` under `prefix`, never following a link and skipping ".git",
// ".hg" and ".svn"; links and files over the limit become warnings. A folder that cannot be
// listed adds nothing.
Exported<void> walk(const fs::path& folder, std::string_view prefix, FileMap& files,
                    std::vector<std::string>& warnings);

// The link targets of a Markdown text that must resolve inside the package, in order.
std::vector<std::string> md_links(std::string_view text);

// "{step}: {reason}" for every step whose last failure was never followed by a finish, in step-id order.
Exported<std::vector<std::string>> incomplete(const flow::Studio& studio);
std::vector<std::string> incomplete(std::span<const journal::Event> events);

// Adds "README.md", "Final document.md" (when there is one) and the "steps/" copies.
Exported<void> readable_parts(const flow::Studio& studio, const plan::Plan& plan, FileMap& files, bool code);
Exported<void> readable_parts(const stored_results::StoredResults& results, const plan::Plan& plan, FileMap& files,
                              bool code);

// A step title as a file name part: lower-cased, cut at every character that is not an ASCII
// letter or digit, the pieces joined by "-", at most 60 characters.
std::string slug(std::string_view title);

}  // namespace noxel_core::package
