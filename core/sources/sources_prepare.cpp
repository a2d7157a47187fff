// Preparing a file for the source store: the checks, the reader of each type, the guard pass and
// the notes in their fixed order; and the sentences of the intake refusals.
#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "sources/helper_stop.hpp"
#include "sources/legacy.hpp"
#include "sources/office.hpp"
#include "sources/pdf.hpp"
#include "sources/picture_size.hpp"
#include "sources/reader.hpp"
#include "sources/sources.hpp"
#include "util/channel.hpp"
#include "textsafety/guard.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace noxel_core::sources {
namespace {
namespace prepare_parts {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::array<std::string_view, 4> kTextTypes{"txt", "md", "csv", "json"};
constexpr std::array<std::string_view, 6> kOfficeTypes{"docx", "xlsx", "pptx", "doc", "xls", "ppt"};
constexpr std::array<std::string_view, 2> kHtmlTypes{"html", "htm"};

// Formatted with the file's name and what it needed more of ("work" where no ceiling said which).
constexpr std::string_view kTooMuchWork =
    "{} needs more {} to read than Fernhive allows for one file. Save a simpler copy from the program that made "
    "it (fewer pages or pictures, or only its text) and add that instead";

constexpr std::string_view kCrashed =
    "{} could not be read: Fernhive's reader stopped on something in it. If it opens in the program that made it, "
    "save it again from there and add that copy";
// Formatted with the file's name and the signal that ended the reader and the one that read it again.
constexpr std::string_view kStoppedTwice =
    "{} could not be read: Fernhive's reader stopped on it twice (signal {}). If it opens in the program that made "
    "it, save it again from there and add that copy";

constexpr std::string_view kPictureNote =
    "The words were read from the picture by character recognition, which can make mistakes. NOXEL reads only the "
    "words in a picture, not what it shows";

bool one_of(std::span<const std::string_view> set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

// Control characters have no place in a name: names are written into the labels of the blocks
// a model reads, where a line break could start a block of its own.
bool is_control(char32_t c) { return (c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

bool bad_name(std::string_view name) {
  if (name.empty() || name.starts_with('.')) return true;
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return true;
  std::size_t pos = 0;
  while (pos < name.size())
    if (is_control(text::next_scalar(name, pos))) return true;
  return false;
}

// The text after the last ".", lower-cased; none when the name has no ".".
std::optional<std::string> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return text::to_lower(name.substr(dot + 1));
}

// Whether the reader process reads files of this type (an old Word file goes to its converter
// instead), and the kind it is asked to read them as.
bool reader_type(std::string_view ext) {
  return ext == "pdf" || one_of(kHtmlTypes, ext) || (one_of(kOfficeTypes, ext) && ext != "doc");
}
std::string_view reader_kind(std::string_view ext) { return one_of(kHtmlTypes, ext) ? "html" : ext; }
// Whether a file of this type taken in where it lies is read through the descriptor of its sealed
// copy: the reader process's types, and an old Word file, whose converter is given that copy.
bool through_descriptor(std::string_view ext) { return reader_type(ext) || ext == "doc"; }

struct Read {
  std::vector<std::string> pages;
  std::vector<std::string> notes;
};

// The injection guard over a source's pages, one page at a time as they come: each page's text
// becomes the guard's cleaned text and the removed characters add up. The findings are kept with
// their page, so they are listed in page order whatever order the pages were inspected in.
class GuardPass {
 public:
  void inspect(std::uint64_t page, std::string& text) {
    guard::Inspection inspection = guard::inspect(std::move(text));
    text = std::move(inspection.text);
    removed_ += inspection.removed;
    if (!inspection.findings.empty()) found_.emplace_back(page, std::move(inspection.findings));
  }
  // Every page of a document, numbered from 1.
  void inspect_all(std::vector<std::string>& pages) {
    for (std::size_t i = 0; i < pages.size(); ++i) inspect(i + 1, pages[i]);
  }
  std::uint64_t removed() const { return removed_; }
  // Every finding once, in the order first met over the pages in page order.
  std::vector<std::string> findings() && {
    std::stable_sort(found_.begin(), found_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [page, findings] : found_)
      for (std::string& finding : findings)
        if (std::find(out.begin(), out.end(), finding) == out.end()) out.push_back(std::move(finding));
    return out;
  }

 private:
  std::uint64_t removed_ = 0;
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> found_;
};

// What the reader process's refusal means for the file.
ImportError refused(reader::Refusal refusal) {
  return std::visit(Overloaded{
                        [](reader::Refusal::Unreadable& e) { return ImportError{ImportError::Unreadable{std::move(e.sentence)}}; },
                        [](reader::Refusal::TooMuchWork& e) { return ImportError{ImportError::TooMuchWork{e.ceiling}}; },
                        [](reader::Refusal::Crashed& e) { return ImportError{ImportError::Crashed{e.signal}}; },
                        [](reader::Refusal::Failed& e) { return ImportError{ImportError::Io{std::move(e.sentence)}}; },
                    },
                    refusal.kind);
}

// A PDF's pages are guarded as the reader hands them over, so no page is held twice; a page
// queued for character recognition is guarded once its final text is known. The document is the
// sealed file `file` (the copy that is stored), which the reader reads and, when pages go to
// recognition, the recognition helper reads too, both where its bytes lie; or `bytes` in memory
// when `file` is -1, sealed into such a file only when pages go to recognition. Pages come in
// order from 1; a queued page the reader names that is not one of them is passed over.
Imported<Read> read_pdf_pages(reader::Session& session, int file, std::string_view bytes,
                              const Recognition& recognition, GuardPass& guard) {
  Read read;
  const reader::OnPage on_page = [&](std::uint64_t number, std::string&& text, bool queued) {
    if (number != read.pages.size() + 1) return;
    if (!queued) guard.inspect(number, text);
    read.pages.push_back(std::move(text));
  };
  auto answer = file >= 0 ? session.read("pdf", file, on_page) : session.read("pdf", bytes, on_page);
  if (!answer) return std::unexpected(refused(std::move(answer.error())));
  std::vector<std::uint64_t> textless;
  for (const std::uint64_t number : answer->textless)
    if (number >= 1 && number <= read.pages.size() && (textless.empty() || number > textless.back()))
      textless.push_back(number);
  read.notes = std::move(answer->notes);
  if (!textless.empty()) {
    fd::Fd sealed;
    if (file < 0) {
      auto made = channel::sealed_file("pdf", bytes);
      if (!made) return std::unexpected(ImportError{ImportError::Io{std::move(made.error())}});
      sealed = std::move(*made);
      file = sealed.get();
    }
    read_scanned_pages(file, read.pages, read.notes, textless, recognition.pdf_pages);
  }
  for (const std::uint64_t number : textless) guard.inspect(number, read.pages[number - 1]);
  return read;
}

// An Office file or a web page through the reader process: its pages in order, its notes. The
// document is `file` (its descriptor), or `bytes` when that is -1.
Imported<Read> read_in_reader(reader::Session& session, std::string_view kind, int file, std::string_view bytes) {
  Read read;
  const reader::OnPage on_page = [&](std::uint64_t number, std::string&& text, bool) {
    if (number == read.pages.size() + 1) read.pages.push_back(std::move(text));
  };
  auto answer = file >= 0 ? session.read(kind, file, on_page) : session.read(kind, bytes, on_page);
  if (!answer) return std::unexpected(refused(std::move(answer.error())));
  if (kind == "html") {
    if (read.pages.empty()) read.pages.emplace_back();
    if (answer->hidden == 1) read.notes.emplace_back("1 hidden piece of text on the page was left out");
    else if (answer->hidden > 1)
      read.notes.push_back(fmt::format("{} hidden pieces of text on the page were left out", answer->hidden));
    if (!answer->title.empty()) read.pages.front() = fmt::format("# {}\n\n{}", answer->title, read.pages.front());
  } else {
    read.notes = std::move(answer->notes);
  }
  return read;
}

// An old Word file in the sealed file `file`: read by its converter, which is given that file, or
// by the reader as what it is when it is a current one under the old name. Its bytes are only
// looked at where they lie.
Imported<Read> read_doc_file(reader::Session& session, int file) {
  if (const auto mapped = channel::map_sealed(file); mapped && legacy::doc_is_zip(mapped->bytes()))
    return read_in_reader(session, "docx", file, {});
  auto doc = legacy::read_doc(file);
  if (!doc) return std::unexpected(ImportError{ImportError::Unreadable{std::move(doc.error())}});
  return Read{std::move(doc->pages), std::move(doc->notes)};
}

// The pages of the file, each through the guard, and the reader's notes.
Imported<Read> read_by_type(reader::Session& session, std::string_view ext, std::string_view bytes,
                            const Recognition& recognition, GuardPass& guard) {
  if (ext == "pdf") return read_pdf_pages(session, -1, bytes, recognition, guard);
  Read read;
  if (one_of(kTextTypes, ext)) {
    read.pages.push_back(text::valid_utf8(bytes));
  } else if (one_of(kOfficeTypes, ext) || one_of(kHtmlTypes, ext)) {
    // An old Word file is read by its converter program, unless it is a current one under the old
    // name (which the reader reads as what it is).
    if (ext == "doc" && !legacy::doc_is_zip(bytes)) {
      auto doc = office::read(ext, bytes);
      if (!doc) return std::unexpected(ImportError{ImportError::Unreadable{std::move(doc.error())}});
      read.pages = std::move(doc->pages);
      read.notes = std::move(doc->notes);
    } else {
      const std::string_view kind = ext == "doc" ? "docx" : reader_kind(ext);
      read = TRY(read_in_reader(session, kind, -1, bytes));
    }
  } else {
    // Judged by what its decoder would build before anything decodes it: decoding costs every
    // pixel declared and every scan and frame stored, whatever few bytes hold them.
    if (auto refused = picture_size::refusal(bytes))
      return std::unexpected(ImportError{ImportError::Unreadable{std::move(*refused)}});
    auto words = recognition.image(bytes, ext);
    if (!words && words.error() == ocr::kTooMuchWork) return std::unexpected(ImportError{ImportError::TooMuchWork{}});
    if (!words && words.error() == ocr::kCrashed) return std::unexpected(ImportError{ImportError::Crashed{}});
    if (!words) return std::unexpected(ImportError{ImportError::Unreadable{std::move(words.error())}});
    read.pages.push_back(std::move(*words));
    read.notes.emplace_back(kPictureNote);
  }
  guard.inspect_all(read.pages);
  return read;
}

std::string whole_mib(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)); }

}  // namespace prepare_parts
}  // namespace

