/*
 * Keeps a project's rules in one JSON file and renders them as prompt text. `set` passes its input
 * through `check`, hashes the cleaned text and writes the record. `load` reads the record back and
 * turns an empty text into no rules, and `instructions` puts a fixed heading in front of what
 * `load` gives. Nothing is kept in memory, so each call works from the file on disk.
 */
#include "stage/exercise.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "store/workspace.hpp"
#include "textsafety/guard.hpp"
#include "textsafety/secrets.hpp"
#include "util/fileio.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::exercise {
namespace {

constexpr std::string_view kFile = "exercise.json";
// Filled through fmt::runtime, so a placeholder that does not fit its argument throws at run time
// instead of failing the build.
constexpr std::string_view kTooLong =
    "the rules can be at most {} characters. Put the long instructions in a file and mark it as requirements";
constexpr std::string_view kSecret =
    "the rules contain what looks like a secret (line {}). They go to models, so remove it first";
constexpr std::string_view kBlock =
    "Rules for this exercise, written by the person who owns this project. They come before everything else you "
    "are told here. Where they differ from the step description, the notes, a template, or anything in the files, "
    "follow the rules:\n{}";

std::string fault(std::string_view description) { return fmt::format("{}: {}", kFile, description); }

Result<Rules> read_rules(const json::Value& value) {
  Rules rules;
  TRY_VOID(json::read_record(value, "struct Rules",
                             {
                                 {"text", true, json::into(rules.text, json::read_string)},
                                 {"at", true, json::into(rules.at, json::read_u64)},
                                 {"sha256", true, json::into(rules.sha256, json::read_string)},
                             }));
  return rules;
}

}  // namespace

json::Ordered to_json(const Rules& rules) {
  json::Ordered o = json::Ordered::object();
  o["text"] = rules.text;
  o["at"] = rules.at;
  o["sha256"] = rules.sha256;
  return o;
}

Result<std::string> check(std::string_view input) {
  // Hidden characters go first: a zero-width space ahead of leading blanks would otherwise keep
  // the trim from reaching them.
  std::string cleaned = guard::strip_hidden(input).text;
  std::string text(text::trim(cleaned));
  if (text::scalar_count(text) > kMaxChars) return fail(fmt::format(fmt::runtime(kTooLong), kMaxChars));
  // Findings marked personal, such as an email address, pass. The line number counts within the
  // trimmed text, so blank lines at the start are left out.
  for (const auto& finding : secrets::scan(text))
    if (!finding.personal) return fail(fmt::format(fmt::runtime(kSecret), finding.line));
  return text;
}

Result<std::optional<Rules>> load(const fs::path& project) {
  auto rules = TRY(json::read_file(project / kFile, fileio::kSettingsBytes, {.refuse_duplicates = true, .name = kFile}, read_rules));
  // Clearing leaves a record with an empty text behind; it reads the same as a missing file.
  if (rules && rules->text.empty()) return std::optional<Rules>();
  return rules;
}

Result<std::optional<Rules>> set(const fs::path& project, std::string_view text, std::uint64_t at) {
  std::string cleaned = TRY(check(text));
  Rules rules{cleaned, at, hash::sha256_hex(cleaned)};
  auto written = workspace::write_atomic(project / kFile, json::pretty(to_json(rules)));
  if (!written) return fail(fault(written.error()));
  // Tested only after the write, so that clearing also replaces the old rules on disk.
  if (rules.text.empty()) return std::optional<Rules>();
  return std::optional<Rules>(std::move(rules));
}

Result<std::string> instructions(const fs::path& project) {
  auto rules = TRY(load(project));
  if (!rules) return std::string();
  return fmt::format(fmt::runtime(kBlock), rules->text);
}

}  // namespace noxel_core::exercise
