// The text of a step's result: one artifact file for the window, the finished work that the final
// files are made from with the fingerprint of what shapes them, and a result saved as Markdown
// into a folder the person chooses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "documents/look.hpp"
#include "documents/office_export.hpp"
#include "review/package.hpp"
#include "store/workspace.hpp"
#include "textsafety/redact.hpp"
#include "textsafety/secrets.hpp"
#include "util/artifact_name.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/staging.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace say {

std::string not_artifact_file_name(std::string_view name) {
  return fmt::format("{} is not an artifact file name", text::debug_quote(name));
}
std::string no_artifact(std::string_view name) { return fmt::format("no artifact named {}", text::debug_quote(name)); }
std::string no_plan_step(std::string_view stage) { return fmt::format("there is no step {}", text::debug_quote(stage)); }
constexpr std::string_view kNoResultYet = "this step has no result yet";
constexpr std::string_view kSecretInResult = "Not saved: the result contains what looks like a secret";
constexpr std::string_view kTooManyNames = "too many files of that name in the folder";

}  // namespace say

namespace {

// What the client files are made with; part of every fingerprint, so a change of the writers
// changes every fingerprint. Exactly 47 ASCII characters.
constexpr std::string_view kClientFormatTag = "fernhive client files v4: docx pptx xlsx writer";
static_assert(kClientFormatTag.size() == 47);

// Counted in characters, not bytes: a base of 100 two-byte letters is still allowed.
constexpr std::size_t kLongestSavedBase = 100;
// The plain name counts as the first, so the last one tried ends in 999.
constexpr int kMostSavedCopies = 999;

// The newest artifacts.json entry of a step (by the artifact name of its id), or null.
const json::Value* newest_entry_of(const std::vector<json::Value>& records, std::string_view stage) {
  const std::string name = artifact_name(stage);
  // Walked from the end because later results are added at the end, so the first match is the
  // newest. The pointer refers into `records`, which must outlive its use.
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (!record->is_object()) continue;
    auto named = record->find("name");
    if (named != record->end() && named->is_string() && named->get<std::string>() == name) return &*record;
  }
  return nullptr;
}

