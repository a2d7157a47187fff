// The project's template look: kept from a starter, a shared template or an edit, shared with
// every project, and cleared. Every way of setting it ends in `keep_template`, which saves the
// look, reads it back and journals "template.set".
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "documents/look.hpp"
#include "documents/office_export.hpp"
#include "sources/sources.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace say {

constexpr std::string_view kNotKept = "the template was not kept";
constexpr std::string_view kNothingToChange = "there is no template to change";
constexpr std::string_view kNothingToShare = "there is no template to save";
constexpr std::string_view kNoSuchTemplate = "there is no such template";
constexpr std::string_view kOriginalMissing = "the original file is missing";
// The id or name goes through debug_quote, so quotation marks inside it come out escaped: no
// "such" is shown as "no \"such\"".
std::string no_source(std::string_view id) { return fmt::format("there is no source {}", text::debug_quote(id)); }
std::string no_starter(std::string_view name) { return fmt::format("there is no starter {}", text::debug_quote(name)); }

}  // namespace say

// Turns a saved look into the JSON that previews, listings and kept templates answer with. The
// seven keys are set every time; an absent look becomes null instead of a missing key, so a reader
// tests the value. An exception thrown while the JSON is built comes back as a failed Result with
// its message.
Result<json::Value> saved_look_view(const look::Saved& saved) {
  try {
    json::Value view = json::Value::object();
    view["name"] = saved.name;
    view["from_id"] = saved.from_id;
    view["from_name"] = saved.from_name;
    view["look"] = saved.look ? json::Value(office_export::look_value(*saved.look)) : json::Value(nullptr);
    view["has_logo"] = saved.has_logo;
    view["outline"] = saved.outline;
    view["style"] = saved.style;
    return view;
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

// Needs no open project: starters come from the program and shared templates from the folder above
// the projects folder, so data/projects gives data.
json::Value App::templates() const {
  const fs::path data = root.parent_path();
  json::Value answer = json::Value::object();
  // Both lists are made before anything is added, so a caller finds an empty array, not a missing
  // key, when there is nothing to list.
  answer["starters"] = json::Value::array();
  answer["shared"] = json::Value::array();
  auto add = [](json::Value& list, const std::string& id, const look::Saved& saved) {
    auto view = saved_look_view(saved);
    // An entry that cannot be shown is left out, so the others are still listed.
    if (!view) return;
    json::Value item = json::Value::object();
    item["id"] = id;
    item["template"] = std::move(*view);
    list.push_back(std::move(item));
  };
  for (const auto& [id, saved] : look::starters()) add(answer["starters"], id, saved);
  for (const auto& [id, saved] : look::list_shared(data)) add(answer["shared"], id, saved);
  return answer;
}

// Works from what the source already holds, its text, the open original and the limits, and
// touches no App state. That is what lets a caller run this slow step apart from the app. Each
// read gets a session of its own, limited before the file is handed over.
Result<look::FromFile> TemplateSource::read() const {
  reader::Session reading;
  reading.set_limits(cpu, memory);
  return look::from_file(snapshot, original.descriptor(), reading);
}

Result<look::FromFile> App::template_candidate(std::string_view source_id) const {
  const TemplateSource source = TRY(template_source(source_id));
  return source.read();
}

// Gathers all that a later read needs while the project is open. The checks run from the cheapest
// refusal on: no project, unknown id, missing original; the page text is loaded last.
Result<TemplateSource> App::template_source(std::string_view source_id) const {
  if (!studio) return fail(std::string(kNoProject));
  const fs::path folder = studio->project().root();
  const sources::SourceStore store = TRY(sources::SourceStore::open(folder));
  // Looking the id up in the list first gives an unknown id its own sentence, apart from that of a
  // known source whose file is gone.
  if (std::ranges::none_of(store.snapshots, [&](const sources::Summary& each) { return each.id == source_id; }))
    return fail(say::no_source(source_id));
  const auto original = store.original_path(source_id);
  if (!original) return fail(std::string(say::kOriginalMissing));
  if (auto seen = fd::status(*original); !seen || !S_ISREG(seen->st_mode)) return fail(std::string(say::kOriginalMissing));
  // The stored copy goes to the reader as a descriptor, opened as the check above saw it.
  std::string name;
  // holding fills in name, and the file is then opened by that name within the folder.
  const folder::Folder originals = TRY(folder::Folder::holding(*original, name));
  auto opened = originals.open_regular(name);
  // The file can change between the status check and the open, so a non-regular file found here
  // gets the same sentence as above. Other open errors keep their own message.
  if (!opened && opened.error().kind == fd::ReadError::NotRegular) return fail(std::string(say::kOriginalMissing));
  if (!opened) return fail(opened.error().message);
  // The template is made from the source's text: only this source's pages are read.
  sources::Snapshot snapshot = TRY(store.read(source_id));
  // The project folder travels with the source so that use_template_read can later tell which
  // project it was read from.
  return TemplateSource{folder, std::move(snapshot), sources::SourceFile::adopt(std::move(opened->first), opened->second),
                        template_cpu, template_memory};
}

Result<json::Value> App::template_preview(std::string_view source_id) const {
  const look::FromFile candidate = TRY(template_candidate(source_id));
  return template_preview_of(candidate);
}

Result<json::Value> App::template_preview_of(const look::FromFile& candidate) { return saved_look_view(candidate.saved); }

// Does the whole job in one call. A caller that wants the read on its own goes through
// template_source, read and use_template_read in the same order.
Result<json::Value> App::use_template(std::string_view source_id, bool keep_look, bool keep_sections,
                                      bool keep_style, std::uint64_t now) {
  const TemplateSource source = TRY(template_source(source_id));
  look::FromFile candidate = TRY(source.read());
  return use_template_read(source, std::move(candidate), keep_look, keep_sections, keep_style, now);
}

Result<json::Value> App::use_template_read(const TemplateSource& source, look::FromFile candidate, bool keep_look,
                                           bool keep_sections, bool keep_style, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  // What was read from one project's source is never kept in another.
  if (studio->project().root().lexically_normal() != source.project.lexically_normal())
    return fail(std::string(kElsewhere));
  look::Saved saved = std::move(candidate.saved);
  // A part that is not wanted is emptied, not taken from the template kept before. The name and
  // the source id stay even when all three flags are false.
  if (!keep_look) saved.look.reset();
  if (!keep_sections) saved.outline.clear();
  if (!keep_style) saved.style.clear();
  std::optional<std::string> logo;
  // A logo belongs to the look, so dropping the look drops the picture too.
  if (keep_look && candidate.png) logo = std::move(candidate.png);
  return keep_template(saved, logo, now);
}

// The project check here also serves use_starter and use_shared_template, which make none of their
// own.
Result<json::Value> App::keep_template(const look::Saved& saved, const std::optional<std::string>& logo,
                                       std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  const fs::path folder = studio->project().root();
  TRY_VOID(look::save(folder, saved, logo));
  // The answer and the event are built from what was read back, not from the argument: has_logo,
  // for one, may be true in a candidate whose logo was just dropped.
  const auto loaded = TRY(look::load(folder));
  if (!loaded) return fail(std::string(say::kNotKept));
  // The event records the size and presence of parts, not their contents: an outline of two lines
  // is journaled as 2, a style as true or false.
  json::Value payload = json::Value::object();
  payload["from"] = loaded->from_id;
  payload["look"] = loaded->look.has_value();
  payload["name"] = loaded->name;
  payload["sections"] = loaded->outline.size();
  payload["style"] = !loaded->style.empty();
  TRY(studio->journal().append("template.set", payload, clock::stamp(now)));
  return saved_look_view(*loaded);
}

// Name, outline and style are replaced whole, so an empty style clears the old one. The record of
// where the template came from stays, and keep_look can only drop a look, not add one.
Result<json::Value> App::edit_template(std::string_view name, std::vector<std::string> outline, std::string_view style,
                                       bool keep_look, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  const fs::path folder = studio->project().root();
  auto loaded = TRY(look::load(folder));
  if (!loaded) return fail(std::string(say::kNothingToChange));
  look::Saved edited = std::move(*loaded);
  edited.name = std::string(name);
  edited.outline = std::move(outline);
  edited.style = std::string(style);
  if (!keep_look) edited.look.reset();
  std::optional<std::string> logo;
  // Saving without a logo removes the stored picture, so the present one has to be read and passed
  // along again.
  if (edited.look) logo = look::logo(folder);
  return keep_template(edited, logo, now);
}

// The template is looked up before the project is checked, so an unknown id is reported as such
// even with no project open.
Result<json::Value> App::use_shared_template(std::string_view id, std::uint64_t now) {
  const fs::path data = TRY(data_folder(root));
  const fs::path shared = TRY(look::shared_folder(data, id));
  auto loaded = TRY(look::load(shared));
  if (!loaded) return fail(std::string(say::kNoSuchTemplate));
  return keep_template(*loaded, look::logo(shared), now);
}

// Answers with the id under which the copy was saved, the one use_shared_template and
// delete_shared_template take. Nothing is journaled.
Result<std::string> App::share_template() const {
  if (!studio) return fail(std::string(kNoProject));
  const fs::path folder = studio->project().root();
  auto loaded = TRY(look::load(folder));
  if (!loaded) return fail(std::string(say::kNothingToShare));
  const fs::path data = TRY(data_folder(root));
  return look::save_shared(data, *loaded, look::logo(folder));
}

// Projects that already use the template keep it, since keep_template saved a copy in their own
// folder.
Result<void> App::delete_shared_template(std::string_view id) const {
  const fs::path data = TRY(data_folder(root));
  return look::delete_shared(data, id);
}

// The event is written even when there was no look to remove.
Result<void> App::clear_template_look(std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  TRY_VOID(look::clear(studio->project().root()));
  TRY(studio->journal().append("template.cleared", json::Value::object(), clock::stamp(now)));
  return {};
}

// Matches the starter's id, not its display name. Starters bring no logo, so one kept from an
// earlier template goes away.
Result<json::Value> App::use_starter(std::string_view name, std::uint64_t now) {
  for (const auto& [id, saved] : look::starters())
    if (id == name) return keep_template(saved, std::nullopt, now);
  return fail(say::no_starter(name));
}

}  // namespace noxel_core::app
