// The project's source store: one numbered folder per source under sources/, holding the bytes
// as they were imported (original.<ext>) and the snapshot record of what was read from them
// (snapshot.json). The rest of the system lists a source by its summary, reads its snapshot whole,
// pages included, only where it uses the pages (`read`), and finds its original by its path.
//
// The store is a plain value, opened for one call (or kept by an intake for its files) and dropped
// again, and holds no lock. It lists each source by its summary: a snapshot never changes once
// committed, so the summary is kept beside the sources, in source_summaries/<id>.json of the
// project, with the state of the snapshot.json it was made from (inode, size, modification and
// change times), and a listing reads a summary instead of its snapshot while the snapshot.json
// still has that state; within a run it only looks at the snapshot.json of a source it listed
// before. A snapshot is read and parsed only where its pages are used, or once when its kept
// summary is missing, of another version or made from another file (a project kept before the
// summaries were, a summary a crash lost): its summary is then kept again. The summaries lie
// outside sources/, so that the approval hash and an export package, which cover sources/, are what
// they were.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "sources/ocr.hpp"
#include "sources/reader.hpp"
#include "sources/source_file.hpp"
#include "util/result.hpp"

namespace noxel_core::sources {

namespace fs = std::filesystem;

// One stored source. snapshot.json holds these keys in this order.
struct Snapshot {
  std::string id;                       // "src-" and the source number; also the folder's name
  std::string name;                     // the file name given at intake
  std::string ext;                      // lower-case extension without the dot
  std::string sha256;                   // lower-case hex SHA-256 of the imported bytes
  std::uint64_t bytes = 0;              // number of imported bytes
  std::vector<std::string> pages;       // the text read, page by page
  std::vector<std::string> flags;       // notes on how the text was read
  std::vector<std::string> suspicious;  // injection-guard findings, distinct, at most 6
  std::string origin;                   // where a non-file source came from; empty for files

  // Reads a snapshot record. `id`, `name`, `ext`, `sha256`, `bytes`, `pages` and `flags` are
  // required, `suspicious` and `origin` default to empty, unknown keys are ignored, a repeated
  // key is refused. The error is the JSON reader's description.
  static Result<Snapshot> parse(std::string_view json_text);
  // All nine keys in order, pretty-printed with a two-space indent.
  std::string to_json() const;
  // The same text handed to `put` in pieces as it is written (a piece ends once about 256 KiB has
  // gathered, inside a long page too), so neither a snapshot of thousands of pages nor one long
  // page is ever held a second time whole. Stops at the first failure `put` gives and gives it.
  Result<void> write_json(const std::function<Result<void>(std::string_view piece)>& put) const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// What a listing, a duplicate check and a role suggestion need of a stored source: the snapshot
// without its pages, and the two things the source view takes from its first page. Its size does
// not grow with the source's text.
struct Summary {
  std::string id;
  std::string name;
  std::string ext;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::size_t page_count = 0;
  std::vector<std::string> flags;
  std::vector<std::string> suspicious;
  std::string origin;
  // The first "# " heading among the first five lines of page 1, trimmed and cut to 120
  // characters; none when there is no such heading.
  std::optional<std::string> title;
  // The first twelve white-space-separated words of page 1, joined with single spaces, which a
  // role suggestion reads; cut to 4 KiB (an opening without white space can be a whole page).
  std::string opening;

  static Summary of(const Snapshot& snapshot);

