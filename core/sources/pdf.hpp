// PDF text and scanned pages.
//
// A PDF source is read in two passes. `read_pdf` takes the text the document itself holds, page
// by page, and counts each page's drawing operators on the same run of the PDF reader (poppler): a
// page that draws lines, shapes or pictures gets a note that its text may be incomplete, and
// such a page with fewer than 12 letters and digits of its own is taken to be scanned and queued.
// `read_scanned_pages` then has the character-recognition helper read at most 60 queued pages
// in one run, puts the recognised words in place of their text and says in notes which pages
// were read that way, which gave no words and which were not read. Neither fails: every problem
// becomes a note, in the order it was found.
//
// Like every reader of documents, `read_pdf` keeps one budget per document: its pages together
// hold at most the text budget of the Office readers (office::kDocumentTextBudget), and reading
// them costs at most the work allowance of the file's size (pdf_pages::Work), however many pages
// share one content stream or place one form, and their fonts' character maps unpack to at most
// pdf_pages::kMostCharacterMapBytes. When one runs out, the text stops there and the pages after
// it are empty: for the text budget the readers' note on cut text (office::kTextCutNote) is the
// last note of the first pass; for the others a note names the page read in part and the pages not
// read, and why ("Pages 82 to 300 were not read, and page 81 only in part: …"). Each budget counts
// bytes and pieces of work, never time, so a file gives the same pages on a quiet and a busy
// machine.
//
// A page queued for recognition is rendered, and rendering decodes its pictures: a page is not
// queued when a picture it places or reaches (through a form, a pattern, a Type 3 font, a soft mask
// or an annotation) is larger than any scan, or is one the picture judge refuses
// (sources/picture_judge, on the picture's stored bytes), or when the pages queued before it draw
// as many pictures as one file's recognition may (`PdfBudget::pictures`; pages that render alike,
// by their look, count once: the recognition helper renders and reads one of them for all); a
// note says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sources/ocr.hpp"
#include "sources/office_pages.hpp"
#include "sources/pdf_pages.hpp"
#include "util/result.hpp"

namespace noxel_core::sources {

// A page with fewer letters and digits than this in its own text counts as textless.
inline constexpr std::size_t kTextlessBelow = 12;
// At most this many pages of one file are read by character recognition.
inline constexpr std::size_t kMostScannedPages = 60;
// At most this many page numbers are written out in a note.
inline constexpr std::size_t kMostListedPages = 8;

inline constexpr std::string_view kPdfUnreadable = "the PDF could not be read as text; view the original";

struct PdfText {
  // One entry per page, in page order (page N is entry N - 1).
  std::vector<std::string> pages;
  std::vector<std::string> notes;
  // Pages queued for character recognition, ascending.
  std::vector<std::uint64_t> textless;
};

// Pages without text are rendered for character recognition, and rendering decodes every
// picture a page places, each time it is placed: the pages queued for recognition together may
// draw at most this many pixels (counted again for each pass a progressive JPEG makes over them,
// pdf_pages::PageRead::picture_work): sixty pages scanned at 600 dots per inch in colour and
// stored as progressive JPEGs, or sixty pages that each draw one progressive 16-megapixel picture,
// and some. A page whose pictures would take the total past it is not queued.
inline constexpr std::uint64_t kMostRecognitionPictureWork = 1ull << 34;

// How much one document may give and cost: at most `text` bytes of text over all its pages, at
// most `work` units of the reader's work (pdf_pages::Work), and at most `pictures` of picture work
// for its pages' recognition.
struct PdfBudget {
  std::size_t text;
  std::uint64_t work;
  std::uint64_t pictures = kMostRecognitionPictureWork;

  // The budget of a file of this many bytes: the text budget and the file's work allowance.
  static PdfBudget of_file(std::size_t bytes);
};

PdfText read_pdf(std::string_view bytes);

// The same reading with each page's checked text handed to `on_page` (page numbers from 1, in
// order) as soon as it is read, in place of keeping it, with whether the page is queued for
// character recognition (whose words may then take its place): the result's `pages` stays empty,
// its notes and queue are whole. A reader of a large file that passes pages on holds one page's
// text at a time.
using OnPdfPage = std::function<void(std::uint64_t number, std::string&& text, bool queued)>;
PdfText read_pdf(std::string_view bytes, const OnPdfPage& on_page);
PdfText read_pdf(std::string_view bytes, const OnPdfPage& on_page, const PdfBudget& budget);
// The same from bytes wherever they are (a file read in pieces is never held whole), with the
// budget of their size.
PdfText read_pdf(const pdf_pages::Source& source, const OnPdfPage& on_page);
PdfText read_pdf(const pdf_pages::Source& source, const OnPdfPage& on_page, const PdfBudget& budget);

// What `read_pdf` reads of each page before it writes notes: the page's text (valid UTF-8, without
// NUL characters; empty where the reader cannot load the page) and the number of drawing operators
// ("f", "F", "f*", "S", "s", "B", "b", "c", "l", "re", "Do", "sh", "BI") in its content. One entry
// per page, or nothing when the bytes cannot be loaded as a PDF.
using PdfPage = pdf_pages::PageRead;
std::optional<std::vector<PdfPage>> pdf_pages(std::string_view bytes);
// The texts alone, one per page.
std::optional<std::vector<std::string>> pdf_page_texts(std::string_view bytes);

// Reads the words of pages without text of their own: `recognize` (such as the shared helper's
// `pdf`) gets the PDF, a sealed file in memory, and the first 60 of `textless`.
using PageRecognizer = std::function<Result<ocr::PdfAnswer>(int sealed, std::span<const std::uint64_t> pages)>;
void read_scanned_pages(int sealed, std::vector<std::string>& pages, std::vector<std::string>& notes,
                        std::span<const std::uint64_t> textless, const PageRecognizer& recognize);

// Page numbers as a note writes them: "3", "3 and 5", "1, 2 and 3"; at most 8 numbers, then
// " and N more" ("1, 2, 3, 4, 5, 6, 7 and 8 and 2 more").
std::string page_list(std::span<const std::uint64_t> numbers);

}  // namespace noxel_core::sources
