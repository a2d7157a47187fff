// Owner notes (the open project's notes.json, journaled) and memory notes (memory.json in the app
// data folder, for every project, not journaled). The notes store checks the text and the limits
// and writes the file; a journal event follows only a written owner-note change.
#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "stage/notes.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace say {

std::string no_step(std::string_view stage) {
  return fmt::format("there is no step {} in the plan", text::debug_quote(stage));
}
std::string no_note(std::string_view id) { return fmt::format("there is no note {}", text::debug_quote(id)); }

}  // namespace say

json::Value note_json(const notes::Note& note) {
  json::Value v = json::Value::object();
  v["id"] = note.id;
  v["stage"] = note.stage;
  v["text"] = note.text;
  v["at"] = note.at;
  return v;
}

// A one-part relative path such as "projects" has no parent, and a root such as "/" is its own
// parent; both are refused, as neither has a folder above it to hold the data.
Result<fs::path> data_folder(const fs::path& projects) {
  if (!projects.has_parent_path() || projects.parent_path() == projects) return fail(std::string(say::kNoDataFolder));
  return projects.parent_path();
}

namespace {

// {id, stage, text}: what the journal keeps of an owner-note change.
json::Value note_event(const notes::Note& note) {
  json::Value v = json::Value::object();
  v["id"] = note.id;
  v["stage"] = note.stage;
  v["text"] = note.text;
  return v;
}

}  // namespace

// An empty `stage` makes a note for the whole project. Any other must equal the id of a step in
// the current plan, case included, so without a plan every step is refused.
Result<json::Value> App::add_note(std::string_view stage, std::string_view text, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  if (!stage.empty()) {
    const auto& plan = studio->plan();
    bool known = plan && std::ranges::any_of(plan->stages, [&](const plan::Stage& s) { return s.id == stage; });
    if (!known) return fail(say::no_step(stage));
  }
  // The file is opened anew for each change, so no copy of the notes is held in App between calls.
  notes::Notes file = TRY(notes::Notes::open(studio->project().root()));
  notes::Note note = TRY(file.add(stage, text, now));
  // Reached only once the store has accepted the note: a refused text or a full list returns above
  // and leaves no event.
  TRY(studio->journal().append("note.added", note_event(note), clock::stamp(now)));
  return note_json(note);
}

// The caller gives no step, so the event and the answer take it from the note the store returns.
// An unknown id is refused by the store before anything is journaled.
Result<json::Value> App::replace_note(std::string_view id, std::string_view text, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  notes::Notes file = TRY(notes::Notes::open(studio->project().root()));
  notes::Note note = TRY(file.replace(id, text, now));
  TRY(studio->journal().append("note.updated", note_event(note), clock::stamp(now)));
  return note_json(note);
}

// Removing changes only the loaded list, so save() has to follow, and the event comes after both.
// An unknown id returns before the save and leaves the file untouched.
Result<void> App::remove_note(std::string_view id, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  notes::Notes file = TRY(notes::Notes::open(studio->project().root()));
  if (!file.remove(id)) return fail(say::no_note(id));
  TRY_VOID(file.save());
  // The event carries the id alone, unlike those for added and updated notes.
  json::Value payload = json::Value::object();
  payload["id"] = std::string(id);
  TRY(studio->journal().append("note.removed", payload, clock::stamp(now)));
  return {};
}

// Needs the projects folder's parent but no open project. Without a memory.json the list is empty,
// not an error.
Result<json::Value> App::memory_list() const {
  fs::path folder = TRY(data_folder(root));
  notes::Notes file = TRY(notes::Notes::open_everywhere(folder));
  json::Value list = json::Value::array();
  for (const auto& note : file.notes()) list.push_back(note_json(note));
  return list;
}

// A `replace_id` that is set always means replace, so an unknown id fails and does not fall back
// to adding. New memory notes get an empty `stage`, as they belong to no plan.
Result<json::Value> App::memory_save(std::string_view text, std::optional<std::string_view> replace_id,
                                     std::uint64_t now) {
  fs::path folder = TRY(data_folder(root));
  notes::Notes file = TRY(notes::Notes::open_everywhere(folder));
  notes::Note note = replace_id ? TRY(file.replace(*replace_id, text, now)) : TRY(file.add("", text, now));
  return note_json(note);
}

// As with owner notes, an unknown id returns before save() and the file keeps its bytes.
Result<void> App::memory_remove(std::string_view id) {
  fs::path folder = TRY(data_folder(root));
  notes::Notes file = TRY(notes::Notes::open_everywhere(folder));
  if (!file.remove(id)) return fail(say::no_note(id));
  return file.save();
}

}  // namespace noxel_core::app
