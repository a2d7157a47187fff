// The Office 97-2003 formats (doc, xls, ppt), which `office::read` hands over by extension.
// Their readers are not part of this build yet: every call fails with a temporary sentence.
#pragma once

#include <string_view>

#include "sources/office_pages.hpp"
#include "util/result.hpp"

namespace noxel_core::legacy {

// Reads an old Word document, workbook or presentation ("doc", "xls" or "ppt").
Result<office::DocText> read(std::string_view extension, std::string_view bytes);

}  // namespace noxel_core::legacy