std::string ImportError::sentence(std::string_view name) const {
  using namespace prepare_parts;
  return std::visit(
      Overloaded{
          [](const BadName& e) { return fmt::format("{} has a name NOXEL cannot keep", e.name); },
          [&](const UnsupportedType& e) {
            if (e.ext.empty()) return fmt::format("{} has no file type. NOXEL reads {}", name, kReadableList);
            return fmt::format("{}: .{} is not a type NOXEL can read yet. Use {}", name, e.ext, kReadableList);
          },
          [&](const Unreadable& e) { return fmt::format("{}: {}", name, e.sentence); },
          [&](const TooBig& e) {
            return fmt::format("{} is {} MB and the limit is {} MB", name, whole_mib(e.bytes), whole_mib(kMostBytes));
          },
          [&](const NotAFile&) { return fmt::format("{} is not a regular file", name); },
          [&](const Io& e) { return fmt::format("{}: {}", name, e.text); },
          [&](const TooMuchWork& e) {
            return fmt::format(kTooMuchWork, name, e.ceiling ? reader::needed(*e.ceiling) : "work");
          },
          [&](const Crashed& e) {
            return e.signal == 0 ? fmt::format(kCrashed, name) : fmt::format(kStoppedTwice, name, e.signal);
          },
      },
      kind);
}

