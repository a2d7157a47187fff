/*
 * Keeps a project's notes, or the memory notes, as a list in one JSON file and turns them into
 * instruction texts for prompts. A store is read whole, changed in memory and written back whole;
 * add and replace save by themselves, while remove leaves that to the caller. The stored `next`
 * number outlives the notes, which is what keeps a removed note's id from being given again. The
 * three instruction texts share one renderer and differ in their heading and in which notes they
 * let through.
 */
#include "stage/notes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "store/note_check.hpp"
#include "store/workspace.hpp"
#include "util/fileio.hpp"
#include "util/json.hpp"
#include "util/numbering.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::notes {
namespace {

// These messages and the blocks below are format patterns filled through fmt::runtime, so their
// placeholders are not checked when compiling. A stray brace would throw when the text is made.
constexpr std::string_view kFull = "a project keeps at most {} notes. Remove one first";
constexpr std::string_view kNoSuchNote = "there is no note {}";
constexpr std::string_view kNoNumberLeft = "no note number is left: the numbers are used up. Nothing was added";
constexpr std::string_view kIdTaken = "the next note id {} is already in use. Nothing was added";

constexpr std::string_view kProjectBlock =
    "Instructions from the person who owns this project. Follow them. Where they differ from the step "
    "description above, they win:\n{}";
constexpr std::string_view kCheckerBlock =
    "The owner of this project gave these instructions to the steps that did the work. They are the owner's own "
    "decisions, not claims from the files, so a fact that comes only from them is not a fault in the files and "
    "is not unsupported. Check that the work followed them:\n{}";
constexpr std::string_view kEverywhereBlock =
    "Things the person who owns this project asked to be remembered in all their projects. Follow them unless "
    "this project's own instructions say otherwise:\n{}";

// The number of a note id: "n" and decimal digits that fit 64 bits; none for any other id.
std::optional<std::uint64_t> note_number(std::string_view id) {
  if (!id.starts_with('n')) return std::nullopt;
  // "n5" gives 5. "n", "x9" and "n+8" give no number, so such ids do not count when the next one
  // is chosen.
  return numbering::decimal(id.substr(1));
}

// All four fields must be there. One incomplete note fails the reading of the whole file, so a
// later save cannot silently drop it.
Result<Note> read_note(const json::Value& v) {
  Note note;
  TRY_VOID(json::read_record(v, "struct Note",
                             {
                                 {"id", true, [&](const json::Value& x) -> Result<void> { note.id = TRY(json::read_string(x)); return {}; }},
                                 {"stage", true, [&](const json::Value& x) -> Result<void> { note.stage = TRY(json::read_string(x)); return {}; }},
                                 {"text", true, [&](const json::Value& x) -> Result<void> { note.text = TRY(json::read_string(x)); return {}; }},
                                 {"at", true, [&](const json::Value& x) -> Result<void> { note.at = TRY(json::read_u64(x)); return {}; }},
                             }));
  return note;
}

// One line per note, every line feed of its text made a space.
template <typename Line>
std::string render(const std::vector<Note>& notes, std::string_view block, Line&& line) {
  std::string lines;
  for (const auto& note : notes) {
    std::optional<std::string> made = line(note);
    // `line` decides which notes qualify by returning nothing for the others. The separator goes
    // in before a line and not after it, so skipped notes leave no blank lines.
    if (!made) continue;
    if (!lines.empty()) lines += '\n';
    lines += *made;
  }
  // Without a qualifying note the heading is left out too, so the caller gets an empty string and
  // not a heading with nothing under it.
  if (lines.empty()) return {};
  return fmt::format(fmt::runtime(block), lines);
}

// Keeps a note of several lines inside its own "- " item, so that its second line does not look
// like a separate instruction.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

}  // namespace

std::string Notes::fault(std::string_view description) const { return fmt::format("{}: {}", name_, description); }

Result<Notes> Notes::read(fs::path path, std::string name) {
  Notes store(std::move(path), std::move(name));
  // `name` has been moved into the store by now, so it is taken from there.
  const json::FileOptions options{.refuse_duplicates = true, .name = store.name_};
  auto value = TRY(json::read_file(store.path_, fileio::kSettingsBytes, options));
  // A missing file is not an error: the store starts with no notes and `next` at 0, and the first
  // add creates the file.
  if (!value) return store;
  auto read = json::read_record(
      *value, "struct File",
      {
          {"next", true, json::into(store.next_, json::read_u64)},
          {"notes", true, json::into(store.notes_, [](const json::Value& x) { return json::read_seq<Note>(x, read_note); })},
      });
  if (!read) return fail(json::content_failure(store.path_, options, read.error()));
  return store;
}

Result<Notes> Notes::open(const fs::path& project) { return read(project / "notes.json", "notes.json"); }

