/*
 * Collects a project's records, sources, stored results and optional code in one map of package
 * names to bytes, checks that map, and writes it out as a folder with a manifest. `export_package`
 * runs `gather`, then `stage`, then `place`: the `Gathered` value carries files, warnings and
 * unfinished steps from the first to the second, and only the destination path, through
 * `staging_folder`, links the second to the third. A later write to a name in the map replaces the
 * earlier one, so the order of additions matters. The secret scan comes before anything is written
 * to disk.
 */
#include "review/package.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "review/changelog.hpp"
#include "review/run_report.hpp"
#include "store/workflows_roles.hpp"
#include "store/workspace.hpp"
#include "textsafety/secrets.hpp"
#include "util/artifact_name.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/staging.hpp"
#include "util/text.hpp"

namespace noxel_core::package {

namespace {

constexpr std::string_view kReadmeFile = "README.md";
constexpr std::string_view kFinalDocumentFile = "Final document.md";
constexpr std::string_view kManifestFile = "manifest.json";
// `slug` gives only ASCII, so a cut at this many bytes cannot split a character.
constexpr std::size_t kMostSlugChars = 60;

// A stage with one of these roles anywhere in the plan turns off the fallback in `final_step`; the
// fixed document ids can still supply a final document.
bool code_writing_role(std::string_view role) { return role == "docs" || role == "tester" || role == "builder"; }

// A role whose row says it checks is ruled out first. A role without a row is judged by its name
// alone, so an unknown role counts as a writing one.
bool writing_step(const plan::Stage& stage) {
  if (const auto* row = workflows::find_role(stage.owner_role); row != nullptr && row->checks) return false;
  return !code_writing_role(stage.owner_role) && stage.owner_role != "reviewer";
}

// The artifact list holds an entry for the step (named by the artifact name of its id).
bool has_result(const std::vector<json::Value>& artifacts, std::string_view step) {
  const std::string name = app::artifact_name(step);
  return std::any_of(artifacts.begin(), artifacts.end(),
                     [&](const json::Value& entry) { return changelog::payload_text(entry, "name") == name; });
}

// The pointer leads into `plan.stages`, so it holds only as long as the plan lives and its stages
// are not changed.
const plan::Stage* plan_step(const plan::Plan& plan, std::string_view id) {
  for (const auto& stage : plan.stages)
    if (stage.id == id) return &stage;
  return nullptr;
}

// The text of the step's last artifact entry, read through the project's artifact reader; none
// when there is no entry or its file is refused or cannot be read.
std::optional<std::string> step_result(const stored_results::StoredResults& results,
                                       const std::vector<json::Value>& artifacts, std::string_view step) {
  const std::string name = app::artifact_name(step);
  // Searched from the back, because several entries may carry the same name and the last one
  // counts. When that entry cannot be read, an older one is not tried in its place.
  for (auto it = artifacts.rbegin(); it != artifacts.rend(); ++it) {
    if (changelog::payload_text(*it, "name") != name) continue;
    const auto& read = results.text(changelog::payload_text(*it, "file"));
    if (!read) return std::nullopt;
    return *read;
  }
  return std::nullopt;
}

// How a regular file found by a walk is read: (the open folder that holds it, its name there, its
// full path for messages, its name inside the walked top folder when it sits directly in it, else
// empty).
using WalkReader =
    std::function<Result<std::string>(const folder::Folder&, const std::string&, const fs::path&, const std::string&)>;

// Applies the size limit a second time, since a file can grow between the walk's look and this
// read. At that point it is an error that ends the walk, not a warning.
Result<std::string> read_walked(const folder::Folder& dir, const std::string& entry, const fs::path& path,
                                const std::string&) {
  auto bytes = dir.read(entry, fd::ReadLimit{kMostWalkedBytes});
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == fd::ReadError::TooLarge)
    return fail(fmt::format("{}: file is larger than {} bytes", path.string(), kMostWalkedBytes));
  if (bytes.error().kind == fd::ReadError::NotRegular) return fail(fmt::format("{}: not a regular file", path.string()));
  return fail(fmt::format("{}: {}", path.string(), bytes.error().message));
}

// The walk below the open folder `dir` at `folder`: every entry is looked at, entered and read
// relative to it, never through a link.
Exported<void> walk_in(const folder::Folder& dir, const fs::path& folder, std::string_view prefix, FileMap& files,
                       std::vector<std::string>& warnings, const WalkReader& reader, bool top, bool skip_hidden) {
  auto listed = dir.names();
  if (!listed) return {};
  // The text form, with invalid UTF-8 replaced, becomes the name in the package, while the raw
  // name is kept to open the entry. Sorting makes the order of reads and warnings independent of
  // the order in which the directory lists its entries.
  std::vector<std::pair<std::string, std::string>> entries;  // (name as text, name)
  for (std::string& name : *listed) entries.emplace_back(text::valid_utf8(name), std::move(name));
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, entry] : entries) {
    if (name == ".git" || name == ".hg" || name == ".svn") continue;
    if (skip_hidden && name.starts_with('.')) continue;
    const std::string packed = prefix.empty() ? name : fmt::format("{}/{}", prefix, name);
    const fs::path path = folder / entry;
    auto seen = dir.look(entry);
    if (!seen) return io(fmt::format("{}: {}", path.string(), seen.error()));
    const struct stat& st = *seen;
    if (S_ISDIR(st.st_mode)) {
      auto inner = dir.folder(entry);
      if (!inner && errno == ELOOP) {  // a link put there since the look
        warnings.push_back(fmt::format("{}: symlink not followed", packed));
        continue;
      }
      if (!inner) return io(fmt::format("{}: {}", path.string(), inner.error()));
      // Both flags are off below the top folder: hidden entries are packed there, and the reader
      // gets an empty name, which tells the artifact reader to read the file directly and not as a
      // stored result.
      TRY_VOID(walk_in(*inner, path, packed, files, warnings, reader, false, false));
    } else if (S_ISLNK(st.st_mode)) {
      warnings.push_back(fmt::format("{}: symlink not followed", packed));
    } else if (S_ISREG(st.st_mode)) {
      // A file of exactly 26,214,400 bytes is still packed; with one byte more it becomes a
      // warning and the walk goes on.
      if (static_cast<std::uint64_t>(st.st_size) > kMostWalkedBytes) {
        warnings.push_back(fmt::format("{}: larger than the package limit, left out", packed));
        continue;
      }
      auto bytes = reader(dir, entry, path, top ? entry : std::string());
      if (!bytes) return io(std::move(bytes).error());
      files[packed] = std::move(*bytes);
    }
  }
  return {};
}