std::string ImportError::debug() const {
  using namespace prepare_parts;
  return std::visit(Overloaded{
                        [](const BadName& e) { return fmt::format("BadName({})", text::debug_quote(e.name)); },
                        [](const UnsupportedType& e) {
                          return fmt::format("UnsupportedType({})", text::debug_quote(e.ext));
                        },
                        [](const Unreadable& e) { return fmt::format("Unreadable({})", text::debug_quote(e.sentence)); },
                        [](const TooBig& e) { return fmt::format("TooBig({})", e.bytes); },
                        [](const NotAFile&) { return std::string("NotAFile"); },
                        [](const Io& e) { return fmt::format("Io({})", text::debug_quote(e.text)); },
                        [](const TooMuchWork& e) {
                          return e.ceiling ? fmt::format("TooMuchWork({})", reader::needed(*e.ceiling))
                                           : std::string("TooMuchWork");
                        },
                        [](const Crashed& e) {
                          return e.signal == 0 ? std::string("Crashed") : fmt::format("Crashed({})", e.signal);
                        },
                    },
                    kind);
}

std::optional<reader::Coming> coming_to_reader(std::string_view name, std::uint64_t size, std::string_view bytes) {
  const auto ext = prepare_parts::extension_of(name);
  if (!ext || !prepare_parts::reader_type(*ext)) return std::nullopt;
  return reader::Coming{std::string(prepare_parts::reader_kind(*ext)), size, bytes};
}

