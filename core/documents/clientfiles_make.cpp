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

namespace noxel_core::clientfiles {

namespace {

std::string with_reason(std::string_view pattern, std::string_view reason) {
  return fmt::format(fmt::runtime(pattern), reason);
}

bool holds_secret(std::string_view text) {
  for (const auto& finding : secrets::scan(text))
    if (!finding.personal) return true;
  return false;
}

// Proves that a given text can be made into files: not blank, and it parses once stripped.
Result<void> parses(std::string_view step, std::string_view text, std::string_view title, std::string_view subtitle) {
  if (text::trim(text).empty()) return fail(with_reason(kEmptyStep, step));
  TRY_VOID(office_export::parse(title, subtitle, strip_internal(text).text));
  return {};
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
  std::string_view title;
  std::string_view subtitle;
  const keynote::Runner& runner;
  office_export::Look look;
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

  // The text parsed under its title in the export's look, its warnings noted; or none, with the
  // parser's sentence noted after `not_made`'s words.
  std::optional<office_export::Document> parsed_in_look(const std::string& its_title, std::string_view body,
                                                        std::string_view not_made) {
    auto parsed = office_export::parse(its_title, subtitle, body);
    if (!parsed) {
      note(with_reason(not_made, parsed.error()));
      return std::nullopt;
    }
    parsed->look = look;
    for (const auto& warning : parsed->warnings) note(warning);
    return std::move(*parsed);
  }

  Result<void> document(std::string_view text) {
    const Stripped stripped = strip_internal(text);
    if (stripped.removed) note(std::string(kDocumentNotesLeftOut));
    const auto [heading, rest] = take_title(stripped.text);
    const std::string doc_title = heading.value_or(std::string(title));

    if (auto parsed = parsed_in_look(doc_title, rest, kWordNotMade)) {
      const fs::path word_path = named("-document.docx");
      outcome(office_export::word(*parsed, word_path), word_path, "word", kWordNotMade);
      const fs::path sheet_path = named("-data.xlsx");
      if (auto sheets = xlsx::sheet(*parsed, sheet_path); !sheets)
        note(with_reason(kExcelNotMade, sheets.error()));
      else if (*sheets > 0)
        made(sheet_path, "sheet");
    }

    if (!tools.typst) {
      note(std::string(kNoTypst));
      return {};
    }
    const fs::path root = work.path() / "pdf";
    const std::string source = TRY(pdf_source(look, doc_title, subtitle, rest, root));
    const fs::path pdf_path = named("-document.pdf");
    outcome(typst::render(*tools.typst, source, root, pdf_path), pdf_path, "pdf", kPdfNotMade);
    return {};
  }

  void deck(std::string_view text, const std::optional<std::string>& document_heading) {
    const Stripped stripped = strip_internal(text);
    if (stripped.removed) note(std::string(kDeckNotesLeftOut));
    const auto [heading, body] = take_title(stripped.text);
    const std::string deck_title = heading ? *heading : document_heading.value_or(std::string(title));

    const auto parsed = parsed_in_look(deck_title, body, kDeckNotMade);
    if (!parsed) return;
    const fs::path deck_path = named("-deck.pptx");
    outcome(office_export::deck(*parsed, deck_path), deck_path, "deck", kDeckNotMade);

    if (tools.keynote) keynote_deck(*parsed);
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

Result<Files> make(const Tools& tools, const fs::path& destination, std::string_view title, std::string_view subtitle,
                   const std::optional<std::string>& document, const std::optional<std::string>& deck) {
  return make(tools, destination, title, subtitle, document, deck, keynote::osascript());
}

Result<Files> make(const Tools& tools, const fs::path& destination, std::string_view title, std::string_view subtitle,
                   const std::optional<std::string>& document, const std::optional<std::string>& deck,
                   const keynote::Runner& keynote) {
  const std::string_view no_text;
  for (const std::string_view text :
       {title, subtitle, document ? std::string_view(*document) : no_text, deck ? std::string_view(*deck) : no_text})
    if (holds_secret(text)) return fail(std::string(kSecretBlocked));
  if (document) TRY_VOID(parses("document", *document, title, subtitle));
  if (deck) TRY_VOID(parses("deck", *deck, title, subtitle));

  // A place that cannot even be looked at (a folder on the way that may not be read) is not one
  // that already exists.
  if (fd::look(destination)) return fail(with_reason(kAlreadyExists, destination.string()));
  if (errno != ENOENT && errno != ENOTDIR) return fail(oserror::failed("create", destination.string(), errno));
  TRY_VOID(new_destination(destination));

  Maker maker{tools, destination, title, subtitle, keynote, look::for_export(destination), slug(title),
              WorkFolder(destination / kWorkFolder), {}};
  std::optional<std::string> document_heading;
  if (document) {
    document_heading = take_title(strip_internal(*document).text).first;
    TRY_VOID(maker.document(*document));
  }
  if (deck) maker.deck(*deck, document_heading);
  return std::move(maker.files);
}

}  // namespace noxel_core::clientfiles
