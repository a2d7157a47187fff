// The client-file maker: secret gate, checks, then each writer in turn into a new folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "documents/clientfiles.hpp"
#include "documents/deck.hpp"
#include "documents/keynote.hpp"
#include "documents/look.hpp"
#include "documents/office_export.hpp"
#include "documents/pdf_source.hpp"
#include "documents/typst.hpp"
#include "documents/word.hpp"
#include "documents/xlsx.hpp"
#include "store/tools.hpp"
#include "textsafety/secrets.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/oserror.hpp"
#include "util/staging.hpp"
#include "util/text.hpp"

// Test seams, weak and defined by nothing in the shipped program, so there they are never called:
// told before each text is parsed (a test counts the parses), and told the destination once it
// exists, before the first writer (a test holds the making there, or spoils what follows).
extern "C" void noxel_clientfiles_parsing() __attribute__((weak));
extern "C" void noxel_clientfiles_writing(const char* destination) __attribute__((weak));

namespace noxel_core::clientfiles {

// One text parsed under its own title, with the notes its preparing gave, in order.
struct ParsedText {
  std::string title;
  office_export::Document document;
  std::vector<std::string> notes;
};

struct Prepared::Parsed {
  std::string title;
  std::string subtitle;
  std::optional<ParsedText> document;
  std::optional<ParsedText> deck;
};

namespace {

std::string with_reason(std::string_view pattern, std::string_view reason) {
  return fmt::format(fmt::runtime(pattern), reason);
}

bool holds_secret(std::string_view text) {
  for (const auto& finding : secrets::scan(text))
    if (!finding.personal) return true;
  return false;
}

// The text without the roles' notes to each other, parsed under its leading heading (or
// `fallback` without one); refused when it is blank or does not parse. `notes_left_out` is noted
// when notes were taken out, before the parser's warnings.
Result<ParsedText> parse_text(std::string_view step, std::string_view text, const std::string& fallback,
                              std::string_view subtitle, std::string_view notes_left_out) {
  if (text::trim(text).empty()) return fail(with_reason(kEmptyStep, step));
  const Stripped stripped = strip_internal(text);
  const auto [heading, body] = take_title(stripped.text);
  ParsedText parsed;
  parsed.title = heading.value_or(fallback);
  if (noxel_clientfiles_parsing) noxel_clientfiles_parsing();
  parsed.document = TRY(office_export::parse(parsed.title, subtitle, body));
  if (stripped.removed) parsed.notes.emplace_back(notes_left_out);
  for (const auto& warning : parsed.document.warnings) parsed.notes.push_back(warning);
  return parsed;
}

// Removes the work folder when the call ends, whichever way it ends.
class WorkFolder {
 public:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    std::string name;
    if (auto holder = folder::Folder::holding(path_, name)) (void)holder->remove_tree(name);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the destination folder in its parent (made with any missing parents), which is opened
// without following a link, so a link in the parent's place cannot carry the files elsewhere.
Result<void> new_destination(const fs::path& destination) {
  const folder::Folder parent =
      TRY(staging::open_folder(destination.has_parent_path() ? destination.parent_path() : "."));
  if (parent.make_folder(destination.filename().string(), fd::kDataFolder)) return {};
  if (errno == EEXIST) return fail(with_reason(kAlreadyExists, destination.string()));
  return fail(oserror::failed("create", destination.string(), errno));
}

// The look's logo written as a new PNG file in `folder`, or none when any of it fails.
std::optional<fs::path> keynote_logo(const office_export::Look& look, const fs::path& folder) {
  if (!look.logo) return std::nullopt;
  const auto png = office_export::decode_logo(*look.logo);
  if (!png) return std::nullopt;
  std::error_code ec;
  ec = fd::make_folders(folder);
  if (ec) return std::nullopt;
  const fs::path path = folder / "logo.png";
  auto file = fd::open_nofollow(path, O_WRONLY | O_CREAT | O_EXCL, fd::kDataFile);
  if (!file) return std::nullopt;
  auto written = fd::write_all(file->get(), *png);
  if (written) written = file->close();
  if (!written) return std::nullopt;
  return path;
}

struct Maker {
  const Tools& tools;
  const fs::path& destination;
  std::string_view subtitle;
  const keynote::Runner& runner;
  const office_export::Look& look;
  std::string stem;
  WorkFolder work;
  Files files;