Exported<void> walk_with(const fs::path& folder, std::string_view prefix, FileMap& files,
                         std::vector<std::string>& warnings, const WalkReader& reader, bool top, bool skip_hidden) {
  // A folder to walk that is itself a link is not followed either.
  auto dir = folder::Folder::open(folder);
  // `errno` is looked at straight after the failed open, before another call can change it. A
  // failure of any other kind, such as a missing folder, adds neither files nor a warning.
  if (!dir && errno == ELOOP) {
    warnings.push_back(fmt::format("{}: symlink not followed", prefix));
    return {};
  }
  if (!dir) return {};
  return walk_in(*dir, folder, prefix, files, warnings, reader, top, skip_hidden);
}

// Gives one bullet for each event of the five kinds handled here, in the order of `events`; any
// other kind reaches `continue` and leaves no bullet.
std::string decisions_text(std::span<const journal::Event> events) {
  std::string out = "# Decisions\n\n";
  for (const auto& event : events) {
    const json::Value& p = event.payload;
    std::string line;
    if (event.kind == "plan.approved") {
      line = fmt::format("Plan approved by {}.", changelog::payload_text(p, "by"));
    } else if (event.kind == "worker.failed") {
      line = fmt::format("Task {} failed: {}", changelog::payload_text(p, "task"), changelog::payload_text(p, "reason"));
    } else if (event.kind == "review.decided") {
      // Any decision other than "accept" is worded as a rejection, with its reason.
      if (changelog::payload_text(p, "decision") == "accept")
        line = fmt::format("Finding {} on {} accepted.", changelog::payload_text(p, "finding"), changelog::payload_text(p, "name"));
      else
        line = fmt::format("Finding {} on {} rejected: {}", changelog::payload_text(p, "finding"), changelog::payload_text(p, "name"),
                           changelog::payload_text(p, "reason"));
    } else if (event.kind == "review.received") {
      std::size_t count = 0;
      // Each level is checked before the next is indexed, so a payload without a findings array is
      // told as 0 findings.
      if (p.is_object() && p.contains("report") && p["report"].is_object() && p["report"].contains("findings") &&
          p["report"]["findings"].is_array())
        count = p["report"]["findings"].size();
      line = fmt::format("{} reviewed {}: {} finding(s).", changelog::payload_text(p, "reviewer"), changelog::payload_text(p, "name"), count);
    } else if (event.kind == "artifact.changed") {
      // Only an explicit `false` makes the change cosmetic; when `material` is absent or holds
      // something else, the change is told as material.
      const bool cosmetic = p.is_object() && p.contains("material") && p["material"] == json::Value(false);
      line = fmt::format("{} revised by {} ({} change).", changelog::payload_text(p, "name"), changelog::payload_text(p, "by"),
                         cosmetic ? "cosmetic" : "material");
    } else {
      continue;
    }
    out += fmt::format("- {}\n", line);
  }
  return out;
}

