// Owner notes and memory notes: standing instructions that the person who owns a project gives
// the AI team. A project note applies to every step of one project or to one step of it
// (`notes.json` in the project folder); a memory note applies to every step of every project
// (`memory.json` in the app data folder, the folder that holds `projects`).
//
// A store is opened for one operation and dropped again. Note text is cleaned before it is stored
// (hidden characters removed, white space trimmed), limited to 2000 characters and refused when
// the secret scanner finds anything but personal data in it, because notes go to models. Files
// are written through the synced atomic writer. The store has no lock: callers hold the app lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/note_check.hpp"
#include "util/result.hpp"

namespace noxel_core::notes {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxNotes = 30;
inline constexpr std::size_t kMaxChars = note_check::kMaxChars;

struct Note {
  std::string id;     // "n" and a number, unique in its file for the life of the file
  std::string stage;  // the step it applies to; empty for every step
  std::string text;   // cleaned, 1 to 2000 characters
  std::uint64_t at = 0;  // Unix seconds of the add or the last replace

  bool operator==(const Note&) const = default;
};

class Notes {
 public:
  // The project's notes.json; a missing file is an empty store. Fails with "notes.json: {fault}".
  static Result<Notes> open(const fs::path& project);
  // The app data folder's memory.json. Fails with "memory.json: {fault}".
  static Result<Notes> open_everywhere(const fs::path& app_data);
  // The memory notes for a project folder inside the folder `projects` of an app data folder;
  // none (and no failure) for a project folder anywhere else.
  static Result<std::vector<Note>> everywhere_for(const fs::path& project);

  // The cleaned text, or why it cannot be a note.
  static Result<std::string> check(std::string_view text);

  // Adds a note for `stage` (empty: every step) and saves; gives the new note. Its id is "n" and one
  // above both the last number given (`next`) and every number in use; refused when no number is
  // left.
  Result<Note> add(std::string_view stage, std::string_view text, std::uint64_t at);
  // Replaces the text of note `id` and saves; gives the changed note.
  Result<Note> replace(std::string_view id, std::string_view text, std::uint64_t at);
  // Drops every note with this id; whether one was dropped. Does not save.
  bool remove(std::string_view id);
  // Writes the file.
  Result<void> save() const;

  // Instruction texts for prompts; empty when no note qualifies.
  std::string instructions(std::string_view stage) const;
  std::string decisions_for_checker(std::string_view stage) const;
  static std::string everywhere_instructions(const std::vector<Note>& notes);

  const std::vector<Note>& notes() const { return notes_; }
  std::uint64_t next() const { return next_; }
  const fs::path& path() const { return path_; }

 private:
  Notes(fs::path path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
  static Result<Notes> read(fs::path path, std::string name);
  std::string fault(std::string_view description) const;

  fs::path path_;
  std::string name_;  // "notes.json" or "memory.json", for messages
  std::vector<Note> notes_;
  std::uint64_t next_ = 0;
};

}  // namespace noxel_core::notes
