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
};

// Opens the file (any archive error is returned first, whatever the extension), then refuses an
// extension other than "docx" and "pptx". A missing part or logo is not an error; a picture path
// that climbs out of the archive with ".." gives no logo.
Result<TemplateParts> template_parts(std::string_view extension, std::string_view bytes);

}  // namespace noxel_core::office