// Matters only for bytes that are not valid UTF-8: `stage` scans valid text whatever its name is.
bool scanned_as_text(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (std::string_view known : {"json", "html", "htm", "txt", "csv", "css", "svg", "md", "js"})
      if (ext == known) return true;
  }
  return false;
}

// The target resolved against the folder of the linking file, or none when ".." climbs out.
std::optional<std::string> resolve_link(std::string_view folder, std::string_view target) {
  std::vector<std::string_view> parts;
  // `relative` is off for the folder, whose parts are taken as they stand, and on for the target,
  // where "." is dropped and ".." removes the last part collected so far.
  auto add = [&](std::string_view path, bool relative) {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      const std::string_view part = path.substr(start, slash - start);
      // After the last part this takes `start` to one past the size, which ends the loop. Empty
      // parts, from a leading or doubled slash, are skipped below, so "/b.md" is also resolved
      // from the linking file's folder.
      start = slash + 1;
      if (part.empty() || (relative && part == ".")) continue;
      if (relative && part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    return true;
  };
  // With folder "docs/a" and target "../b.md" the parts go from docs, a to docs and then to docs,
  // b.md, which gives "docs/b.md". With "../../../b.md" the third ".." finds no part left, and the
  // result is none.
  add(folder, false);
  if (!add(target, true)) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return joined;
}

}  // namespace

std::unexpected<ExportError> io(std::string text) {
  return std::unexpected(ExportError{ExportError::Io{std::move(text)}});
}

// The keys are written in the order in which they are assigned here, so moving a line changes the
// manifest's layout.
json::Ordered to_json(const Manifest& manifest) {
  json::Ordered files = json::Ordered::array();
  for (const auto& f : manifest.files) {
    json::Ordered entry = json::Ordered::object();
    entry["path"] = f.path;
    entry["sha256"] = f.sha256;
    entry["bytes"] = f.bytes;
    files.push_back(std::move(entry));
  }
  json::Ordered out = json::Ordered::object();
  out["files"] = std::move(files);
  out["warnings"] = manifest.warnings;
  out["broken_links"] = manifest.broken_links;
  out["missing"] = manifest.missing;
  out["incomplete"] = manifest.incomplete;
  return out;
}

// Tries the three fixed document ids first, then falls back to the plan's other writing steps.
// Each candidate needs both a writing role and an artifact entry: if the plan has "document" and
// "polish_document" but only the first has an entry, the answer is "document".
std::optional<std::string> final_step(const plan::Plan& plan, const std::vector<json::Value>& artifacts) {
  if (plan.stages.empty() || artifacts.empty()) return std::nullopt;
  for (std::string_view id : {"finish_document", "polish_document", "document"}) {
    const auto* stage = plan_step(plan, id);
    if (stage != nullptr && writing_step(*stage) && has_result(artifacts, id)) return std::string(id);
  }
  const bool code = std::any_of(plan.stages.begin(), plan.stages.end(),
                                [](const plan::Stage& s) { return code_writing_role(s.owner_role); });
  // Goes backwards, so the last step that qualifies wins. Deck steps are passed over before `code`
  // is looked at, and with a code-writing stage in the plan the first other candidate ends the
  // search with none.
  for (auto it = plan.stages.rbegin(); it != plan.stages.rend(); ++it) {
    if (!writing_step(*it) || !has_result(artifacts, it->id)) continue;
    if (it->id == "deck" || it->id == "finish_deck" || it->id == "polish_deck") continue;
    if (code) return std::nullopt;
    return it->id;
  }
  return std::nullopt;
}

