// The PDF reader: text page by page, drawing notes and the queue of scanned pages. A document
// without pages has exactly the one note that says so; the queue is ascending and names only
// pages that exist and have a drawing note; the pages together hold no more than the text budget.
// Inputs whose pages share one content stream, or place forms that place forms, are in the
// corpus: reading them must end within the work allowance (-timeout makes a slow one a finding).
// The allowance here is a sixteenth of the least a document gets: the meter is what is tried, and
// a whole allowance (about a second of an optimised build) takes tens of seconds under the
// sanitizers, longer than any input may.
#include "sources/pdf.hpp"
#include "support.hpp"

#include <algorithm>

#include <fmt/format.h>

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pages;
  sources::PdfText got = sources::read_pdf(
      fuzz::text_of(data, size), [&](std::uint64_t, std::string&& text, bool) { pages.push_back(std::move(text)); },
      {office::kDocumentTextBudget, pdf_pages::Work::kLeast / 16});
  got.pages = std::move(pages);
  if (got.pages.empty()) {
    fuzz::check(got.notes == std::vector<std::string>{std::string(sources::kPdfUnreadable)}, "one note for no pages");
    fuzz::check(got.textless.empty(), "nothing queued without pages");
    return 0;
  }
  std::size_t text = 0;
  for (const std::string& page : got.pages) text += page.size();
  fuzz::check(text <= office::kDocumentTextBudget, "the pages keep the text budget");
  fuzz::check(std::is_sorted(got.textless.begin(), got.textless.end()), "the queue is ascending");
  fuzz::check(std::adjacent_find(got.textless.begin(), got.textless.end()) == got.textless.end(), "no page twice");
  for (std::uint64_t page : got.textless) {
    fuzz::check(page >= 1 && page <= got.pages.size(), "queued pages exist");
    const std::string prefix = fmt::format("page {} has drawn ", page);
    fuzz::check(std::any_of(got.notes.begin(), got.notes.end(), [&](const std::string& n) { return n.starts_with(prefix); }),
                "a queued page has its drawing note");
  }
  return 0;
}
