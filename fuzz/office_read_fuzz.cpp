// Reading whole Office files. Byte 0 picks the reading: 0 docx, 1 pptx, 2 xlsx, 3 what a template
// takes from a docx, 4 that of a pptx, 5 xls, 6 ppt; the rest of the input is the file. Whatever
// the file, its pages keep the document's text budget and are UTF-8, and a cut text says so in
// the last note.
#include <string>

#include "sources/office.hpp"
#include "sources/office_template.hpp"
#include "support.hpp"
#include "util/text.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  const int form = data[0] % 7;
  if (form == 3 || form == 4) {
    const auto parts = office::template_source(form == 3 ? "docx" : "pptx", bytes);
    if (!parts) {
      fuzz::check(!parts.error().empty(), "a refusal says why");
      return 0;
    }
    if (parts->logo)
      fuzz::check(parts->logo->file_name.find('/') == std::string::npos, "a logo's name is one path component");
    for (const auto& [name, xml] : parts->parts)
      if (name == "word/document.xml")
        fuzz::check(xml.empty() || xml.starts_with("<w:sectPr") || xml.starts_with("<w:pg"),
                    "Word's main document is cut to its section settings");
    return 0;
  }
  static constexpr const char* kForms[] = {"docx", "pptx", "xlsx", "", "", "xls", "ppt"};
  const auto read = office::read(kForms[form], bytes);
  if (!read) {
    fuzz::check(!read.error().empty(), "a refusal says why");
    return 0;
  }
  if (form == 0) fuzz::check(read->pages.size() == 1, "a Word document is one page");
  if (form == 2 || form == 5) fuzz::check(!read->notes.empty(), "a workbook always notes its stored values");
  std::size_t total = 0;
  for (const std::string& page : read->pages) {
    total += page.size();
    fuzz::check(text::is_valid_utf8(page), "pages are UTF-8, also where they were cut");
  }
  fuzz::check(total <= office::kDocumentTextBudget, "the pages keep the document's text budget");
  const auto& notes = read->notes;
  for (std::size_t i = 0; i + 1 < notes.size(); ++i)
    fuzz::check(notes[i] != office::kTextCutNote, "the cut note comes last");
  return 0;
}