// A "finish_deck" step counts only in a plan that also has "deck" or "polish_deck". Unlike in
// `final_step`, the role of the step's owner is not asked.
std::optional<std::string> final_deck(const plan::Plan& plan, const std::vector<json::Value>& artifacts) {
  if (plan_step(plan, "deck") == nullptr && plan_step(plan, "polish_deck") == nullptr) return std::nullopt;
  if (artifacts.empty()) return std::nullopt;
  for (std::string_view id : {"finish_deck", "polish_deck", "deck"})
    if (plan_step(plan, id) != nullptr && has_result(artifacts, id)) return std::string(id);
  return std::nullopt;
}

Exported<void> walk(const fs::path& folder, std::string_view prefix, FileMap& files,
                    std::vector<std::string>& warnings) {
  // Hidden files are packed here, unlike in the walk of the artifacts folder.
  return walk_with(folder, prefix, files, warnings, read_walked, true, false);
}

// Searches for the characters "](" and does not parse Markdown, so images and links inside code
// blocks are returned too. Repeated targets are kept.
std::vector<std::string> md_links(std::string_view text) {
  std::vector<std::string> links;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = text.find("](", from);
    if (open == std::string_view::npos) break;
    const std::size_t start = open + 2;
    const std::size_t close = text.find(')', start);
    if (close == std::string_view::npos) {
      // Without a closing bracket from here on, later openings have none either; the loop only
      // steps past them until no opening is left.
      from = start;
      continue;
    }
    from = close + 1;
    std::string_view target = text::trim(text.substr(start, close - start));
    // "guide.md?v=1#top" becomes "guide.md", the file that has to exist. "#top" becomes empty and
    // is skipped, since it points into the same text.
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target.find("://") != std::string_view::npos || target.starts_with("mailto:")) continue;
    links.emplace_back(target);
  }
  return links;
}

Exported<std::vector<std::string>> incomplete(const flow::Studio& studio) {
  auto events = studio.journal().events_since(0);
  if (!events) return io(std::move(events).error());
  return incomplete(*events);
}

// Ties each task to its stage by the dispatch event, then files finishes and failures under that
// stage. Task "t1" dispatched for "draft" and failed with "timeout", with no finish for "draft",
// gives "draft: timeout". The events must be in journal order, so that a dispatch is met before
// its outcome.
std::vector<std::string> incomplete(std::span<const journal::Event> events) {
  std::map<std::string, std::string> stage_of_task;
  std::set<std::string> finished;
  std::map<std::string, std::string> failures;
  for (const auto& event : events) {
    if (event.kind != "worker.dispatched" && event.kind != "worker.finished" && event.kind != "worker.failed") continue;
    const std::string task = changelog::payload_text(event.payload, "task");
    if (event.kind == "worker.dispatched") {
      stage_of_task[task] = changelog::payload_text(event.payload, "stage");
      continue;
    }
    auto it = stage_of_task.find(task);
    // A task with no dispatch seen before has no stage to be listed under.
    if (it == stage_of_task.end()) continue;
    if (event.kind == "worker.finished") finished.insert(it->second);
    // A further failure of the same stage replaces the earlier reason.
    if (event.kind == "worker.failed") failures[it->second] = changelog::payload_text(event.payload, "reason");
  }
  std::vector<std::string> lines;
  for (const auto& [stage, reason] : failures)
    if (!finished.contains(stage)) lines.push_back(fmt::format("{}: {}", stage, reason));
  return lines;
}

// "Q3 Report: Final!" becomes "q3-report-final". A run of other characters gives a single "-",
// because `flush` does nothing while `piece` is empty, and the same check keeps a "-" from the
// front. A title without ASCII letters or digits gives an empty string.
std::string slug(std::string_view title) {
  const std::string lower = text::to_lower(title);
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += '-';
    out += piece;
    piece.clear();
  };
  for (char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep)
      piece += c;
    else
      flush();
  }
  // The last piece has no character after it to trigger the flush in the loop.
  flush();
  if (out.size() > kMostSlugChars) out.resize(kMostSlugChars);
  return out;
}

