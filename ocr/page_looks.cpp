#include "page_looks.hpp"

#include <climits>

#include <PDFDoc.h>
#include <Error.h>
#include <GlobalParams.h>
#include <Stream.h>

namespace noxel_ocr {
namespace {

void quiet(ErrorCategory, Goffset, const char*) {}

}  // namespace

struct PageLooks::Impl {
  explicit Impl(std::string_view bytes)
      : settings(quiet),
        document(new MemStream(const_cast<char*>(bytes.data()), 0, static_cast<Goffset>(bytes.size()), Object(objNull))),
        // The work is bounded by the document's size (each object is digested once), and the
        // program's own limits hold it.
        graph(document, [](std::uint64_t) { return true; }) {}

  // Poppler's settings, made for as long as the document is read (counted, so that they are
  // shared with the renderer's).
  GlobalParamsIniter settings;
  PDFDoc document;
  noxel_core::pdf_page_graph::PageGraph graph;
};

PageLooks::PageLooks(std::string_view bytes) {
  if (bytes.size() <= static_cast<std::size_t>(INT_MAX)) impl_ = std::make_unique<Impl>(bytes);
}

PageLooks::~PageLooks() = default;

std::optional<noxel_core::pdf_page_graph::Look> PageLooks::look(int number) {
  if (!impl_ || !impl_->document.isOk()) return std::nullopt;
  return impl_->graph.look(number);
}

}  // namespace noxel_ocr
