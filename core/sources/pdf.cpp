// The first pass over a PDF source: each page's checked text, and a note on each page that draws.
#include "sources/pdf.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "sources/picture_size.hpp"
#include "util/text.hpp"

namespace noxel_core::sources {
namespace {

// Whether `s` has fewer than `enough` letters and digits; the count stops once it gets there.
bool pdf_fewer_letters_than(std::string_view s, std::size_t enough) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size() && count < enough;) {
    if (text::is_alphanumeric(text::next_scalar(s, pos))) ++count;
  }
  return count < enough;
}

// A page's text as the reader gave it, checked as UTF-8 like any text from outside; a NUL
// character, which carries no text, is dropped (and never ends the page's text early).
void pdf_check_text(std::string& text) {
  if (text.find('\0') != std::string::npos) std::erase(text, '\0');
  if (!text::is_valid_utf8(text)) text = text::valid_utf8(text);
}

// Pages as a note names them: "page 7", "pages 7 to 9" (a run of pages, as pages left unread
// always are).
std::string page_run(std::span<const std::uint64_t> pages) {
  if (pages.size() == 1) return fmt::format("page {}", pages.front());
  return fmt::format("pages {} to {}", pages.front(), pages.back());
}

// The note of a document whose reading stopped before its end: which pages were not read, or
// read in part, and why.
std::string stop_note(pdf_pages::Stop stopped, std::optional<std::uint64_t> partly, std::span<const std::uint64_t> unread) {
  const std::string why =
      stopped == pdf_pages::Stop::character_maps
          ? fmt::format("the file's fonts hold more than {} MB of character maps (the tables that tell which letters a "
                        "font draws), more than Fernhive reads in one file",
                        pdf_pages::kMostCharacterMapBytes >> 20)
          : std::string("reading the file takes more work than Fernhive allows for a file of its size");
  std::string what;
  if (!unread.empty()) {
    what = page_run(unread) + (unread.size() == 1 ? " was not read" : " were not read");
    if (partly) what += fmt::format(", and page {} only in part", *partly);
  } else if (partly) {
    what = fmt::format("page {} was read only in part", *partly);
  }
  if (!what.empty()) what[0] = static_cast<char>(what[0] - 'a' + 'A');
  return fmt::format("{}: {}. View the original", what, why);
}

}  // namespace

std::string page_list(std::span<const std::uint64_t> numbers) {
  const std::size_t shown = std::min(numbers.size(), kMostListedPages);
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += i + 1 == shown ? " and " : ", ";
    out += std::to_string(numbers[i]);
  }
  if (numbers.size() > kMostListedPages) out += fmt::format(" and {} more", numbers.size() - kMostListedPages);
  return out;
}

std::optional<std::vector<PdfPage>> pdf_pages(std::string_view bytes) {
  std::optional<std::vector<PdfPage>> pages = pdf_pages::read_pages(bytes);
  if (!pages) return std::nullopt;
  for (PdfPage& page : *pages) pdf_check_text(page.text);
  return pages;
}

std::optional<std::vector<std::string>> pdf_page_texts(std::string_view bytes) {
  std::optional<std::vector<PdfPage>> pages = pdf_pages(bytes);
  if (!pages) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(pages->size());
  for (PdfPage& page : *pages) texts.push_back(std::move(page.text));
  return texts;
}

PdfBudget PdfBudget::of_file(std::size_t bytes) {
  return PdfBudget{office::kDocumentTextBudget, pdf_pages::Work::allowance(bytes)};
}