Exported<void> readable_parts(const flow::Studio& studio, const plan::Plan& plan, FileMap& files, bool code) {
  const stored_results::StoredResults results(studio.project());
  return readable_parts(results, plan, files, code);
}

Exported<void> readable_parts(const stored_results::StoredResults& results, const plan::Plan& plan, FileMap& files,
                              bool code) {
  const auto& artifacts = results.list();
  // An unreadable artifact list is an error, while a single result that cannot be read is only
  // left out below.
  if (!artifacts) return io(artifacts.error());
  std::string readme = "# What is in this folder\n\n";
  if (auto step = final_step(plan, *artifacts)) {
    // The README names the final document only once its text has been read, so it does not point
    // to a file that is not in the package.
    if (auto text = step_result(results, *artifacts, *step)) {
      files[std::string(kFinalDocumentFile)] = std::move(*text);
      readme += "- **Final document**: the finished result, as Markdown, and as Word and PDF when those could be made.\n";
    }
  }
  if (code) readme += "- **code/**: everything that was built.\n";
  readme += "- **sources/**: the files the work was based on.\n- **decision-log.md**: what the checkers said and what "
            "changed.\n\n## Each step's result\n\n";
  // Counts the steps that have a result, not places in the plan: when the second of three steps
  // has none, the third is written as "steps/02-...".
  std::size_t count = 0;
  for (const auto& stage : plan.stages) {
    auto text = step_result(results, *artifacts, stage.id);
    if (!text) continue;
    ++count;
    // The number keeps the names apart when two titles give the same slug.
    const std::string name = fmt::format("steps/{:02}-{}.md", count, slug(stage.title));
    readme += fmt::format("{}. {}: {}\n", count, stage.title, name);
    files[name] = std::move(*text);
  }
  files[std::string(kReadmeFile)] = std::move(readme);
  return {};
}

Exported<Manifest> export_package(const flow::Studio& studio, const fs::path& destination, Extras extras,
                                  std::uint64_t now) {
  // An early answer, before the journal is read. `gather` looks again for callers that come in by
  // another overload.
  if (fd::look(destination)) return std::unexpected(ExportError{ExportError::Exists{}});
  // Must come before the events are read, because the overload called below expects the studio to
  // be up to date with them.
  if (auto caught = studio.catch_up(); !caught) return io(std::move(caught).error());
  auto events = studio.journal().events_since(0);
  if (!events) return io(std::move(events).error());
  return export_package(studio, *events, destination, std::move(extras), now);
}

Exported<Manifest> export_package(const flow::Studio& studio, std::span<const journal::Event> events,
                                  const fs::path& destination, Extras extras, std::uint64_t now) {
  // One reader serves the decision log, the walk of the artifacts and the readable copies.
  const stored_results::StoredResults results(studio.project());
  return export_package(studio, events, destination, std::move(extras), now, results);
}

Exported<Manifest> export_package(const flow::Studio& studio, std::span<const journal::Event> events,
                                  const fs::path& destination, Extras extras, std::uint64_t now,
                                  const stored_results::StoredResults& results) {
  // `gather` must not be given the extra files, so they are taken out here and handed to `stage`.
  // A moved-from vector has no guaranteed content, hence the `clear`.
  std::vector<std::pair<std::string, std::string>> extra_files = std::move(extras.extra_files);
  extras.extra_files.clear();
  Gathered gathered = TRY(gather(studio, events, destination, std::move(extras), now, results));
  Manifest manifest = TRY(stage(std::move(gathered), std::move(extra_files), destination));
  TRY_VOID(place(destination));
  return manifest;
}