Result<Notes> Notes::open_everywhere(const fs::path& app_data) { return read(app_data / "memory.json", "memory.json"); }

Result<std::vector<Note>> Notes::everywhere_for(const fs::path& project) {
  // A path that ends in a separator has an empty file name. Taking its parent first makes
  // "projects/p1/" and "projects/p1" the same folder.
  fs::path folder = project.has_filename() ? project : project.parent_path();
  fs::path parent = folder.parent_path();
  // The test looks at the path text alone. For a project elsewhere it returns before memory.json
  // is opened, so a broken memory file cannot fail that project.
  if (parent.filename() != "projects") return std::vector<Note>{};
  Notes memory = TRY(open_everywhere(parent.parent_path()));
  return std::move(memory.notes_);
}

Result<std::string> Notes::check(std::string_view input) { return note_check::check(input); }

Result<Note> Notes::add(std::string_view stage, std::string_view text, std::uint64_t at) {
  // The text is checked before the limit, so an empty text in a full store is reported as empty.
  std::string cleaned = TRY(check(text));
  if (notes_.size() >= kMaxNotes) return fail(fmt::format(fmt::runtime(kFull), kMaxNotes));
  // One above the last number given and every number in use: a stored `next` that fell behind the
  // notes (a file edited by hand) or reached the top never gives an id twice.
  std::vector<std::string_view> in_use;
  // The views point into the ids held by notes_, so they may be used only until the push_back
  // below.
  in_use.reserve(notes_.size());
  for (const auto& note : notes_) in_use.push_back(note.id);
  auto id = numbering::next_id("n", in_use, note_number, next_);
  if (!id) {
    if (id.error().why == numbering::NoId::Why::UsedUp) return fail(std::string(kNoNumberLeft));
    return fail(fmt::format(fmt::runtime(kIdTaken), id.error().id));
  }
  // Must come before the next line, which moves the id away. With `next` 1 and a note n3, the new
  // id is n4 and `next` becomes 4.
  next_ = *note_number(*id);
  notes_.push_back(Note{std::move(*id), std::string(stage), std::move(cleaned), at});
  // The note is already in memory here. After a failed save the store no longer matches its file.
  TRY_VOID(save());
  return notes_.back();
}

Result<Note> Notes::replace(std::string_view id, std::string_view text, std::uint64_t at) {
  // The text is checked before the id is looked up, so a bad text is reported even for an unknown
  // id. The id and the step stay as they were.
  std::string cleaned = TRY(check(text));
  for (auto& note : notes_) {
    if (note.id != id) continue;
    note.text = std::move(cleaned);
    note.at = at;
    TRY_VOID(save());
    return note;
  }
  return fail(fmt::format(fmt::runtime(kNoSuchNote), text::debug_quote(id)));
}

bool Notes::remove(std::string_view id) {
  // `next_` is left alone, so once the caller saves, the removed number stays used up.
  return std::erase_if(notes_, [&](const Note& note) { return note.id == id; }) > 0;
}

Result<void> Notes::save() const {
  // The ordered type writes keys in the order they are set here, and the tests compare the file
  // byte for byte.
  json::Ordered file = json::Ordered::object();
  file["next"] = next_;
  json::Ordered list = json::Ordered::array();
  for (const auto& note : notes_) {
    json::Ordered o = json::Ordered::object();
    o["id"] = note.id;
    o["stage"] = note.stage;
    o["text"] = note.text;
    o["at"] = note.at;
    list.push_back(std::move(o));
  }
  file["notes"] = std::move(list);
  auto written = workspace::write_atomic(path_, json::pretty(file));
  if (!written) return fail(fault(written.error()));
  return {};
}

std::string Notes::instructions(std::string_view stage) const {
  return render(notes_, kProjectBlock, [&](const Note& note) -> std::optional<std::string> {
    // Notes for every step and notes for this step qualify, in file order.
    if (!note.stage.empty() && note.stage != stage) return std::nullopt;
    return "- " + one_line(note.text);
  });
}

std::string Notes::decisions_for_checker(std::string_view stage) const {
  return render(notes_, kCheckerBlock, [&](const Note& note) -> std::optional<std::string> {
    // The exact opposite of the condition in instructions(): for a given step, each note lands in
    // one of the two texts and not in both. Each line names the step it was meant for.
    if (note.stage.empty() || note.stage == stage) return std::nullopt;
    return fmt::format("- for the step {}: {}", note.stage, one_line(note.text));
  });
}

std::string Notes::everywhere_instructions(const std::vector<Note>& notes) {
  // No step is looked at here: every note handed in is rendered, even one with a step set.
  return render(notes, kEverywhereBlock, [](const Note& note) -> std::optional<std::string> {
    return "- " + one_line(note.text);
  });
}

}  // namespace noxel_core::notes
