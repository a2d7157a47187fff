// Pages of a PDF rendered for recognition with poppler's core (its Splash renderer, as poppler's
// own page renderer draws them), in 8-bit grey.
//
// Rendering decodes a picture each time a page draws it. Pages that render alike are found by
// their look (sources/pdf_page_graph) and read once by the caller; pages that differ but draw one
// picture share its decoding: a picture object drawn a second time (on a later page, or again on
// one page) is decoded once more into a cache of its samples, and every later drawing of it reads
// the samples from there. The cache holds at most `kCachedBytes`, the pictures drawn least lately
// let go first, and a picture is kept only from its second drawing on, so a document whose pages
// each draw a picture of their own costs what it cost without the cache.
//
// Kept apart from the rest of the program: poppler's core headers put many short names into the
// global namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "picture_read.hpp"
#include "sources/pdf_page_graph.hpp"

namespace noxel_ocr {

// The most bytes of decoded pictures kept between drawings.
inline constexpr std::uint64_t kCachedBytes = 128ull << 20;

class PageRenderer {
 public:
  enum class Opened { ok, unreadable, locked };

  // The document's bytes, read where they lie; they must outlive this.
  explicit PageRenderer(std::string_view bytes);
  ~PageRenderer();
  PageRenderer(const PageRenderer&) = delete;
  PageRenderer& operator=(const PageRenderer&) = delete;

  Opened opened() const;
  int pages() const;

  // The look of page `number` (from 1), or none (a page with annotations).
  std::optional<noxel_core::pdf_page_graph::Look> look(int number);

  // The resolution page `number` is read at: its longer side becomes 2,200 pixels for a smaller
  // page, stays the page's own size up to 3,000 points, and is 3,000 pixels for a larger page.
  double recognition_dpi(int number);

  // Page `number` rendered in 8-bit grey at `dpi`; null when it cannot be rendered (errno at
  // ENOMEM when memory ran out).
  PixPtr render(int number, double dpi);

  // How many drawings of pictures read their samples from the cache so far.
  std::uint64_t reused() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace noxel_ocr