Exported<Gathered> gather(const flow::Studio& studio, std::span<const journal::Event> events,
                          const fs::path& destination, Extras extras, std::uint64_t now,
                          const stored_results::StoredResults& results) {
  if (fd::look(destination)) return std::unexpected(ExportError{ExportError::Exists{}});
  if (!studio.plan()) return std::unexpected(ExportError{ExportError::NoPlan{}});
  const plan::Plan plan = *studio.plan();
  const workspace::Project& project = studio.project();
  // Turns a failure that is plain text into `Io`, the error type this function returns, so that
  // `TRY` can pass it on.
  auto attempt = [](auto result) -> Exported<typename decltype(result)::value_type> {
    if (!result) return io(std::move(result).error());
    return std::move(*result);
  };

  Gathered gathered;
  FileMap& files = gathered.files;
  std::vector<std::string>& warnings = gathered.warnings;
  files["brief.md"] = TRY(attempt(project.brief()));
  files["plan.json"] = plan::to_pretty(plan);
  files["decisions.md"] = decisions_text(events);
  files["decision-log.md"] = extras.decision_log ? std::move(*extras.decision_log)
                                                 : TRY(attempt(changelog::build(studio, events, now, results)));
  files[std::string(run_report::kReportFile)] =
      extras.report ? std::move(*extras.report) : TRY(attempt(run_report::build(studio, events, now)));
  // The findings describe a report text given by the caller. Without one the report was built just
  // above, and keeping them would make `stage` skip the scan of a different text.
  if (!extras.report) extras.report_findings.reset();
  gathered.report_findings = std::move(extras.report_findings);
  // Used twice: listed in RUN.md for the reader here, and moved into the manifest by `stage`.
  gathered.unfinished = incomplete(events);
  std::string run = fmt::format("# How to run this package\n\n{}\n", extras.run_text);
  if (!gathered.unfinished.empty()) {
    run += "\n## This package is incomplete\n\nThese stages failed and did not finish:\n\n";
    for (const auto& line : gathered.unfinished) run += fmt::format("- {}\n", line);
  }
  files["RUN.md"] = std::move(run);
  if (extras.evidence) files["evidence.json"] = json::pretty(*extras.evidence);

  TRY_VOID(walk(project.root() / "sources", "sources", files, warnings));
  // Stored results go through the project's artifact reader. A name beginning with "." is never
  // a stored result (the reader refuses it): such a leftover, a writer's temporary file say, is
  // passed over.
  const WalkReader artifact_reader = [&results](const folder::Folder& dir, const std::string& entry,
                                                const fs::path& path, const std::string& name) -> Result<std::string> {
    if (name.empty()) return read_walked(dir, entry, path, name);
    return results.text(name);
  };
  TRY_VOID(walk_with(project.root() / "artifacts", "artifacts", files, warnings, artifact_reader, true, true));
  // The file's bytes are packed only when they can be read within the limit. `readable_parts`
  // takes the list from `results` instead, and there a failure ends the gathering.
  if (auto list = fd::read_regular(project.root() / "artifacts.json", fd::ReadLimit{workspace::kMostArtifactListBytes}))
    files["artifacts.json"] = std::move(*list);
  if (extras.prototype) TRY_VOID(walk(*extras.prototype, "prototype", files, warnings));
  if (extras.code) TRY_VOID(walk(*extras.code, "code", files, warnings));
  TRY_VOID(readable_parts(results, plan, files, extras.code.has_value()));
  return gathered;
}

// "out/pack" gives "out/pack.partial", in the same parent folder. `stage` and `place` both derive
// the name here, so they must be given the same destination.
fs::path staging_folder(const fs::path& destination) { return fs::path(destination.string() + ".partial"); }

