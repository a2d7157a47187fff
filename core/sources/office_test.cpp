#include "sources/office.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sources/office_excel.hpp"
#include "sources/office_slides.hpp"
#include "sources/office_template.hpp"
#include "sources/office_word.hpp"
#include "sources/office_zip.hpp"
#include "testkit/zip_writer.hpp"

namespace noxel_core::office {
namespace {

TEST(OfficeRead, DispatchByExtension) {
  const std::string word = testkit::zip_of({{"word/document.xml", "<w:p><w:r><w:t>Hi</w:t></w:r></w:p>"}});
  auto docx = read("docx", word);
  ASSERT_TRUE(docx) << docx.error();
  EXPECT_EQ(docx->pages, std::vector<std::string>{"Hi\n"});
  // The same archive read as another current format is refused by that format's reader.
  EXPECT_EQ(read("pptx", word).error(), "this is not a PowerPoint file (it has no slides)");
  EXPECT_EQ(read("xlsx", word).error(), "this is not an Excel workbook (it has no xl/workbook.xml)");
  EXPECT_EQ(read("rtf", word).error(), ".rtf is not an Office type");
  EXPECT_EQ(read("DOCX", word).error(), ".DOCX is not an Office type");
  for (const char* ext : {"docx", "pptx", "xlsx"}) EXPECT_EQ(read(ext, "plain text").error(), kNotAZip) << ext;
  // The 97-2003 formats go to their own readers, which refuse here with a sentence of their own;
  // a ZIP named .doc is the current Word format under the old extension.
  for (const char* ext : {"xls", "ppt"}) EXPECT_FALSE(read(ext, word).has_value()) << ext;
  EXPECT_EQ(read("doc", word).value().pages, docx->pages);
}

// The parts of a small document of each current format, the part its reader reads first, and
// further parts the reader reads after it.
struct Format {
  const char* extension;
  std::vector<std::pair<std::string, std::string>> parts;
};

std::vector<Format> formats() {
  const std::string paragraph = "<w:p><w:r><w:t>words in a paragraph</w:t></w:r></w:p>";
  const std::string slide =
      "<p:sld><p:sp><p:txBody><a:p><a:r><a:t>words on a slide</a:t></a:r></a:p></p:txBody></p:sp></p:sld>";
  const std::string sheet =
      "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>words in a cell</t></is></c></row></sheetData></worksheet>";
  return {
      {"docx",
       {{"word/document.xml", "<w:document><w:body>" + paragraph + "</w:body></w:document>"},
        {"word/footnotes.xml", "<w:footnotes>" + paragraph + "</w:footnotes>"}}},
      {"pptx",
       {{"ppt/presentation.xml",
         "<p:presentation><p:sldIdLst><p:sldId r:id=\"rId1\"/><p:sldId r:id=\"rId2\"/></p:sldIdLst></p:presentation>"},
        {"ppt/_rels/presentation.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Target=\"slides/slide1.xml\"/>"
         "<Relationship Id=\"rId2\" Target=\"slides/slide2.xml\"/></Relationships>"},
        {"ppt/slides/slide1.xml", slide},
        {"ppt/slides/slide2.xml", slide}}},
      {"xlsx",
       {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"A\"/><sheet name=\"B\"/></sheets></workbook>"},
        {"xl/worksheets/sheet1.xml", sheet},
        {"xl/worksheets/sheet2.xml", sheet}}},
  };
}

Result<DocText> read_zip(const std::string& extension, const Zip& zip) {
  if (extension == "docx") return read_docx(zip);
  if (extension == "pptx") return read_pptx(zip);
  return read_xlsx(zip);
}

TEST(OfficeRead, NamesThatShareOneStoredPartAreRefused) {
  for (const Format& f : formats()) {
    // The last part is stored once more under a name the reader reads too, or is a second
    // name for the part before it.
    testkit::ZipWriter copies;
    testkit::ZipWriter shared;
    for (std::size_t i = 0; i < f.parts.size(); ++i) {
      copies.add(f.parts[i].first, f.parts[i].second);
      if (i + 1 < f.parts.size()) shared.add(f.parts[i].first, f.parts[i].second);
    }
    shared.alias(f.parts.back().first, f.parts[f.parts.size() - 2].first);
    auto whole = read(f.extension, copies.finish());
    ASSERT_TRUE(whole) << f.extension << ": " << whole.error();
    EXPECT_EQ(read(f.extension, shared.finish()).error(), kSharedData) << f.extension;
  }
  // The template reader, through the same archive layer.
  const std::string look = testkit::ZipWriter()
                               .add("word/styles.xml", "<w:styles/>")
                               .alias("word/document.xml", "word/styles.xml")
                               .finish();
  EXPECT_EQ(template_parts("docx", look).error(), kSharedData);
}

TEST(OfficeRead, ReadingStopsWithANoteWhereTheDecodingBudgetIsSpent) {
  for (const Format& f : formats()) {
    const std::string archive = testkit::zip_of(f.parts);
    std::uint64_t all = 0;
    for (const auto& [name, content] : f.parts) all += content.size();
    auto whole_zip = Zip::open(archive, all);
    ASSERT_TRUE(whole_zip);
    auto whole = read_zip(f.extension, *whole_zip);
    ASSERT_TRUE(whole) << f.extension << ": " << whole.error();
    EXPECT_FALSE(whole_zip->cut()) << f.extension;
    EXPECT_EQ(std::count(whole->notes.begin(), whole->notes.end(), kUnpackCutNote), 0) << f.extension;

    // One byte less: the last part read is cut short and the document says so.
    auto short_zip = Zip::open(archive, all - 1);
    ASSERT_TRUE(short_zip);
    auto cut = read_zip(f.extension, *short_zip);
    ASSERT_TRUE(cut) << f.extension << ": " << cut.error();
    EXPECT_TRUE(short_zip->cut()) << f.extension;
    ASSERT_FALSE(cut->notes.empty()) << f.extension;
    EXPECT_EQ(cut->notes.back(), kUnpackCutNote) << f.extension;
    EXPECT_EQ(cut->pages.front(), whole->pages.front()) << f.extension;
  }
}

}  // namespace
}  // namespace noxel_core::office
