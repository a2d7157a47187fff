// Small state files of a project, each read from the bytes as its file: byte 0 picks which one
// (0 notes.json, 1 exercise.json, 2 the spending book; others wrap round). What opens once opens
// again the same, also after the reader saved it, and a note added to opened notes gets an id that
// none of them had.
#include "providers/spend.hpp"
#include "stage/exercise.hpp"
#include "stage/notes.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto project = fuzz::scratch();
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      fuzz::write_file(project / "notes.json", rest);
      const auto notes = notes::Notes::open(project);
      if (!notes) return 0;
      (void)notes->instructions("draft");
      fuzz::check(notes->save().has_value(), "opened notes can be saved");
      const auto again = notes::Notes::open(project);
      fuzz::check(again.has_value() && again->notes() == notes->notes() && again->next() == notes->next(),
                  "saved notes open the same");
      auto more = *again;
      const auto added = more.add("", "A note added by the fuzz run.", 1);
      if (!added) return 0;
      for (const auto& n : notes->notes()) fuzz::check(n.id != added->id, "a new note gets an id no stored note has");
      return 0;
    }
    case 1: {
      fuzz::write_file(project / "exercise.json", rest);
      const auto rules = exercise::load(project);
      if (!rules) return 0;
      const auto again = exercise::load(project);
      fuzz::check(again.has_value() && *again == *rules, "the rules load the same twice");
      return 0;
    }
    default: {
      const auto path = project / "spend.json";
      fuzz::write_file(path, rest);
      const auto book = spend::SpendBook::open(path);
      if (!book) return 0;
      const auto again = spend::SpendBook::open(path);
      fuzz::check(again.has_value() && again->cap == book->cap && again->spent == book->spent &&
                      again->held.empty() && again->unknown_charges == book->unknown_charges,
                  "a book opens the same after its holds were settled");
      return 0;
    }
  }
}