std::optional<std::string> text_member(const json::Value& record, const char* key) {
  auto found = record.find(key);
  // A member of another type is treated like a missing one, so a damaged record does not cause an
  // exception here.
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Besides the characters below 0x20 this takes 0x7f to 0x9f, the delete character and the second
// block of control characters.
bool is_control_scalar(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

std::string controls_as_spaces(std::string_view text_in) {
  std::string out;
  // One space for each control character, without joining them, so "a/b\nnext" becomes "a/b next".
  for (char32_t c : text::scalars(text_in)) text::append_utf8(out, is_control_scalar(c) ? U' ' : c);
  return out;
}

// The folder as typed: trimmed, quotes removed at both ends, "~/" made the home folder.
fs::path typed_folder(std::string_view typed, const fs::path& home) {
  // The outer spaces go first, since a space after the closing quote would hide it. The quotes go
  // before "~/" is looked for, so '~/Desktop' in quotes still leads to the home folder.
  std::string_view cut = text::trim(typed);
  while (!cut.empty() && (cut.front() == '"' || cut.front() == '\'')) cut.remove_prefix(1);
  while (!cut.empty() && (cut.back() == '"' || cut.back() == '\'')) cut.remove_suffix(1);
  if (cut.starts_with("~/")) return home / std::string(cut.substr(2));
  return fs::path(std::string(cut));
}

}  // namespace

// Builds a file name without its ending. Runs of characters other than letters, digits, - and _
// become one space: project "demo" with the title "Plan: a/b\nnext" gives "demo - Plan a b next".
std::string saved_file_base(std::string_view project, std::string_view title) {
  const std::string joined = fmt::format("{} - {}", project, title);
  std::string spaced;
  bool pending_space = false;
  for (char32_t c : text::scalars(joined)) {
    const bool kept = text::is_alphanumeric(c) || c == U'-' || c == U'_';
    if (!kept) {
      pending_space = true;
      continue;
    }
    // The space is written only when another kept character follows, so marks at the start or the
    // end leave none behind.
    if (pending_space && !spaced.empty()) spaced.push_back(' ');
    pending_space = false;
    text::append_utf8(spaced, c);
  }
  return text::cut(spaced, kLongestSavedBase);
}

Result<std::string> App::read_artifact(std::string_view file) const {
  if (!studio) return fail(std::string(kNoProject));
  // Must come before the name is joined to the folder, or "../x.md" would reach a file outside
  // artifacts.
  if (!workspace::Project::artifact_file_name(file)) return fail(say::not_artifact_file_name(file));
  if (auto seen = fd::status(studio->project().root() / "artifacts" / std::string(file)); !seen || !S_ISREG(seen->st_mode))
    return fail(say::no_artifact(file));
  std::string read = TRY(studio->project().read_artifact(file));
  // Scrubbed on the way out; the file stays as it is. finished_work and save_result_to_folder read
  // through this method, so they get the scrubbed text as well.
  if (presentation) return redact::scrub_str(read, *presentation);
  return read;
}

// The fingerprint is taken from recorded hashes and settings, not from the texts read, so
// presentation mode does not change it. The order of the updates is part of the result: moving one
// changes the fingerprints.
Result<FinishedWork> App::finished_work() const {
  if (!studio) return fail(std::string(kNoProject));
  const auto records = TRY(studio->project().artifacts());
  const auto& plan = studio->plan();
  hash::Sha256 digest;
  digest.update(kClientFormatTag);
  if (plan && plan->keynote) digest.update("keynote");
  const fs::path folder = studio->project().root();
  if (auto saved = look::load(folder); saved && *saved) {
    const auto& kept = **saved;
    // A saved entry without a look adds "null", which keeps it apart from no saved entry at all,
    // where nothing is added.
    digest.update(kept.look ? office_export::look_json(*kept.look) : std::string("null"));
    if (auto logo = look::logo(folder)) digest.update(*logo);
  }
  FinishedWork work;
  // An entry without a hash is passed over altogether and gives no text either, so a text is not
  // handed out when the fingerprint does not cover it.
  auto take = [&](const std::optional<std::string>& stage, std::optional<std::string>& into) {
    if (!stage) return;
    const json::Value* entry = newest_entry_of(records, *stage);
    if (!entry) return;
    auto sha = text_member(*entry, "sha256");
    if (!sha) return;
    // Added before the file is read: a result that cannot be read leaves its text empty but still
    // counts in the fingerprint.
    digest.update(*sha);
    auto file = text_member(*entry, "file");
    if (!file) return;
    if (auto read = read_artifact(*file)) into = std::move(*read);
  };
  if (plan) {
    take(package::final_step(*plan, records), work.document);
    take(package::final_deck(*plan, records), work.deck);
  }
  work.fingerprint = digest.hex_digest();
  return work;
}

Result<std::string> App::save_result_to_folder(std::string_view stage, std::string_view folder,
                                               const fs::path& home, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  const auto& plan = studio->plan();
  const plan::Stage* step = nullptr;
  if (plan)
    for (const auto& s : plan->stages)
      if (s.id == stage) step = &s;
  // The plan decides, not the records: a result stored under an id that the plan does not have
  // cannot be saved.
  if (!step) return fail(say::no_plan_step(stage));
  const std::string title = step->title;
  const auto records = TRY(studio->project().artifacts());
  const auto file = newest_result_file(records, artifact_name(stage));
  if (!file) return fail(std::string(say::kNoResultYet));
  const std::string body = TRY(read_artifact(*file));
  const auto found = secrets::scan(body);
  // Personal data may go into the person's own folder, but a single finding of another kind stops
  // the save. With no findings all_of is true. This runs before the folder is touched, so a
  // refusal leaves no file.
  if (!std::ranges::all_of(found, [](const secrets::Finding& f) { return f.personal; }))
    return fail(std::string(say::kSecretInResult));

  const fs::path target = typed_folder(folder, home);
  // The link itself is looked at, so a target that is a link to a folder is refused as not being a
  // folder.
  auto seen = fd::look(target);
  if (!seen) return fail(fmt::format("there is no folder at {}", target.string()));
  if (!S_ISDIR(seen->st_mode)) return fail(fmt::format("{} is not a folder", target.string()));

  const std::string project_name = studio->project().root().filename().string();
  const std::string base = saved_file_base(project_name, title);
  // Control characters are replaced in the header, so a line break in a title cannot end its line
  // and begin another field. The body is added unchanged.
  const std::string content = fmt::format("---\nsource: Fernhive\nproject: {}\nstep: {}\n---\n\n{}",
                                          controls_as_spaces(project_name), controls_as_spaces(title), body);
  // The folder as the person named it (a link there is theirs to follow); the file is made new
  // and whole inside it under the first free name.
  auto into = folder::Folder::open_following(target);
  if (!into) return fail(oserror::failed("open", target.string(), errno));
  // A file made for the person outside the app data folder: made as any program makes it there.
  auto placed = staging::place_free(*into, base, ".md", content, kMostSavedCopies, fd::kChosenFile);
  // Running out of names is told apart from a failing write, which is reported with the name of
  // the file that was tried.
  if (!placed && placed.error().all_taken) return fail(std::string(say::kTooManyNames));
  if (!placed)
    return fail(oserror::failed("write", (target / placed.error().name).string(), placed.error().text));
  const fs::path path = target / *placed;
  // Recorded only after the file is in place, so the journal does not name a save that failed. The
  // entry holds the file name and the step, not the folder.
  json::Value payload = json::Value::object();
  payload["file"] = path.filename().string();
  payload["stage"] = std::string(stage);
  TRY(studio->journal().append("result.saved_to_folder", payload, clock::stamp(now)));
  return text::valid_utf8(path.string());
}

}  // namespace noxel_core::app
