// The text and the drawing operators of each page of a PDF, from one run of the PDF reader
// (poppler's core) over each page, within one allowance of work for the whole document.
//
// The reader runs every page's content once, into one text device that serves all pages (so the
// colour spaces a document shares, such as an embedded ICC profile, are set up once per document,
// not once per page), and counts the operators it runs on the way. Only the page's own content
// counts towards its drawing: the appearance streams of its annotations are run after it (their
// text is part of the page's text) but are not counted.
//
// A small file can make the reader run far more than it stores: pages that share one content
// stream run it once each, a form placed many times runs each time (and forms can place forms),
// a font or an annotation list named by every page is set up again for each, and compressed
// content can be a thousand times its stored size. So the work is counted as it is done, over the
// whole document (every byte of the file and of content read, operators run, characters shown,
// objects placed, fonts and annotations set up), in units of about one byte of content read (see
// `Work`), and once the document's allowance is spent the page being read stops where it is and
// no later page is run.
//
// Kept apart from the rest of the library (no unity batch, no precompiled header): the reader's
// headers put many short names (Object, Dict, Page, Array, ...) into the global namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/pdf_page_graph.hpp"
#include "sources/picture_judge.hpp"

namespace noxel_core::pdf_pages {

// What each piece of work costs, in units of about one byte of content read (a few nanoseconds
// of the reader's time; the costs were measured against it).
struct Work {
  // Each byte of the file read, again each time it is read (an object looked up, the stored bytes
  // of a stream decoded).
  static constexpr std::uint64_t kFileByte = 1;
  // Each byte a stream's filters give, whatever the stream holds (an object stream, a font's
  // character map or program, content), again each time the reader decodes it: decoding a byte
  // and reading it costs about two.
  static constexpr std::uint64_t kDecodedByte = 2;
  // Each decoded byte of content read: a page's content, the forms it places (each time it
  // places them) and the appearances of its annotations.
  static constexpr std::uint64_t kContentByte = 1;
  // Each content operator run, known or not.
  static constexpr std::uint64_t kOperator = 32;
  // Each character shown (or counted on a hidden layer)...
  static constexpr std::uint64_t kCharacter = 64;
  // ...and each character a page shows past its first `kCrowdedAfter`: laying out a page costs
  // more for each character the more characters it holds.
  static constexpr std::uint64_t kCrowdedCharacter = 384;
  static constexpr std::uint64_t kCrowdedAfter = 16384;
  // Each font set up (whenever the resources of a page, of a form it places or of an annotation
  // it shows name it) and each annotation loaded...
  static constexpr std::uint64_t kSetUp = 2048;
  // ...and each font a page sets up past its first `kCrowdedAfterFonts`: the reader compares each
  // font a page uses with every one it used before, and keeps them all until the page ends.
  static constexpr std::uint64_t kCrowdedSetUp = 32768;
  static constexpr std::uint64_t kCrowdedAfterFonts = 256;
  // Each picture or form placed ("Do"), beside its operator and what a form's content costs: the
  // reader looks the object up again each time.
  static constexpr std::uint64_t kPlacing = 1024;
  // Each annotation shown, beside what its appearance costs.
  static constexpr std::uint64_t kAnnotation = 8192;

  // Every document may cost this much whatever its size (about a second of the reader's time)...
  static constexpr std::uint64_t kLeast = 128ull << 20;
  // ...and a larger one this much for each byte of the file: about what ordinary files cost for
  // the text they give, up to the text budget.
  static constexpr std::uint64_t kPerFileByte = 192;

