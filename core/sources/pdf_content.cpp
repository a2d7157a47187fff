// qpdf's headers ask which stage of its smart-pointer change the code is written for: the last
// one (std::shared_ptr throughout).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif

#include "sources/pdf_content.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

namespace noxel_core::pdf_content {
namespace {

bool is_drawing_operator(const std::string& op) {
  static const char* const kDrawing[] = {"f", "F", "f*", "S", "s", "B", "b", "c", "l", "re", "Do", "sh", "BI"};
  return std::any_of(std::begin(kDrawing), std::end(kDrawing), [&](const char* name) { return op == name; });
}

// The parser hands over operands as well as operators, so "0 0 10 10 re f" calls handleObject six
// times and adds two to count.
class DrawingCounter final : public QPDFObjectHandle::ParserCallbacks {
 public:
  void handleObject(QPDFObjectHandle object) override {
    if (object.isOperator() && is_drawing_operator(object.getOperatorValue())) ++count;
  }
  void handleEOF() override {}
  std::size_t count = 0;
};

}  // namespace

std::vector<std::optional<std::size_t>> drawing_operator_counts(const char* data, std::size_t size) {
  std::vector<std::optional<std::size_t>> counts;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    // qpdf reads the caller's buffer in place, so data must stay valid while pdf lives; the name
    // only labels its messages.
    pdf.processMemoryFile("source.pdf", data, size);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    counts.reserve(pages.size());
    for (QPDFPageObjectHelper& page : pages) {
      // A failure caught here costs one page its count; reaching the outer catch, it would discard
      // the counts of all pages.
      try {
        DrawingCounter counter;
        page.parseContents(&counter);
        counts.emplace_back(counter.count);
      } catch (const std::exception&) {
        // The empty entry holds the page's place, so counts[i] still belongs to page i + 1; a
        // partial count is dropped.
        counts.emplace_back(std::nullopt);
      }
    }
  } catch (const std::exception&) {
    // The caller gets the same empty vector as for a PDF without pages.
    counts.clear();
  }
  return counts;
}

}  // namespace noxel_core::pdf_content
