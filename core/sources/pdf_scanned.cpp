// Pages without text of their own read by character recognition, and the notes that say how
// that went.
#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "sources/pdf.hpp"
#include "util/text.hpp"

namespace noxel_core::sources {
namespace {

// The words after the number keep pages apart: the prefix for page 1 does not match a note about
// page 12. `read_scanned_pages` finds a page's drawing note by this opening alone, so the two
// wordings must change together.
std::string pdf_drawn_prefix(std::uint64_t page) { return fmt::format("page {} has drawn ", page); }

// Sorts the page numbers and keeps each once.
void sort_once(std::vector<std::uint64_t>& numbers) {
  std::sort(numbers.begin(), numbers.end());
  // `std::unique` drops only equal neighbours, so the sort has to come first.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
}

// Those of `numbers` that were asked for and are in none of the `earlier` lists (each sorted), in
// their order.
std::vector<std::uint64_t> asked_and_new(std::span<const std::uint64_t> numbers, std::span<const std::uint64_t> asked,
                                         std::initializer_list<std::span<const std::uint64_t>> earlier) {
  std::vector<std::uint64_t> out;
  // `asked` is searched from end to end and may be in any order, but an unsorted `earlier` list
  // would break the binary search and let a page be reported twice. Repeats in `numbers` pass
  // through, so callers run `sort_once` on lists that may hold them.
  for (std::uint64_t number : numbers)
    if (std::find(asked.begin(), asked.end(), number) != asked.end() &&
        std::none_of(earlier.begin(), earlier.end(), [&](std::span<const std::uint64_t> list) {
          return std::binary_search(list.begin(), list.end(), number);
        }))
      out.push_back(number);
  return out;
}

}  // namespace

// Changes `pages` and `notes` in place. After a successful run each asked page falls into the
// first group that fits: read, blank, too much work, crashed, or not read; each group that is not
// empty adds one note.
void read_scanned_pages(int sealed, std::vector<std::string>& pages, std::vector<std::string>& notes,
                        std::span<const std::uint64_t> textless, const PageRecognizer& recognize) {
  if (textless.empty()) return;
  // `first` must not be given more than the span holds, hence the minimum. With a limit of 60, 75
  // textless pages give 60 asked and leave 15 for the last note.
  const std::span<const std::uint64_t> asked = textless.first(std::min(textless.size(), kMostScannedPages));
  Result<ocr::PdfAnswer> answer = recognize(sealed, asked);
  if (!answer) {
    notes.push_back(fmt::format(
        "page {} of the PDF has no text of its own and could not be read as a picture ({}). View the original",
        page_list(asked), answer.error()));
  } else {
    std::vector<std::uint64_t> read;
    std::vector<std::uint64_t> blank;
    for (auto& [number, words] : answer->pages) {
      // Page numbers start at 1, so 0 or a number past the end would index outside `pages`.
      if (number < 1 || number > pages.size()) continue;
      // A blank answer leaves the page's earlier text and its drawing note as they were.
      if (text::trim(words).empty()) {
        blank.push_back(number);
        continue;
      }
      pages[number - 1] = std::move(words);
      read.push_back(number);
      const std::string prefix = pdf_drawn_prefix(number);
      // The drawing note warns about the text that has just been replaced, so it goes too.
      std::erase_if(notes, [&](const std::string& note) { return note.starts_with(prefix); });
    }
    // Answers may come in any order, such as page 3 before page 2; `asked_and_new` needs these
    // lists sorted.
    sort_once(read);
    sort_once(blank);
    if (!read.empty()) {
      const bool one = read.size() == 1;
      notes.push_back(fmt::format(
          "{} {} {} no text of {} own, so the words were read from a picture of the page by character recognition. "
          "That can make mistakes, so check the original page",
          one ? "page" : "pages", page_list(read), one ? "has" : "have", one ? "its" : "their"));
    }
    if (!blank.empty())
      notes.push_back(fmt::format("no words could be read on page {}. View the original", page_list(blank)));
    std::vector<std::uint64_t> too_much = asked_and_new(answer->too_much_work, asked, {read, blank});
    sort_once(too_much);
    if (!too_much.empty()) {
      const bool one = too_much.size() == 1;
      notes.push_back(fmt::format(
          "{} {} {} more work to read as a picture than Fernhive allows for one page, so {} words were not read. "
          "View the original",
          one ? "page" : "pages", page_list(too_much), one ? "needs" : "need", one ? "its" : "their"));
    }
    std::vector<std::uint64_t> crashed = asked_and_new(answer->crashed, asked, {read, blank, too_much});
    sort_once(crashed);
    if (!crashed.empty()) {
      const bool one = crashed.size() == 1;
      notes.push_back(fmt::format(
          "{} {} could not be read as {}: Fernhive's reader stopped on something in {}. If the PDF opens in the "
          "program that made it, save it again from there and add that copy, or view the original",
          one ? "page" : "pages", page_list(crashed), one ? "a picture" : "pictures", one ? "it" : "them"));
    }
    // In the order they were asked for.
    const std::vector<std::uint64_t> not_read = asked_and_new(asked, asked, {read, blank, too_much, crashed});
    // Whatever no group claimed: if 1 to 20 were asked and only 1 to 10 answered, this names 11 to
    // 20.
    if (!not_read.empty()) {
      notes.push_back(fmt::format("page {} {} not read{}. View the original", page_list(not_read),
                                  not_read.size() == 1 ? "was" : "were",
                                  answer->incomplete ? " before the time limit" : ""));
    }
  }
  // Stands outside the branch above, so the pages past the limit are named even when recognition
  // failed.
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
