// The raw material of a template's look: the XML of the few parts of a Word or PowerPoint file
// that carry fonts, colours and sizes, and the first picture its header (Word) or first slide
// master (PowerPoint) embeds, as the logo. Nothing here interprets the XML; the caller does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::office {

struct TemplateParts {
  struct Logo {
    // The last path component of the picture's part name, such as "image1.png".
    std::string file_name;
    // The picture exactly as stored (decoded from the archive, not converted).
    std::string bytes;
  };

  // (part name, text) for the look parts that exist, in a fixed order: Word "word/theme/theme1.xml",
  // "word/styles.xml", "word/document.xml"; PowerPoint "ppt/theme/theme1.xml",
  // "ppt/presentation.xml".
  std::vector<std::pair<std::string, std::string>> parts;
  std::optional<Logo> logo;
  // Word's level-1 and level-2 headings (`word_headings`), where `template_source` gave them.
  std::vector<std::string> headings;
};

// Opens the file (any archive error is returned first, whatever the extension), then refuses an
// extension other than "docx" and "pptx". A missing part or logo is not an error; a picture path
// that climbs out of the archive with ".." gives no logo.
Result<TemplateParts> template_parts(std::string_view extension, std::string_view bytes);

// What a template takes from the file, small enough to hand from the reader process to the
// program: `template_parts`, with Word's headings read out of its main document, and the main
// document then cut to its section settings (from its last "<w:sectPr" on; without one, from its
// first "<w:pg", so a page size or margins found anywhere stay found).
Result<TemplateParts> template_source(std::string_view extension, std::string_view bytes);

// The value of `attribute` (written `name="value"`) inside the first `tag` at or after `start`:
// plain text matching, not XML parsing; none when `start` is not on a character boundary, the tag
// or its '>' is missing, or the attribute is not there in double quotes.
std::optional<std::string> attr_after(std::string_view text, std::size_t start, std::string_view tag,
                                      std::string_view attribute);

// The texts of the paragraphs styled Heading1 or Heading2 in a Word main document, in order.
std::vector<std::string> word_headings(std::string_view document_xml);

}  // namespace noxel_core::office