  friend bool operator==(const Summary&, const Summary&) = default;
};

// Keeps the summary of a snapshot.json just written, with the status it was written with, beside
// `project`'s sources and in memory, so that later opens, in this run and after a start, do not
// read it again. For the store's own writers.
void keep_summary(const fs::path& project, const Summary& summary, const struct stat& written);

// Tells the store that the project's source `id` was removed: its kept summary goes too, and a
// list kept across calls (`store_writes`) is no longer current.
void forget_source(const fs::path& project, std::string_view id);

// How many snapshot files this run has read and parsed, the pages included (a listing that finds
// every snapshot already known, or summarised beside the sources, reads none).
std::uint64_t snapshot_reads();
// How many source folders the listings of this run have looked at (each open looks at every
// source of its project once).
std::uint64_t sources_looked_at();
// How many sources this run's stores have written (in any project) and were told were removed: a
// list of sources kept across calls is current while this number stays what it was after the
// list's own last change.
std::uint64_t store_writes();

// The number of a source id: every leading "src-" removed, the rest read as an unsigned 64-bit
// decimal number (one leading '+' accepted); none when the rest is not such a number.
std::optional<std::uint64_t> source_number(std::string_view id);

// Whether a lower-case extension is one of the 22 types intake reads.
bool readable_extension(std::string_view ext);

// Whether intake reads a file of this name: it holds a "." and the text after the last one is,
// lower-cased, a readable type. Nothing else is looked at (".hidden.md" is readable).
bool readable(std::string_view name);

// The readable types as a person reads them in a refusal.
inline constexpr std::string_view kReadableList =
    "txt, md, csv, json, pdf, doc, docx, xls, xlsx, ppt, pptx, html, or a picture (png, jpg, tiff, heic, gif, bmp, "
    "webp)";

// A file larger than this many bytes (25 MiB) is not taken in.
inline constexpr std::uint64_t kMostBytes = 26'214'400;
// At most this many distinct guard findings are kept with a source.
inline constexpr std::size_t kMostFindings = 6;

// Why a file could not be taken in. Each kind becomes one sentence that begins with the file's
// name.
struct ImportError {
  // The name is empty, holds a NUL, "/", "\" or a control character, or begins with ".".
  struct BadName {
    std::string name;
    friend bool operator==(const BadName&, const BadName&) = default;
  };
  // The lower-cased extension is not a readable type; empty when the name has none.
  struct UnsupportedType {
    std::string ext;
    friend bool operator==(const UnsupportedType&, const UnsupportedType&) = default;
  };
  // The reader refused the file; its sentence.
  struct Unreadable {
    std::string sentence;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  // The file's size in bytes, above kMostBytes.
  struct TooBig {
    std::uint64_t bytes = 0;
    friend bool operator==(const TooBig&, const TooBig&) = default;
  };
  // What the caller was given is not a regular file.
  struct NotAFile {
    friend bool operator==(const NotAFile&, const NotAFile&) = default;
  };
  // Storing the source failed; the file-system or JSON error text.
  struct Io {
    std::string text;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // Reading the file needed more processor time or memory than one file may have: of what, when
  // the document reader's ceilings said (none for the character-recognition helper's limits).
  struct TooMuchWork {
    std::optional<reader::Ceiling> ceiling;
    friend bool operator==(const TooMuchWork&, const TooMuchWork&) = default;
  };

  // The reader stopped on the file without a limit ending it (it crashed on something in it): the
  // signal that ended the document reader and the new one that read the file once more (0 for the
  // character-recognition helper, whose end names no signal here).
  struct Crashed {
    int signal = 0;
    friend bool operator==(const Crashed&, const Crashed&) = default;
  };

  std::variant<BadName, UnsupportedType, Unreadable, TooBig, NotAFile, Io, TooMuchWork, Crashed> kind;

  // The sentence for the person, e.g. "Big.pdf is 25 MB and the limit is 25 MB" (sizes in whole
  // MiB, rounded down).
  std::string sentence(std::string_view name) const;
  // Diagnostic form: BadName("a/b.txt"), TooBig(26214401), NotAFile, TooMuchWork, TooMuchWork(memory),
  // Crashed, Crashed(11).
  std::string debug() const;

  friend bool operator==(const ImportError&, const ImportError&) = default;
};

template <typename T>
using Imported = std::expected<T, ImportError>;

// The outcome of looking a quotation up in the sources (`SourceStore::find_span`).
struct SpanCheck {
  // The quoted words are on a selected page.
  struct Found {
    friend bool operator==(const Found&, const Found&) = default;
  };
  // The reference (given whole) is not "src-N" or "src-N#pK".
  struct NotAReference {
    std::string reference;
    friend bool operator==(const NotAReference&, const NotAReference&) = default;
  };
  // No source of the project has this id.
  struct NoSuchSource {
    std::string id;
    friend bool operator==(const NoSuchSource&, const NoSuchSource&) = default;
  };
  // The source has no page of this number (pages count from 1).
  struct NoSuchPage {
    std::string id;
    std::uint64_t page = 0;
    friend bool operator==(const NoSuchPage&, const NoSuchPage&) = default;
  };
  // The quotation holds nothing but white space.
  struct NothingQuoted {
    friend bool operator==(const NothingQuoted&, const NothingQuoted&) = default;
  };
  // The words are on none of the selected pages.
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };

  std::variant<Found, NotAReference, NoSuchSource, NoSuchPage, NothingQuoted, NotFound> kind;