  fs::path named(std::string_view suffix) const { return destination / (stem + std::string(suffix)); }

  void note(std::string sentence) { files.notes.push_back(std::move(sentence)); }

  void made(fs::path path, std::string_view kind) { files.made.push_back(Made{std::move(path), std::string(kind)}); }

  // Records the file, or notes why it was not made.
  void outcome(const Result<void>& written, fs::path path, std::string_view kind, std::string_view not_made) {
    if (written)
      made(std::move(path), kind);
    else
      note(with_reason(not_made, written.error()));
  }

  // The parsed text in the export's look, its notes noted.
  office_export::Document in_look(const ParsedText& text) {
    for (const auto& sentence : text.notes) note(sentence);
    office_export::Document document = text.document;
    document.look = look;
    return document;
  }

  Result<void> document(const ParsedText& text) {
    const office_export::Document parsed = in_look(text);
    const fs::path word_path = named("-document.docx");
    outcome(office_export::word(parsed, word_path), word_path, "word", kWordNotMade);
    const fs::path sheet_path = named("-data.xlsx");
    if (auto sheets = xlsx::sheet(parsed, sheet_path); !sheets)
      note(with_reason(kExcelNotMade, sheets.error()));
    else if (*sheets > 0)
      made(sheet_path, "sheet");

    if (!tools.typst) {
      note(std::string(kNoTypst));
      return {};
    }
    const fs::path root = work.path() / "pdf";
    const fs::path pdf_path = named("-document.pdf");
    auto source = pdf_source(look, text.title, subtitle, parsed, root);
    // A source past what its text allows costs the PDF alone, as a PDF Typst cannot make does;
    // a work folder that cannot be written stops the whole export.
    if (!source && (source.error() == office_export::kOutputPastText || source.error() == office_export::kLinkPastText)) {
      note(with_reason(kPdfNotMade, source.error()));
      return {};
    }
    if (!source) return std::unexpected(std::move(source.error()));
    outcome(typst::render(*tools.typst, *source, root, pdf_path), pdf_path, "pdf", kPdfNotMade);
    return {};
  }

  void deck(const ParsedText& text) {
    const office_export::Document parsed = in_look(text);
    const fs::path deck_path = named("-deck.pptx");
    outcome(office_export::deck(parsed, deck_path), deck_path, "deck", kDeckNotMade);

    if (tools.keynote) keynote_deck(parsed);
  }

