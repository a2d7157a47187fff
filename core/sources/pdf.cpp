#include "sources/pdf.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::sources {
namespace {

std::size_t pdf_letters_and_digits(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    if (text::is_alphanumeric(text::next_scalar(s, pos))) ++count;
  }
  return count;
}

std::string pdf_drawn_prefix(std::uint64_t page) { return fmt::format("page {} has drawn ", page); }

}  // namespace

std::optional<std::vector<PdfPage>> pdf_pages(std::string_view bytes) {
  std::optional<std::vector<PdfPage>> pages = pdf_pages::read_pages(bytes);
  if (!pages) return std::nullopt;
  for (PdfPage& page : *pages) {
    // Checked as UTF-8 like any text from outside; a NUL character, which carries no text, is
    // dropped (and never ends the page's text early).
    if (page.text.find('\0') != std::string::npos) std::erase(page.text, '\0');
    if (!text::is_valid_utf8(page.text)) page.text = text::valid_utf8(page.text);
  }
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

PdfText read_pdf(std::string_view bytes) {
  PdfText out;
  std::optional<std::vector<PdfPage>> pages = pdf_pages(bytes);
  if (!pages) {
    out.notes.emplace_back(kPdfUnreadable);
    return out;
  }
  out.pages.reserve(pages->size());
  for (PdfPage& page : *pages) {
    out.pages.push_back(std::move(page.text));
    if (page.drawing == 0) continue;
    const std::uint64_t number = out.pages.size();
    out.notes.push_back(fmt::format(
        "page {} has drawn lines, shapes, or images (a table or chart may be present). Its text may be incomplete "
        "or out of order, so check the original page",
        number));
    if (pdf_letters_and_digits(out.pages.back()) < kTextlessBelow) out.textless.push_back(number);
  }
  if (out.pages.empty()) out.notes.emplace_back(kPdfUnreadable);
  return out;
}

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

void read_scanned_pages(std::string_view bytes, std::vector<std::string>& pages, std::vector<std::string>& notes,
                        std::span<const std::uint64_t> textless) {
  read_scanned_pages(bytes, pages, notes, textless,
                     [](std::string_view pdf, std::span<const std::uint64_t> asked) { return ocr::pdf(pdf, asked); });
}

void read_scanned_pages(std::string_view bytes, std::vector<std::string>& pages, std::vector<std::string>& notes,
                        std::span<const std::uint64_t> textless, const PageRecognizer& recognize) {
  if (textless.empty()) return;
  const std::span<const std::uint64_t> asked = textless.first(std::min(textless.size(), kMostScannedPages));
  Result<ocr::PdfAnswer> answer = recognize(bytes, asked);
  if (!answer) {
    notes.push_back(fmt::format(
        "page {} of the PDF has no text of its own and could not be read as a picture ({}). View the original",
        page_list(asked), answer.error()));
  } else {
    std::vector<std::uint64_t> read;
    std::vector<std::uint64_t> blank;
    for (auto& [number, words] : answer->pages) {
      if (number < 1 || number > pages.size()) continue;
      if (text::trim(words).empty()) {
        blank.push_back(number);
        continue;
      }
      pages[number - 1] = std::move(words);
      read.push_back(number);
      const std::string prefix = pdf_drawn_prefix(number);
      std::erase_if(notes, [&](const std::string& note) { return note.starts_with(prefix); });
    }
    for (auto* list : {&read, &blank}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    if (!read.empty()) {
      const bool one = read.size() == 1;
      notes.push_back(fmt::format(
          "{} {} {} no text of {} own, so the words were read from a picture of the page by character recognition. "
          "That can make mistakes, so check the original page",
          one ? "page" : "pages", page_list(read), one ? "has" : "have", one ? "its" : "their"));
    }
    if (!blank.empty())
      notes.push_back(fmt::format("no words could be read on page {}. View the original", page_list(blank)));
    std::vector<std::uint64_t> not_read;
    for (std::uint64_t number : asked) {
      if (!std::binary_search(read.begin(), read.end(), number) && !std::binary_search(blank.begin(), blank.end(), number))
        not_read.push_back(number);
    }
    if (!not_read.empty()) {
      notes.push_back(fmt::format("page {} {} not read{}. View the original", page_list(not_read),
                                  not_read.size() == 1 ? "was" : "were",
                                  answer->incomplete ? " before the time limit" : ""));
    }
  }
  if (textless.size() > kMostScannedPages) {
    const std::span<const std::uint64_t> rest = textless.subspan(kMostScannedPages);
    const bool one = rest.size() == 1;
    notes.push_back(fmt::format(
        "{} {} {} no text of their own and {} not read, because NOXEL reads at most {} scanned pages in a file. View "
        "the original",
        one ? "page" : "pages", page_list(rest), one ? "has" : "have", one ? "was" : "were", kMostScannedPages));
  }
}

}  // namespace noxel_core::sources
