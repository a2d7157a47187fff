#include "sources/office.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace noxel_core::office