  void keynote_deck(const office_export::Document& parsed) {
    const std::vector<keynote::Slide> slides = keynote::slides_from(parsed);
    const auto logo = keynote_logo(look, work.path() / "keynote");
    const keynote::Style style = keynote::Style::from_look(look, logo);
    auto built = keynote::build(named("-deck.key"), destination, slides, style, runner);
    if (!built) {
      note(with_reason(kKeynoteNotMade, built.error()));
      return;
    }
    made(*built, "keynote");
    auto read = keynote::read_back(*built, runner);
    if (!read) {
      note(with_reason(kKeynoteNotChecked, read.error()));
      return;
    }
    const std::vector<std::string> differences = keynote::compare(slides, *read);
    if (differences.empty()) {
      note(fmt::format(fmt::runtime(kKeynoteMatches), slides.size()));
      return;
    }
    std::string joined;
    for (const auto& difference : differences) {
      if (!joined.empty()) joined += "; ";
      joined += difference;
    }
    note(with_reason(kKeynoteDiffers, joined));
  }
};

}  // namespace

Tools Tools::detect(const fs::path& home) {
  Tools found;
  if (auto typst = tools::detect_in(typst::candidate_paths(home, tools::shipped_folder()))) found.typst = typst->path;
  return found;
}

bool texts_own_refusal(std::string_view sentence) {
  // The part of each of the texts' own sentences before any value formatted into it.
  const auto fixed = [](std::string_view format) { return format.substr(0, format.find('{')); };
  const std::string_view own[] = {
      kSecretBlocked,         fixed(kEmptyStep),
      office_export::kTextTooLong,    office_export::kTooComplex,
      office_export::kTooManyBlocks,  office_export::kTooManyColumns,
      office_export::kTooManyRows,    fixed(office_export::kTooManyCells),
      fixed(office_export::kTooMuchWorkFor), office_export::kOutputPastText, office_export::kLinkPastText,
  };
  for (const std::string_view start : own)
    if (!start.empty() && sentence.starts_with(start)) return true;
  return false;
}

bool momentary_note(std::string_view note) {
  const auto fixed = [](std::string_view format) { return format.substr(0, format.find('{')); };
  if (!note.starts_with(fixed(kPdfNotMade))) return false;
  return note.substr(fixed(kPdfNotMade).size()).starts_with("typst took longer than");
}

Result<Prepared> prepare(std::string_view title, std::string_view subtitle, const std::optional<std::string>& document,
                         const std::optional<std::string>& deck) {
  const std::string_view no_text;
  for (const std::string_view text :
       {title, subtitle, document ? std::string_view(*document) : no_text, deck ? std::string_view(*deck) : no_text})
    if (holds_secret(text)) return fail(std::string(kSecretBlocked));
  auto parsed = std::make_shared<Prepared::Parsed>();
  parsed->title = std::string(title);
  parsed->subtitle = std::string(subtitle);
  if (document)
    parsed->document = TRY(parse_text("document", *document, parsed->title, subtitle, kDocumentNotesLeftOut));
  // A deck without a heading of its own takes the document's.
  const std::string deck_fallback = parsed->document ? parsed->document->title : parsed->title;
  if (deck) parsed->deck = TRY(parse_text("deck", *deck, deck_fallback, subtitle, kDeckNotesLeftOut));
  return Prepared{std::move(parsed)};
}

Result<Files> write(const Tools& tools, const fs::path& destination, const Prepared& prepared,
                    const office_export::Look& look) {
  return write(tools, destination, prepared, look, keynote::osascript());
}

Result<Files> write(const Tools& tools, const fs::path& destination, const Prepared& prepared,
                    const office_export::Look& look, const keynote::Runner& keynote) {
  const Prepared::Parsed& parsed = *prepared.parsed;
  // A place that cannot even be looked at (a folder on the way that may not be read) is not one
  // that already exists.
  if (fd::look(destination)) return fail(with_reason(kAlreadyExists, destination.string()));
  if (errno != ENOENT && errno != ENOTDIR) return fail(oserror::failed("create", destination.string(), errno));
  TRY_VOID(new_destination(destination));
  if (noxel_clientfiles_writing) noxel_clientfiles_writing(destination.c_str());

  auto written = [&]() -> Result<Files> {
    Maker maker{tools, destination, parsed.subtitle, keynote, look, slug(parsed.title),
                WorkFolder(destination / kWorkFolder), {}};
    if (parsed.document) TRY_VOID(maker.document(*parsed.document));
    if (parsed.deck) maker.deck(*parsed.deck);
    return std::move(maker.files);
  }();
  // A call that stops leaves nothing behind: the folder it made goes with what was made in it.
  if (!written) (void)staging::remove_tree(destination);
  return written;
}

Result<Files> make(const Tools& tools, const fs::path& destination, std::string_view title, std::string_view subtitle,
                   const std::optional<std::string>& document, const std::optional<std::string>& deck) {
  return make(tools, destination, title, subtitle, document, deck, keynote::osascript());
}

Result<Files> make(const Tools& tools, const fs::path& destination, std::string_view title, std::string_view subtitle,
                   const std::optional<std::string>& document, const std::optional<std::string>& deck,
                   const keynote::Runner& keynote) {
  const Prepared prepared = TRY(prepare(title, subtitle, document, deck));
  return write(tools, destination, prepared, look::for_export(destination), keynote);
}

}  // namespace noxel_core::clientfiles
