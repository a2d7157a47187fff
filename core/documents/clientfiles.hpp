// Client files: what a plan's finished document and deck become before they reach a client.
//
// `make` turns the final document and the final deck (Markdown written by the AI roles) into a
// Word file, a spreadsheet of the document's tables, a PDF, a PowerPoint deck and, where Keynote
// may be used, a Keynote deck, all in a new folder, in the project's look, without the notes the
// roles wrote for each other. It never writes over anything: the destination must be new. What
// cannot be made is reported as a note while the other files are still made; only a few
// conditions stop the whole call, and a call that stops leaves nothing behind.
//
// The making comes in two parts, so that a caller can read what the files need under its own lock
// and do the slow part without it: `prepare` checks and parses the texts (each text is parsed once,
// in the reader process) and touches no file; `write` runs the writers and Typst into the new
// folder. `make` is the two in turn.
//
// The text helpers below are used elsewhere too: the API engine passes every worker answer
// through `document_body`, and the facade lists the open items of a final document with
// `still_open`.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::keynote {
class Runner;
}

namespace noxel_core::office_export {
struct Look;
}

namespace noxel_core::clientfiles {

namespace fs = std::filesystem;

// ---- Sentences ----

inline constexpr std::string_view kSecretBlocked = "Client export blocked: a possible secret was found in its text";
inline constexpr std::string_view kEmptyStep =
    "The {} step's result is empty, so no files were made. Run that step again";
inline constexpr std::string_view kAlreadyExists = "{} already exists. Nothing was overwritten";
inline constexpr std::string_view kDocumentNotesLeftOut = "The notes for the team were left out of the document";
inline constexpr std::string_view kDeckNotesLeftOut = "The notes for the team were left out of the deck";
inline constexpr std::string_view kWordNotMade = "The Word file was not made: {}";
inline constexpr std::string_view kExcelNotMade = "The Excel file was not made: {}";
inline constexpr std::string_view kNoTypst = "The PDF needs Typst, which was not found";
inline constexpr std::string_view kPdfNotMade = "The PDF was not made: {}";
inline constexpr std::string_view kDeckNotMade = "The deck was not made: {}";
inline constexpr std::string_view kKeynoteNotMade = "The Keynote deck was not made: {}";
inline constexpr std::string_view kKeynoteNotChecked = "The Keynote deck was made but not checked: {}";
inline constexpr std::string_view kKeynoteMatches = "The Keynote deck was read back: all {} slides match";
inline constexpr std::string_view kKeynoteDiffers = "The Keynote deck differs from the slides: {}";

// The folder inside the destination that holds the PDF's and the Keynote deck's working files
// while `make` runs.
inline constexpr std::string_view kWorkFolder = ".work";

// ---- The maker ----

// The programs the maker may use.
struct Tools {
  std::optional<fs::path> typst;  // a Typst program that answered its version check
  bool keynote = false;           // whether the Keynote deck may be made

  // The first Typst candidate (the application's `binaries` folder first) that answers
  // `--version`; `keynote` is always false here: callers set it.
  static Tools detect(const fs::path& home);

  bool operator==(const Tools&) const = default;
};

// One file that was made; `kind` is "word", "sheet", "pdf", "deck" or "keynote".
struct Made {
  fs::path path;
  std::string kind;

  bool operator==(const Made&) const = default;
};

// What a call made, in order, and the notes for the person, in the order they arose.
struct Files {
  std::vector<Made> made;
  std::vector<std::string> notes;

