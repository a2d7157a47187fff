/*
 * Picks a reader by file extension, runs it on the bytes, and holds whatever comes back to the
 * document's text budget.
 */
#include "sources/office.hpp"

#include <fmt/format.h>

#include "sources/legacy.hpp"
#include "sources/office_excel.hpp"
#include "sources/office_slides.hpp"
#include "sources/office_word.hpp"
#include "sources/office_zip.hpp"

namespace noxel_core::office {

namespace {

// Calls itself at most once, since "docx" cannot match the first test again.
Result<DocText> read_by_type(std::string_view extension, std::string_view bytes) {
  // A current Word file that carries the old extension is read as the .docx it is.
  if (extension == "doc" && legacy::doc_is_zip(bytes)) return read_by_type("docx", bytes);
  if (extension == "doc" || extension == "xls" || extension == "ppt") return legacy::read(extension, bytes);
  // Tested before the archive is opened, so an unknown extension gets this message whatever its
  // bytes hold.
  if (extension != "docx" && extension != "pptx" && extension != "xlsx")
    return fail(fmt::format(".{} is not an Office type", extension));
  const Zip zip = TRY(Zip::open(bytes));
  if (extension == "docx") return read_docx(zip);
  if (extension == "pptx") return read_pptx(zip);
  return read_xlsx(zip);
}

}  // namespace

Result<DocText> read(std::string_view extension, std::string_view bytes) {
  DocText doc = TRY(read_by_type(extension, bytes));
  // Covers old and current formats alike; a failed read has already returned above.
  keep_budget(doc);
  return doc;
}

}  // namespace noxel_core::office
