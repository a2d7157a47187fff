// The looks of a PDF's pages (sources/pdf_page_graph), read from the document's objects with
// poppler's core, so that pages that render alike are rendered and read once and their words
// serve them all. Kept apart from the rest of the program: poppler's core headers put many short
// names into the global namespace.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "sources/pdf_page_graph.hpp"

namespace noxel_ocr {

class PageLooks {
 public:
  // The document's bytes, read where they lie; they must outlive this.
  explicit PageLooks(std::string_view bytes);
  ~PageLooks();
  PageLooks(const PageLooks&) = delete;
  PageLooks& operator=(const PageLooks&) = delete;

  // The look of page `number` (from 1), or none (a page with annotations, a document that cannot
  // be loaded).
  std::optional<noxel_core::pdf_page_graph::Look> look(int number);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace noxel_ocr
