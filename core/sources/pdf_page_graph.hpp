// What a page of a PDF draws from, read from its objects before anything is drawn: a digest of
// everything rendering the page reads (its look), and every picture it can reach.
//
// Pages without text are rendered for character recognition, one by one, and rendering decodes
// each picture a page draws. Sixty pages that draw one scanned picture in the same way render the
// same, so one of them is rendered and read and its words serve them all: two pages have the same
// look when their boxes, rotation, content, resources and transparency group are alike, object
// for object and byte for byte (stored bytes, before any filter), whatever their objects'
// numbers. A page that shows annotations has no look (theirs name the page itself).
//
// A picture can be drawn where the reader's text pass never looks: inside a tiling pattern, a
// Type 3 font's glyphs, a soft mask, or an annotation's appearance. Every picture object a page
// reaches through its resources (forms, patterns, Type 3 fonts, graphics states' soft masks, its
// annotations' appearances, and the masks of pictures) is found, each once per page, so that it
// can be judged before the page is rendered.
//
// The digest is 128 bits of FNV-1a over a canonical form of the objects: equal digests spare a
// rendering and nothing else, and a file made to give two pages one digest gains nothing it could
// not have by drawing one page twice, so no cryptographic hash is needed. Each object's digest and
// each object's pictures are worked out once per document, and every object looked at and every
// byte hashed is charged to the caller (`Charge`), which can stop the work.
//
// Kept apart from the rest of the library (no unity batch, no precompiled header), as the PDF
// pages are: the reader's headers put many short names into the global namespace.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class PDFDoc;

namespace noxel_core::pdf_page_graph {

struct Look {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  auto operator<=>(const Look&) const = default;
};

// An object's number and generation.
using ObjectRef = std::pair<int, int>;

struct Reached {
  ObjectRef picture;
  // Found only through a pattern, a Type 3 font, a soft mask or an annotation's appearance (never
  // placed by the page's own content or the forms it places), or as a picture's mask, which is
  // drawn with its picture.
  bool hidden = false;
  bool mask = false;
};

// Called with a count of work done (objects looked at: `kObject` each; bytes hashed: 1 each);
// false stops the work, and what it was working out is then none (or as far as it got).
using Charge = std::function<bool(std::uint64_t units)>;
inline constexpr std::uint64_t kObject = 256;

// One document's pages as the objects they draw from. The document must outlive it.
class PageGraph {
 public:
  PageGraph(PDFDoc& document, Charge charge);
  ~PageGraph();
  PageGraph(const PageGraph&) = delete;
  PageGraph& operator=(const PageGraph&) = delete;

  // The look of page `number` (from 1): none for a page that cannot be loaded, that has
  // annotations, or when the charge stops the work.
  std::optional<Look> look(int number);

  // Every picture object page `number` reaches, each once, in the order found (as far as the
  // charge lets the walk go).
  std::vector<Reached> pictures(int number);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace noxel_core::pdf_page_graph
