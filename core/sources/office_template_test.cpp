/*
 * Checks template_parts against small archives built in memory: the text parts it returns and
 * their order, the picture it picks as the logo, and the inputs it turns down. A logo is reached
 * in two steps, from a picture id in a header or slide master to that id's target in the part's
 * own .rels list. The helpers write those two pieces, and the tests vary one against the other.
 */
#include "sources/office_template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/office_zip.hpp"
#include "testkit/zip_writer.hpp"

namespace noxel_core::office {
namespace {

using testkit::zip_of;

std::string embeds(const std::string& id) { return "<w:hdr><a:blip r:embed=\"" + id + "\"/></w:hdr>"; }

std::string relationship_list(const std::vector<std::pair<std::string, std::string>>& id_targets) {
  std::string xml = "<Relationships xmlns=\"r\">";
  for (const auto& [id, target] : id_targets)
    xml += "<Relationship Id=\"" + id + "\" Type=\"image\" Target=\"" + target + "\"/>";
  return xml + "</Relationships>";
}

// A failed read and a read without a logo both come back as nullopt, so a test that must tell them
// apart asserts the read itself first.
std::optional<std::string> logo_name(const Result<TemplateParts>& t) {
  if (!t || !t->logo) return std::nullopt;
  return t->logo->file_name;
}

TEST(OfficeTemplate, WordPartsAndHeaderLogo) {
  // The document stands before the theme here, while the result is expected with the theme first:
  // the order comes from template_parts, not from the archive.
  const std::vector<std::pair<std::string, std::string>> look = {
      {"word/document.xml", "<w:document/>"},
      {"word/theme/theme1.xml", "<a:theme/>"},
  };
  auto parts = look;
  parts.emplace_back("word/header2.xml", embeds("rId1"));
  parts.emplace_back("word/_rels/header2.xml.rels", relationship_list({{"rId1", "media/two.png"}}));
  parts.emplace_back("word/header10.xml", embeds("rId5"));
  // rId1 is listed first but the header embeds rId5, so taking the first relationship instead of
  // the embedded id would lead to wrong.png.
  parts.emplace_back("word/_rels/header10.xml.rels",
                     relationship_list({{"rId1", "media/wrong.png"}, {"rId5", "media/ten.png"}}));
  parts.emplace_back("word/media/two.png", "PNG two");
  parts.emplace_back("word/media/ten.png", "PNG ten");
  auto t = template_parts("docx", zip_of(parts));
  ASSERT_TRUE(t) << t.error();
  // The parts in their fixed order, only those that exist.
  ASSERT_EQ(t->parts.size(), 2u);
  EXPECT_EQ(t->parts[0], (std::pair<std::string, std::string>{"word/theme/theme1.xml", "<a:theme/>"}));
  EXPECT_EQ(t->parts[1].first, "word/document.xml");
  // header10.xml sorts before header2.xml byte by byte.
  ASSERT_TRUE(t->logo);
  EXPECT_EQ(t->logo->file_name, "ten.png");
  EXPECT_EQ(t->logo->bytes, "PNG ten");

  auto without_header = template_parts("docx", zip_of(look));
  ASSERT_TRUE(without_header) << without_header.error();
  EXPECT_EQ(without_header->parts.size(), 2u);
  EXPECT_FALSE(without_header->logo);
}

TEST(OfficeTemplate, SlideMasterLogoAndTargets) {
  // Targets are resolved from ppt/slideMasters, the master's folder: ../media/image2.png is
  // ppt/media/image2.png, media/image3.png is ppt/slideMasters/media/image3.png, and
  // ../../media/image1.png would leave ppt altogether.
  const auto master_with = [](const std::string& relationships, const std::string& master) {
    return template_parts("pptx", zip_of({{"ppt/presentation.xml", "<p:presentation/>"},
                                          {"ppt/slideMasters/slideMaster1.xml", master},
                                          {"ppt/slideMasters/_rels/slideMaster1.xml.rels", relationships},
                                          {"ppt/media/image1.png", "first"},
                                          {"ppt/media/image2.png", "second"},
                                          {"ppt/slideMasters/media/image3.png", "beside"}}));
  };
  // rId2 comes first in the markup and rId1 first in the two-entry list below, so image2.png is
  // expected only if markup order decides.
  const std::string two_pictures = "<p:sldMaster><a:blip r:embed=\"rId2\"/><a:blip r:embed=\"rId1\"/></p:sldMaster>";
  const struct {
    const char* what;
    std::string relationships;
    std::optional<std::string> logo;
  } cases[] = {
      {"a parent-relative target",
       relationship_list({{"rId1", "../media/image1.png"}, {"rId2", "../media/image2.png"}}), "image2.png"},
      {"a folder-relative target", relationship_list({{"rId2", "media/image3.png"}}), "image3.png"},
      {"a target that climbs out", relationship_list({{"rId2", "../../media/image1.png"}}), std::nullopt},
      {"an absolute target", relationship_list({{"rId2", "/ppt/media/image1.png"}}), std::nullopt},
      {"a missing picture", relationship_list({{"rId2", "../media/image9.png"}}), std::nullopt},
      {"single quotes", "<Relationships><Relationship Id='rId2' Target='../media/image1.png'/></Relationships>",
       std::nullopt},
      {"no such relationship", relationship_list({{"rId7", "../media/image1.png"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = master_with(c.relationships, two_pictures);
    // A logo target that cannot be used is no error: the read must succeed and just the logo is
    // absent.
    ASSERT_TRUE(t) << c.what << ": " << t.error();
    EXPECT_EQ(logo_name(t), c.logo) << c.what;
  }
  auto first = master_with(relationship_list({{"rId2", "../media/image1.png"}}), two_pictures);
  ASSERT_TRUE(first && first->logo);
  EXPECT_EQ(first->logo->bytes, "first");
  EXPECT_EQ(first->parts.at(0).first, "ppt/presentation.xml");
  // The relationship still has a target, but a master that embeds no picture gives no logo.
  EXPECT_FALSE(logo_name(master_with(relationship_list({{"rId2", "../media/image1.png"}}), "<p:sldMaster/>")));
}

TEST(OfficeTemplate, Refusals) {
  // The archive holds a Word document part, so these two refusals rest on the extension alone.
  const std::string word = zip_of({{"word/document.xml", "<w:document/>"}});
  EXPECT_EQ(template_parts("dotx", word).error(), "a template must be a Word or PowerPoint file, not .dotx");
  EXPECT_EQ(template_parts("potx", word).error(), "a template must be a Word or PowerPoint file, not .potx");
  // The archive is opened before the extension is looked at.
  EXPECT_EQ(template_parts("dotx", "not an archive").error(), kNotAZip);
  testkit::ZipWriter encrypted;
  encrypted.add_raw("word/theme/theme1.xml", "x", 0, 1);
  // A part added the ordinary way beside the raw one does not rescue the file: the whole template
  // is refused.
  encrypted.add("word/styles.xml", "<w:styles/>");
  EXPECT_EQ(template_parts("docx", encrypted.finish()).error(), kEncrypted);
}

}  // namespace
}  // namespace noxel_core::office