  bool operator==(const Files&) const = default;
};

// The texts of one call, checked and parsed, ready for the writers. Copies share what was parsed.
struct Prepared {
  struct Parsed;
  std::shared_ptr<const Parsed> parsed;
};

// Checks and parses the final `document` and `deck` (either may be absent) under `title` and
// `subtitle`, touching no file: stops with a sentence for a possible secret (in any of the four),
// then for a blank or unparsable document, then for a blank or unparsable deck. Each text is
// parsed once; every writer of `write` reads that one parse.
Result<Prepared> prepare(std::string_view title, std::string_view subtitle, const std::optional<std::string>& document,
                         const std::optional<std::string>& deck);

// Whether a refusal of `prepare` is the texts' own (they would be refused the same way again: too
// long, too complex, a possible secret), rather than one of the moment (the reader could not be
// started, or died while it read them), which the same texts may not meet again.
bool texts_own_refusal(std::string_view sentence);

// Whether a note of `write` says that a file was not made for a reason of the moment (Typst ran past
// its time limit, as on a busy machine), which making it again may not meet.
bool momentary_note(std::string_view note);

// Makes the client files of what was prepared in the new folder `destination`, in `look`, named
// after `slug(title)`. Stops with a sentence for an existing destination before the folder is
// created; and, after it, for a folder or PDF logo the system refuses to create, and then removes
// the folder with whatever was made in it. The destination is made inside its parent opened
// without following a link: a linked parent is refused with "{parent} is a symbolic link", so no
// file goes elsewhere through it. The working folder ".work" is removed on every way out. The
// Keynote deck is built and read back through `keynote`.
Result<Files> write(const Tools& tools, const fs::path& destination, const Prepared& prepared,
                    const office_export::Look& look);
Result<Files> write(const Tools& tools, const fs::path& destination, const Prepared& prepared,
                    const office_export::Look& look, const keynote::Runner& keynote);

// `prepare`, then `write` in the look of the project that holds `destination`
// (look::for_export).
Result<Files> make(const Tools& tools, const fs::path& destination, std::string_view title, std::string_view subtitle,
                   const std::optional<std::string>& document, const std::optional<std::string>& deck);
Result<Files> make(const Tools& tools, const fs::path& destination, std::string_view title, std::string_view subtitle,
                   const std::optional<std::string>& document, const std::optional<std::string>& deck,
                   const keynote::Runner& keynote);

// ---- Text helpers ----

// The file-name stem of the client files: the title lower-cased (full Unicode), every character
// that is not an ASCII letter or digit made "-", then the non-empty pieces between "-" joined by
// one "-". "Q3 Report: Café & Bar" gives "q3-report-caf-bar"; a title without ASCII letters or
// digits gives an empty stem.
std::string slug(std::string_view title);

// The Markdown inside one outer Markdown code fence of a model's answer, or the answer unchanged.
//
// The answer, trimmed of surrounding white space, must open with a line that is exactly "```md"
// or "```markdown" (trailing carriage returns aside) and end with a line that is "```" after
// trimming, with something other than white space between them and no line inside that is
// itself a backtick fence (an inner code block would make the outer fence ambiguous). Then the
// text between the two fence lines is given back as it stands; otherwise the answer as given.
std::string document_body(std::string_view text);

// A Markdown heading line's level (1 to 6) and its trimmed text: leading white space, then 1 to 6
// "#" and one space. None for any other line ("#" alone, seven "#", "#" and a tab).
std::optional<std::pair<int, std::string>> heading_level(std::string_view line);

// A leading level-1 heading (after blank lines) and the lines after it joined by "\n", untrimmed;
// or no title and the text unchanged.
std::pair<std::optional<std::string>, std::string> take_title(std::string_view text);

// The lines of the first section headed "still open before sending" (trailing colons and the case
// of A to Z aside) in the document body, up to the next heading of its level or above, joined and
// trimmed; empty when there is none.
std::string still_open(std::string_view text);

// The words of a line without its quote and list markers, emphasis marks and trailing colons:
// "> - **Source warnings:**" gives "Source warnings".
std::string plain_words(std::string_view line);

// Whether the text is "source warning", "source warnings" or "still open before sending" (the
// case of A to Z aside).
bool is_warning_words(std::string_view text);

// The document body without what the roles wrote for each other: sections headed by an internal
// phrase (with their subsections), label lines naming one and what follows them, HTML comments
// and "Tooling used" lines. Fenced code is kept as it stands. The text ends in one "\n".
struct Stripped {
  std::string text;
  bool removed = false;

  bool operator==(const Stripped&) const = default;
};
Stripped strip_internal(std::string_view text);

}  // namespace noxel_core::clientfiles