  // Diagnostic form: Found, NoSuchPage("src-3", 2).
  std::string debug() const;

  friend bool operator==(const SpanCheck&, const SpanCheck&) = default;
};

// The text as quotations are compared: every run of Unicode white space (line breaks included)
// one space, no leading or trailing white space, every letter lower-cased (full case mapping).
std::string collapse(std::string_view text);

// A file read and checked, ready to be committed to a source store. The fields become the
// snapshot's; `data` becomes original.<ext> and its length the snapshot's `bytes`.
struct Prepared {
  std::string name;                     // exactly as the caller gave it
  std::string ext;                      // lower-cased
  std::string sha256;                   // lower-case hex SHA-256 of `data`
  std::vector<std::string> pages;       // after the guard pass
  std::vector<std::string> flags;       // the caller's notes, the reader's, the guard's, the no-text note
  std::vector<std::string> suspicious;  // guard findings, distinct, first met first, at most 6
  std::string origin;                   // exactly as the caller gave it
  std::string data;                     // the file's bytes, unless they are in `file`
  // The file itself, when it was taken in where it lies (`prepare_file`): its bytes are copied
  // from it as they are stored, and `data` stays empty.
  std::optional<SourceFile> file;

  // The number of the file's bytes.
  std::uint64_t size() const { return file ? file->size() : data.size(); }

  friend bool operator==(const Prepared&, const Prepared&) = default;
};

// The character recognition that `prepare` uses for pictures and for PDF pages without text of
// their own. The default, and the stand-in for either function left empty, is the application's
// shared helper program.
struct Recognition {
  std::function<Result<std::string>(std::string_view bytes, std::string_view ext)> image;
  // The PDF as a sealed file in memory (the copy the reader read and that is stored).
  std::function<Result<ocr::PdfAnswer>(int sealed, std::span<const std::uint64_t> pages)> pdf_pages;

  static Recognition shared();
};

// The last note of a prepared source in which no page holds anything but white space: the team has
// nothing to read from it. The window tells such a source apart by this note.
inline constexpr std::string_view kNoTextNote = "this file has no text in it, so the team has nothing to read from it";

// Checks a named file and reads its text: the name, then the type, then the size (so a bad name
// is refused before anything else is looked at), then the reader of the type; every page then
// passes through the injection guard (a PDF's pages as the reader hands them over, so the pages
// are never held twice). `notes` (the caller's, for sources that are not files the person added)
// come first in `flags`. The bytes become the prepared `data`: a caller that gives them up
// (std::move) saves a copy of the whole file. Keeps no state and writes nothing. A PDF, a web page
// and an Office file (but an old Word file, which its converter program reads) are read by the
// confined reader process (sources/reader), within its limits of processor time and memory: a file
// that needs more is refused with ImportError::TooMuchWork. Reading a scanned PDF or a picture
// runs the recognition helper and may take minutes.
Imported<Prepared> prepare(std::string_view name, std::string bytes, std::vector<std::string> notes,
                           std::string_view origin);
Imported<Prepared> prepare(std::string_view name, std::string bytes, std::vector<std::string> notes,
                           std::string_view origin, const Recognition& recognition);
// The same with the reading session of an intake, whose reader reads the file (the overloads
// above read with a session of their own).
Imported<Prepared> prepare(std::string_view name, std::string bytes, std::vector<std::string> notes,
                           std::string_view origin, const Recognition& recognition, reader::Session& session);
// The same for a file taken in where it lies. A file the reader process reads is copied once, in
// pieces, into a sealed file in memory (hashed on the way) that nothing can change any more: the
// reader reads that copy through its descriptor, and so does the recognition helper for a scanned
// PDF's pages, and it is the copy that is stored, so the text always belongs to the stored bytes,
// however the original changes meanwhile; the program never holds the bytes. An old Word file is
// copied in the same way and its converter given the copy (`read_through_descriptor`). A file of
// another type is read whole first, as its reader needs. A file that visibly changes while it is
// copied is refused with ImportError::Io(kFileChanged).
Imported<Prepared> prepare_file(std::string_view name, SourceFile file, std::vector<std::string> notes,
                                std::string_view origin);
Imported<Prepared> prepare_file(std::string_view name, SourceFile file, std::vector<std::string> notes,
                                std::string_view origin, const Recognition& recognition);
Imported<Prepared> prepare_file(std::string_view name, SourceFile file, std::vector<std::string> notes,
                                std::string_view origin, const Recognition& recognition, reader::Session& session);

// What preparing the named file of `size` bytes hands the reader process, for a reading session
// that takes documents up ahead (reader::Session::expect); nothing for a file that is read
// otherwise (a text file, a picture, an old Word file). `bytes` are the file's bytes, kept by the
// caller until its turn (empty for a file taken in where it lies, which goes in its turn).
std::optional<reader::Coming> coming_to_reader(std::string_view name, std::uint64_t size, std::string_view bytes);

// Whether a file of this name, taken in where it lies (`prepare_file`), is read through the
// descriptor of its sealed copy: a file the reader process reads, and an old Word file, whose
// converter is given that copy. For any other type the bytes are read whole first.
bool read_through_descriptor(std::string_view name);

struct SourceStore {
  fs::path root;                   // the project folder
  std::vector<Summary> snapshots;  // ascending source number