bool read_through_descriptor(std::string_view name) {
  const auto ext = prepare_parts::extension_of(name);
  return ext && prepare_parts::through_descriptor(*ext);
}

bool readable(std::string_view name) {
  const auto ext = prepare_parts::extension_of(name);
  return ext && readable_extension(*ext);
}

Recognition Recognition::shared() {
  return Recognition{
      [](std::string_view bytes, std::string_view ext) { return ocr::image(bytes, ext); },
      [](int sealed, std::span<const std::uint64_t> pages) { return ocr::pdf(sealed, pages); },
  };
}

Imported<Prepared> prepare(std::string_view name, std::string bytes, std::vector<std::string> notes,
                           std::string_view origin) {
  return prepare(name, std::move(bytes), std::move(notes), origin, Recognition::shared());
}

namespace {
namespace prepare_parts {

// A reader the caller left out is the shared helper's.
Recognition completed(const Recognition& given) {
  Recognition recognition = given;
  if (!recognition.image || !recognition.pdf_pages) {
    Recognition helper = Recognition::shared();
    if (!recognition.image) recognition.image = std::move(helper.image);
    if (!recognition.pdf_pages) recognition.pdf_pages = std::move(helper.pdf_pages);
  }
  return recognition;
}

// The checks before anything is read: the name, then the type, then the size. Gives the type.
Imported<std::string> checked(std::string_view name, std::uint64_t size) {
  if (bad_name(name)) return std::unexpected(ImportError{ImportError::BadName{std::string(name)}});
  const std::optional<std::string> ext = extension_of(name);
  if (!ext || !readable_extension(*ext))
    return std::unexpected(ImportError{ImportError::UnsupportedType{ext.value_or("")}});
  if (size > kMostBytes) return std::unexpected(ImportError{ImportError::TooBig{size}});
  return *ext;
}

// The prepared source of what was read: the notes in their order, the guard's findings.
Prepared finished(std::string_view name, std::string ext, std::vector<std::string> notes, std::string_view origin,
                  Read read, GuardPass guard) {
  Prepared prepared;
  prepared.name = name;
  prepared.ext = std::move(ext);
  prepared.flags = std::move(notes);
  prepared.flags.insert(prepared.flags.end(), std::make_move_iterator(read.notes.begin()),
                        std::make_move_iterator(read.notes.end()));

  if (guard.removed() > 0)
    prepared.flags.push_back(fmt::format(
        "{} hidden characters were removed from the text. They can hide instructions from a person while a model "
        "still reads them",
        guard.removed()));
  prepared.suspicious = std::move(guard).findings();
  if (prepared.suspicious.size() > kMostFindings) prepared.suspicious.resize(kMostFindings);
  if (std::all_of(read.pages.begin(), read.pages.end(), [](const std::string& page) { return text::trim(page).empty(); }))
    prepared.flags.emplace_back(kNoTextNote);

  prepared.pages = std::move(read.pages);
  prepared.origin = origin;
  return prepared;
}

}  // namespace prepare_parts
}  // namespace

