// How the reader has the Markdown library (cmark-gfm, with its table, strikethrough and task-list
// extensions) parse a text so that the library's work stays linear in one long paragraph of
// ordinary formatted prose.
//
// The library keeps a paragraph's emphasis marks ("*", "_", "~" runs) on a stack until the
// paragraph's end, and each time it closes a link or an image it looks for the first mark after
// the link's "[". When the link's text holds none, it walks the stack all the way down to the
// paragraph's first mark before it finds that out. A paragraph of n bytes with a link and a few
// marks in every sentence makes it walk about n² / 10,000 marks: a one-megabyte answer of one
// paragraph took one and a half seconds, against a tenth of that for the same text in paragraphs.
//
// `parse` keeps that walk short and the tree the same. The library is given an extension of ours
// that reads the paragraphs' plain text (letters, digits, white space and the punctuation the
// library gives no meaning to) as the library itself would, and, each time it reads some where no
// link or image is open, puts a floor under the stack: the stack's top mark is shown to the
// library as its first. A link opened later closes above that floor, so the library never walks
// below it; its floor is lifted (the mark shown its real neighbour again) before the extension
// sets another, and before the paragraph's end, where the library pairs every mark of the
// paragraph. So that the extension is sure to read something at the end, each paragraph's text is
// given to the library with a no-break space after it, which the library reads as it reads the
// paragraph's end (white space, not trimmed) and the extension takes away again.
//
// Whatever does not hold as foreseen (a floor that is not found where it was set, a paragraph whose
// end the extension did not read) costs a second parse of the text by the library alone, never a
// different tree. One paragraph is given to the library as it stands: the last one, when it starts
// with "[" (a link definition may still be taken from its start, which a no-break space would
// change).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

struct cmark_node;

namespace noxel_core::markdown_walk {

struct NodeFree {
  void operator()(cmark_node* node) const;
};
using Document = std::unique_ptr<cmark_node, NodeFree>;

// What one parse did.
struct Counts {
  // Floors set under a paragraph's marks.
  std::size_t floors = 0;
  // The most marks between a floor and the top of the stack when the floor was lifted: the most the
  // library may have walked over at one link while that floor stood.
  std::size_t longest = 0;
  // The text was parsed again by the library alone (something did not hold as foreseen).
  bool again = false;
};

// The document node of `markdown` as the library builds it with its three extensions, or none when
// the library gave none. `counts`, when given, tells what the parse did.
Document parse(std::string_view markdown, Counts* counts = nullptr);

// Whether `node` is one the extension added (an empty text where it took a paragraph's no-break
// space away): it stands for nothing of the text, and a walk of the tree passes it over.
bool added(cmark_node* node);

}  // namespace noxel_core::markdown_walk