  // Creates sources/ when missing and lists the snapshot.json of every source folder that has
  // one, sorted by source number. A snapshot.json not met before in this run (or no longer the
  // same file: another inode, size or change time) is listed by its kept summary when that was
  // made from the file as it is; otherwise it is read and parsed whole, and only its summary kept,
  // beside the sources too (a summary that cannot be written is no failure). One met before is
  // only looked at. A snapshot that cannot be read, or whose id is not its folder's name (src-
  // and digits) or whose extension is not a readable type, fails the whole open with "{path of
  // snapshot.json}: {reason}", at every open while it stays so; a file-system
  // failure on sources/ gives the error's text. A link in the place of sources/ is refused with
  // "{path} is a symbolic link"; links and loose files inside it are passed over, and nothing is
  // read through a link. Safe to call from several threads at once.
  static Result<SourceStore> open(const fs::path& project);

  // The whole stored snapshot of the listed source with exactly that id, its pages included, read
  // from disk now. Fails with "{id} is not a source of this project" for an id not listed, with the
  // open's sentences for a snapshot that can no longer be read, and with "{path of snapshot.json}:
  // the source changed since it was listed" when the file holds another source now.
  Result<Snapshot> read(std::string_view id) const;

  // sources/<id>/original.<ext> of the snapshot with exactly that id; none when the store has
  // no such id. Does not look at the disk.
  std::optional<fs::path> original_path(std::string_view id) const;

  // Looks a quotation up in the sources. `reference` is "src-N" (every page of the source) or
  // "src-N#pK" (its page K, counted from 1); the quotation is found when its collapsed form is
  // part of a selected page's collapsed form. Only the named source's pages are read. Never fails:
  // the outcome says what went wrong (a snapshot that can no longer be read holds nothing found).
  SpanCheck find_span(std::string_view reference, std::string_view quotation) const;

  // Stores a prepared source under the next number (the largest number among the snapshots plus
  // one, read at 64 bits; a folder left without snapshot.json by a failed commit is reused; when no
  // number is left or its id is a snapshot's already, nothing is written) and gives its summary
  // as `snapshots` holds it (until the list next changes); the pages are written and let go, and
  // the summary is kept beside the sources, known to later opens without reading the file again.
  // When a snapshot already has the same SHA-256, that one is given and nothing is written. A list
  // that is behind the disk (a source it names as the same bytes is gone, or the folder of the next
  // number holds a snapshot) is listed again first. Fails with ImportError::Io; the snapshot list
  // changes only on success, or by being listed again.
  Imported<const Summary*> commit(Prepared prepared);

  // Prepares and commits bytes that did not come as a file the person added (a web page, a
  // document, a connector read, another project's result). Bytes already stored are recognised by
  // their hash before anything is read.
  Imported<Summary> import_with(std::string_view name, std::string_view bytes, std::vector<std::string> notes,
                                std::string_view origin);
  Imported<Summary> import_with(std::string_view name, std::string_view bytes, std::vector<std::string> notes,
                                std::string_view origin, const Recognition& recognition);

  // Copies the sources with these ids, in this order, unchanged into `target`'s sources/: the
  // original only when it is still a plain file inside this project's sources/ with the size and
  // SHA-256 recorded at import; each snapshot is read whole and written again unchanged, one source
  // at a time. Stops at the first failure (with its sentence); what was copied before it stays.
  Result<void> copy_selected_to(const fs::path& target, std::span<const std::string> ids) const;
};

}  // namespace noxel_core::sources