  // The allowance of a file of this many bytes: the larger of the two.
  static std::uint64_t allowance(std::size_t file_bytes);
};

// The reader lays a page's words out by comparing each with the others on about the same line
// (4 points of baseline), so a line crowded with thousands of words costs the square of their
// number. No line of an ordinary page holds this many characters: past it, a line's characters
// are not laid out, and the page is cut.
inline constexpr std::uint32_t kMostOnOneLine = 1024;

// No scan of a page holds this many pixels (a poster of A0 at 300 dots per inch holds about half
// as many): drawing a picture costs work for every pixel it declares, whatever its stored bytes
// hold, so a page that places a larger one is never drawn for character recognition.
inline constexpr std::uint64_t kMostPicturePixels = 1ull << 28;

// A font's character map (its ToUnicode table, or an embedded CMap) is read into the reader's
// tables whenever a page sets the font up, and costs far more to read than to unpack: a few
// kilobytes can unpack to megabytes of entries. The character maps a document's fonts hold, each
// counted once, may unpack to at most this many bytes; past it no more of the document is read.
inline constexpr std::uint64_t kMostCharacterMapBytes = 32ull << 20;

// Why the reading of a document stopped before its end.
enum class Stop {
  none,
  // The work allowance was spent.
  work,
  // The fonts' character maps unpacked to more than `kMostCharacterMapBytes`.
  character_maps,
};

struct PageRead {
  // The page's text as the reader lays it out (physical layout, UTF-8 as the reader writes it,
  // not checked), without the page break the reader's text output puts after each page.
  std::string text;
  // The number of operations in the page's own content whose operator is one of "f", "F", "f*",
  // "S", "s", "B", "b", "c", "l", "re", "Do", "sh", "BI". Operations inside the forms and
  // patterns the page places are counted too: they only ever add to a count that "Do" or a fill
  // has already made more than 0.
  std::size_t drawing = 0;
  // The page places or reaches a picture of more than `kMostPicturePixels` pixels (as its
  // dictionary or its stored JPEG, JPEG 2000 or JBIG2 bytes declare).
  bool huge_picture = false;
  // The first picture the page places or reaches (through a form, a pattern, a Type 3 font, a
  // soft mask, an annotation, or as a picture's mask) whose stored bytes the picture judge refuses
  // for another reason (a JPEG of too many scans, say), if any. A renderer decodes a picture from those bytes,
  // so they are walked whole (once for each picture of the document, the walk charged to the work
  // allowance), the picture as a renderer takes it.
  std::optional<picture_judge::Judgement> refused_picture;
  // What drawing the page's pictures costs a renderer, which decodes a picture each time it is
  // placed: the pixels of each placing, times the passes a progressive JPEG makes over them (or
  // all that a picture's parts decode, when more); and once, each picture the page reaches only
  // through a pattern, a Type 3 font or a soft mask, which this reading does not run.
  std::uint64_t picture_work = 0;
  // A page that draws (and that may be rendered, see `read_pages`): its look
  // (sources/pdf_page_graph), which a page that renders alike shares; none for a page with
  // annotations, or when the work allowance ran out.
  std::optional<pdf_page_graph::Look> look;
  // The page was not read whole: the document's work allowance ran out on it, or before it (or
  // the caller asked for no more pages), or a line of it held more than `kMostOnOneLine`
  // characters; its text may stop short or be empty.
  bool cut = false;
  // Why the document's reading stopped, on this page (which is then read in part) or before it
  // (`unread`: nothing of it was read); none on a page read whole, or left out because the caller
  // asked for no more pages.
  Stop stopped = Stop::none;
  bool unread = false;
};

// Where the reader finds a document's bytes: the caller's, in memory (`memory`), or `size` bytes
// that `read` gives in pieces (at most `most` bytes from offset `at` into `into`; how many arrived,
// 0 at the end or on a failure). Read in pieces, the file is never held whole: the reader keeps
// at most 64 pieces of 16 KiB (and the one each open stream reads from), and a file that gives
// fewer bytes than its size reads as ended there.
struct Source {
  std::string_view memory;
  std::uint64_t size = 0;
  std::function<std::size_t(std::uint64_t at, char* into, std::size_t most)> read;

  static Source of(std::string_view bytes) { return Source{bytes, bytes.size(), {}}; }
};

// Every page in page order, or nothing when the bytes cannot be loaded as a PDF, the document is
// locked with a password, or the file states a count of objects (a cross-reference's size or
// sections, an object's number) past its own size in bytes, or 4,096, whichever is more: the
// reader would reserve room for that many. A page the reader cannot load has no text and no drawing. The
// allowance is `Work::allowance` of the file's size.
std::optional<std::vector<PageRead>> read_pages(std::string_view bytes);

// The same pages handed one at a time to `each` (page numbers from 1, in order) as soon as each
// is read, so that no more than one page's text is held here at once. When `each` answers false,
// or the work allowance is spent, no later page is run: each is still handed on, empty and cut,
// so the caller sees every page number. Returns the number of pages, or nothing (and `each` is
// never called) when the bytes cannot be loaded.
using EachPage = std::function<bool(std::size_t number, PageRead&& page)>;
std::optional<std::size_t> read_pages(std::string_view bytes, const EachPage& each);
std::optional<std::size_t> read_pages(std::string_view bytes, const EachPage& each, std::uint64_t allowance);
// `may_render`, when given, says from a page's text (as the reader gives it) whether the page may
// be rendered for recognition: only such a page that draws has the pictures it reaches judged and
// its look found (`PageRead::look`); without it, every page that draws has.
using MayRender = std::function<bool(std::string_view text)>;
std::optional<std::size_t> read_pages(const Source& source, const EachPage& each, std::uint64_t allowance,
                                      const MayRender& may_render = {});

}  // namespace noxel_core::pdf_pages