Imported<Prepared> prepare(std::string_view name, std::string bytes, std::vector<std::string> notes,
                           std::string_view origin, const Recognition& given) {
  reader::Session session;
  return prepare(name, std::move(bytes), std::move(notes), origin, given, session);
}

Imported<Prepared> prepare(std::string_view name, std::string bytes, std::vector<std::string> notes,
                           std::string_view origin, const Recognition& given, reader::Session& session) {
  using namespace prepare_parts;
  const Recognition recognition = completed(given);
  std::string ext = TRY(checked(name, bytes.size()));
  // A helper that stops on the file is told by its name.
  const helper_stop::Reading reading(name);
  GuardPass guard;
  Read read = TRY(read_by_type(session, ext, bytes, recognition, guard));
  Prepared prepared = finished(name, std::move(ext), std::move(notes), origin, std::move(read), std::move(guard));
  prepared.sha256 = hash::sha256_hex(bytes);
  prepared.data = std::move(bytes);
  return prepared;
}

Imported<Prepared> prepare_file(std::string_view name, SourceFile file, std::vector<std::string> notes,
                                std::string_view origin) {
  return prepare_file(name, std::move(file), std::move(notes), origin, Recognition::shared());
}

Imported<Prepared> prepare_file(std::string_view name, SourceFile file, std::vector<std::string> notes,
                                std::string_view origin, const Recognition& given) {
  reader::Session session;
  return prepare_file(name, std::move(file), std::move(notes), origin, given, session);
}

Imported<Prepared> prepare_file(std::string_view name, SourceFile file, std::vector<std::string> notes,
                                std::string_view origin, const Recognition& given, reader::Session& session) {
  using namespace prepare_parts;
  const auto changed = [] { return std::unexpected(ImportError{ImportError::Io{std::string(kFileChanged)}}); };
  std::string ext = TRY(checked(name, file.size()));
  if (!through_descriptor(ext)) {
    auto bytes = file.bytes();
    if (!bytes) return changed();
    return prepare(name, std::move(*bytes), std::move(notes), origin, given, session);
  }
  const Recognition recognition = completed(given);
  const helper_stop::Reading reading(name);
  // Everything from here on reads the sealed copy: the pages, the hash and the stored bytes are
  // the same bytes whatever happens to the original.
  auto copied = file.sealed_copy();
  if (!copied) {
    if (copied.error() == kFileChanged) return changed();
    return std::unexpected(ImportError{ImportError::Io{std::move(copied.error())}});
  }
  SourceFile copy = std::move(copied->first);
  GuardPass guard;
  Read read;
  if (ext == "pdf") {
    read = TRY(read_pdf_pages(session, copy.descriptor(), {}, recognition, guard));
  } else {
    read = TRY(ext == "doc" ? read_doc_file(session, copy.descriptor())
                            : read_in_reader(session, reader_kind(ext), copy.descriptor(), {}));
    guard.inspect_all(read.pages);
  }
  Prepared prepared = finished(name, std::move(ext), std::move(notes), origin, std::move(read), std::move(guard));
  prepared.sha256 = std::move(copied->second);
  prepared.file = std::move(copy);
  return prepared;
}

}  // namespace noxel_core::sources