Exported<Manifest> stage(Gathered gathered, std::vector<std::pair<std::string, std::string>> extra_files,
                         const fs::path& destination) {
  FileMap& files = gathered.files;
  std::vector<std::string>& warnings = gathered.warnings;
  for (auto& [name, bytes] : extra_files) {
    // An extra file may replace a gathered one, but not the manifest, which is made below from the
    // final content of the map.
    if (!staging::plain_relative(name) || name == kManifestFile)
      return io(fmt::format("{}: not a file name inside the package", name));
    // The report's findings are of the report, not of a file put in its place.
    if (name == run_report::kReportFile) gathered.report_findings.reset();
    files[name] = std::move(bytes);
  }

  std::vector<std::string> secrets_found;
  // Every file is gone through before the outcome is decided, so the error lists the secrets of
  // the whole package and not just the first.
  for (const auto& [name, bytes] : files) {
    // Text files are scanned with invalid UTF-8 replaced; other files only when they are text.
    const bool valid = text::is_valid_utf8(bytes);
    // A binary image, say, is skipped here: its bytes are not valid UTF-8 and its extension is not
    // among the text ones.
    if (!valid && !scanned_as_text(name)) continue;
    const std::string replaced = valid ? std::string() : text::valid_utf8(bytes);
    const std::string_view text = valid ? std::string_view(bytes) : std::string_view(replaced);
    // The caller's findings replace a scan only while the report is valid UTF-8; otherwise the
    // text to scan is the one with replacements. The map holds the report's name once, so the
    // findings are moved out at most once.
    const bool scanned_already = valid && gathered.report_findings && name == run_report::kReportFile;
    const std::vector<secrets::Finding> findings = scanned_already ? std::move(*gathered.report_findings) : secrets::scan(text);
    for (const auto& finding : findings) {
      // A personal finding is only a warning; any other finding stops the package.
      if (finding.personal)
        warnings.push_back(fmt::format("{}: {}", name, finding.rule));
      else
        secrets_found.push_back(fmt::format("{}: {} (line {})", name, finding.rule, finding.line));
    }
  }
  // Returns before the staging folder is made, so nothing has been written at this point.
  if (!secrets_found.empty()) return std::unexpected(ExportError{ExportError::Secrets{std::move(secrets_found)}});

  Manifest manifest;
  for (const auto& [name, bytes] : files) {
    // The "steps/" files and the final document are copies of stored results placed in another
    // folder, so a relative link in them would be resolved from the wrong place.
    if (!name.ends_with(".md") || name.starts_with("steps/") || name == kFinalDocumentFile) continue;
    const std::size_t slash = name.rfind('/');
    const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash);
    for (const auto& target : md_links(bytes)) {
      // Only a file in the map satisfies a link; one to a folder, such as "sources/", is listed as
      // broken.
      auto resolved = resolve_link(folder, target);
      if (!resolved || !files.contains(*resolved)) manifest.broken_links.push_back(fmt::format("{} -> {}", name, target));
    }
  }
  // The map is sorted, so `lower_bound` gives the first name not before the prefix; if that one
  // does not start with it, no name does.
  auto any_under = [&](std::string_view prefix) {
    auto it = files.lower_bound(prefix);
    return it != files.end() && it->first.starts_with(prefix);
  };
  if (!any_under("sources/")) manifest.missing.emplace_back("sources");
  if (!any_under("artifacts/")) manifest.missing.emplace_back("artifacts");
  // The manifest has no entry for itself: it is written from this list and could not hold its own
  // hash.
  for (const auto& [name, bytes] : files) manifest.files.push_back(FileEntry{name, hash::sha256_hex(bytes), bytes.size()});
  // `std::unique` drops only equal neighbours, so the warnings have to be sorted first.
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  manifest.warnings = std::move(warnings);
  manifest.incomplete = std::move(gathered.unfinished);

  const fs::path staged = staging_folder(destination);
  // Run on the spot as a lambda, so that `TRY_VOID` leaves only this block on a failure and the
  // staging folder can still be removed below.
  auto written = [&]() -> Result<void> {
    TRY_VOID(staging::fresh_folder(staged));
    staging::NewFiles writer(staged);
    for (const auto& [name, bytes] : files) TRY_VOID(writer.write(name, bytes));
    // Written last, after every file it lists.
    TRY_VOID(writer.write(kManifestFile, json::pretty(to_json(manifest))));
    return {};
  }();
  if (written) return manifest;
  (void)staging::remove_tree(staged);
  // The staging folder stands for the package: a failure names the package's folder.
  return io(staging::told_as(std::move(written).error(), staged, destination));
}

Exported<void> place(const fs::path& destination) {
  const fs::path staged = staging_folder(destination);
  // The destination may have appeared since `gather` looked, so the move itself decides: it does
  // not replace what is there, and its error says whether that was the cause.
  auto moved = staging::move_into_place(staged, destination);
  if (moved) return {};
  (void)staging::remove_tree(staged);
  if (moved.error().exists) return std::unexpected(ExportError{ExportError::Exists{}});
  return io(oserror::failed("create", destination.string(), moved.error().text));
}

}  // namespace noxel_core::package