PdfText read_pdf(const pdf_pages::Source& source, const OnPdfPage& on_page, const PdfBudget& budget) {
  PdfText out;
  std::vector<std::uint64_t> too_large;
  // The pages left out for a picture the judge refuses, by what it found, in page order.
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> refused;
  std::vector<std::uint64_t> past_pictures;
  std::uint64_t pictures_left = budget.pictures;
  // The looks of the pages queued so far: a page that renders as one of them is rendered and read
  // once, so its pictures cost once.
  std::set<pdf_page_graph::Look> queued_looks;
  // Where the reading stopped before the document's end, and why: the page read in part, and the
  // pages not read at all (always the last ones).
  pdf_pages::Stop stopped = pdf_pages::Stop::none;
  std::optional<std::uint64_t> partly;
  std::vector<std::uint64_t> unread;
  office::TextBudget text(budget.text);
  const std::optional<std::size_t> count = pdf_pages::read_pages(
      source,
      [&](std::size_t index, PdfPage&& page) {
        const auto number = static_cast<std::uint64_t>(index);
        if (page.stopped != pdf_pages::Stop::none) {
          stopped = page.stopped;
          if (page.unread) unread.push_back(number);
          else partly = number;
        } else if (page.cut) {
          text.mark_cut();
        }
        pdf_check_text(page.text);
        text.take(page.text);
        bool queued = false;
        if (page.drawing > 0) {
          out.notes.push_back(fmt::format(
              "page {} has drawn lines, shapes, or images (a table or chart may be present). Its text may be "
              "incomplete or out of order, so check the original page",
              number));
          // A page whose reading was cut is never rendered for recognition: rendering runs the same
          // content again, with no allowance, so a hostile page would cost all it was stopped from.
          queued = !page.cut && pdf_fewer_letters_than(page.text, kTextlessBelow);
          // Nor is a page with a picture larger than any scan: drawing it costs its declared pixels.
          if (queued && page.huge_picture) {
            queued = false;
            too_large.push_back(number);
          }
          // Nor one with a picture the picture judge refuses, which it would decode all the same.
          if (queued && page.refused_picture) {
            queued = false;
            std::string why = picture_size::fault_phrase(*page.refused_picture);
            auto group = std::find_if(refused.begin(), refused.end(), [&](const auto& g) { return g.first == why; });
            if (group == refused.end()) group = refused.insert(refused.end(), {std::move(why), {}});
            group->second.push_back(number);
          }
          // Nor, once the pages queued before it draw as many pictures as one file's recognition may,
          // one that draws more, unless it renders as a page queued before it (the recognition
          // helper reads such a page once for all of them).
          const bool seen = page.look && queued_looks.count(*page.look) > 0;
          if (queued && !seen && page.picture_work > pictures_left) {
            queued = false;
            past_pictures.push_back(number);
          }
          if (queued) {
            if (!seen) pictures_left -= page.picture_work;
            if (page.look) queued_looks.insert(*page.look);
            out.textless.push_back(number);
          }
        }
        on_page(number, std::move(page.text), queued);
        // Once the text budget is spent no later page is run: they could add nothing.
        return !text.spent();
      },
      budget.work,
      // Only a page of few words may be rendered for recognition: its pictures are judged and its
      // look found, the others' not.
      [](std::string_view raw) {
        std::string checked(raw);
        pdf_check_text(checked);
        return pdf_fewer_letters_than(checked, kTextlessBelow);
      });
  if (!count || *count == 0) out.notes.emplace_back(kPdfUnreadable);
  if (!too_large.empty())
    out.notes.push_back(fmt::format(
        "The words of {} {} were not read: {} a picture larger than any scanned page. Save {} as a smaller picture "
        "and add that",
        too_large.size() == 1 ? "page" : "pages", page_list(too_large), too_large.size() == 1 ? "it holds" : "each holds",
        too_large.size() == 1 ? "the page" : "those pages"));
  if (stopped != pdf_pages::Stop::none) out.notes.push_back(stop_note(stopped, partly, unread));
  for (const auto& [why, pages] : refused)
    out.notes.push_back(fmt::format("The words of {} {} were not read: {} a picture that {}. View the original",
                                    pages.size() == 1 ? "page" : "pages", page_list(pages),
                                    pages.size() == 1 ? "it holds" : "each holds", why));
  if (!past_pictures.empty())
    out.notes.push_back(fmt::format(
        "The words of {} {} were not read: drawing {} pictures for character recognition would take more work than "
        "Fernhive allows for the pictures of one file. View the original",
        past_pictures.size() == 1 ? "page" : "pages", page_list(past_pictures),
        past_pictures.size() == 1 ? "its" : "their"));
  text.add_note(out.notes);
  return out;
}

PdfText read_pdf(std::string_view bytes, const OnPdfPage& on_page, const PdfBudget& budget) {
  return read_pdf(pdf_pages::Source::of(bytes), on_page, budget);
}

PdfText read_pdf(const pdf_pages::Source& source, const OnPdfPage& on_page) {
  return read_pdf(source, on_page, PdfBudget::of_file(static_cast<std::size_t>(source.size)));
}

PdfText read_pdf(std::string_view bytes, const OnPdfPage& on_page) {
  return read_pdf(bytes, on_page, PdfBudget::of_file(bytes.size()));
}

PdfText read_pdf(std::string_view bytes) {
  std::vector<std::string> pages;
  PdfText out = read_pdf(bytes, [&](std::uint64_t, std::string&& text, bool) { pages.push_back(std::move(text)); });
  out.pages = std::move(pages);
  return out;
}

}  // namespace noxel_core::sources
