// What every Office reader gives back: the text page by page, and notes on what was left out or
// may mislead. Shared by the readers of the current formats and of the 97-2003 ones.
//
// Every reader keeps one text budget per document: however a file is built (one part or string
// named many times, a row of copies of one long string), its pages together hold at most
// `kDocumentTextBudget` bytes. A reader stops reading once the budget is spent and says so with
// `kTextCutNote`, its last note.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_core::office {

struct DocText {
  // A Word document gives one page; a presentation one per slide, in slide order; a workbook one
  // per sheet read.
  std::vector<std::string> pages;
  // Finished sentences on what was left out or may mislead, in the reader's fixed order.
  std::vector<std::string> notes;
};

// The most text one document gives, over all its pages (4 MiB).
inline constexpr std::size_t kDocumentTextBudget = 4ull << 20;
// The note of a document whose text reached the budget.
inline constexpr std::string_view kTextCutNote = "The text was cut because the file is very long";
// The note of a document whose parts hold more than its archive may decode (the ZIP reader's
// decoding budget): the parts past that point were read cut short or not at all. It comes before
// `kTextCutNote` when both are given.
inline constexpr std::string_view kUnpackCutNote = "The text was cut because the file is very large when unpacked";

// The longest start of `s` of at most `most` bytes that does not end inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t most);

// What is left of one document's text budget, and whether text was left out for want of it.
class TextBudget {
 public:
  explicit TextBudget(std::size_t bytes = kDocumentTextBudget) : left_(bytes) {}

  std::size_t left() const { return left_; }
  bool spent() const { return left_ == 0; }
  // Some text was left out.
  bool cut() const { return cut_; }
  void mark_cut() { cut_ = true; }

  // Keeps of `page` what fits in what is left (cut at a character boundary) and spends it;
  // marks the document cut when anything was left out.
  void take(std::string& page);
  // Adds `kTextCutNote` when text was left out and the notes do not hold it yet.
  void add_note(std::vector<std::string>& notes) const;

 private:
  std::size_t left_;
  bool cut_ = false;
};

// Holds the pages of any reader to the budget: pages past it are cut or emptied and the note is
// added. Readers keep the budget as they read; this is the last line, so no path can make a
// document's text grow past it.
void keep_budget(DocText& doc);

// Adds the note for `count` things left out or kept: `one` when the count is 1, otherwise `many`
// with the count in place of its "{}"; nothing when the count is 0.
void add_count_note(std::vector<std::string>& notes, std::uint64_t count, std::string_view one, std::string_view many);

// One comma-separated field of a workbook's text (current and old formats alike): quoted, with
// inner quotes doubled, when the text holds a line feed, a carriage return, a double quote or a
// comma; otherwise as it is (also when empty).
std::string csv_cell(std::string_view text);

// `csv_cell` of the text, kept to its first `most` bytes (cut at a character boundary), so a
// field costs no more than the room it can take whatever the text's length: no byte of the text
// past the first `most` is looked at, so a text that does not fit is quoted only when its part
// within them needs it. `cut` tells whether anything was left out.
std::string csv_cell_within(std::string_view text, std::size_t most, bool& cut);

}  // namespace noxel_core::office
