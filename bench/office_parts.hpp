// The pieces the benches make Office files of: a fixed stream of numbers and words, so that every
// run makes the same files, the smallest parts of a document, a workbook and a presentation, a
// Word package as Word writes one, and ordinary whole files of a chosen size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/zip_writer.hpp"

namespace bench_office {

// A small deterministic generator, so the files are the same on every run.
class Numbers {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state_ >> 33);
  }

 private:
  std::uint64_t state_ = 42;
};

inline std::string words(Numbers& n, int count) {
  static constexpr std::string_view kWords[] = {"quarterly", "figures", "region", "north", "plan",   "costs",
                                                "held",      "steady",  "ahead", "spring", "notes", "budget"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kWords[n.next() % std::size(kWords)];
  }
  return out;
}

inline std::string relationship(const std::string& id, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Target=\"" + target + "\"/>";
}

inline std::string slide_xml(const std::vector<std::string>& paragraphs) {
  std::string xml = "<p:sld><p:cSld><p:spTree><p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Body\"/></p:nvSpPr><p:txBody>";
  for (const auto& p : paragraphs) xml += "<a:p><a:r><a:rPr lang=\"en-GB\"/><a:t>" + p + "</a:t></a:r></a:p>";
  return xml + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

inline std::string docx_of(const std::string& body) {
  return testkit::zip_of({{"word/document.xml", "<w:document><w:body>" + body + "</w:body></w:document>"}});
}

// The parts of a Word package around `document_xml` (the whole of word/document.xml): the content
// types and the package's relationship to the document, as Word writes them.
inline std::vector<std::pair<std::string, std::string>> word_package_parts(std::string document_xml) {
  return {{"[Content_Types].xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
          {"_rels/.rels",
           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
           "Target=\"word/document.xml\"/></Relationships>"},
          {"word/document.xml", std::move(document_xml)}};
}

// A Word file of those parts, all deflated.
inline std::string docx_package(std::string document_xml) {
  return testkit::zip_of(word_package_parts(std::move(document_xml)));
}

// A document of at least `xml_bytes` of body: headings, paragraphs of runs, small tables.
inline std::string docx_sized(std::size_t xml_bytes, Numbers& n) {
  std::string body;
  for (int i = 0; body.size() < xml_bytes; ++i) {
    body += "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>Section " + std::to_string(i) +
            "</w:t></w:r></w:p>";
    for (int p = 0; p < 4; ++p)
      body += "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + words(n, 6) +
              " </w:t></w:r><w:r><w:t>" + words(n, 30) + "</w:t></w:r></w:p>";
    body += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>" + words(n, 2) + "</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>" +
            std::to_string(n.next() % 100000) + "</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  }
  return docx_of(body);
}

// A workbook of `sheets` sheets of `rows` rows, six columns of figures and shared strings (2,000
// of them); `sheet_head` goes between each sheet's opening tag and its data (column settings).
inline std::string xlsx_sized(int sheets, int rows, Numbers& n, std::string_view sheet_head = {}) {
  std::string shared = "<sst>";
  for (int i = 0; i < 2000; ++i) shared += "<si><t>" + words(n, 3) + " " + std::to_string(i) + "</t></si>";
  shared += "</sst>";
  std::string tags;
  std::string relationships;
  std::vector<std::pair<std::string, std::string>> parts;
  for (int s = 1; s <= sheets; ++s) {
    const std::string id = "rId" + std::to_string(s);
    tags += "<sheet name=\"Sheet" + std::to_string(s) + "\" r:id=\"" + id + "\"/>";
    relationships += relationship(id, "worksheets/sheet" + std::to_string(s) + ".xml");
    std::string xml = "<worksheet>" + std::string(sheet_head) + "<sheetData>";
    for (int r = 1; r <= rows; ++r) {
      const std::string row = std::to_string(r);
      xml += "<row r=\"" + row + "\">";
      for (const char column : std::string_view("ABCDEF")) {
        const std::string ref = std::string(1, column) + row;
        if (column == 'B' || column == 'E')
          xml += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(n.next() % 2000) + "</v></c>";
        else
          xml += "<c r=\"" + ref + "\"><v>" + std::to_string(n.next() % 100000) + "</v></c>";
      }
      xml += "</row>";
    }
    parts.emplace_back("xl/worksheets/sheet" + std::to_string(s) + ".xml", xml + "</sheetData></worksheet>");
  }
  parts.emplace_back("xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets>" + tags + "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", "<Relationships>" + relationships + "</Relationships>");
  parts.emplace_back("xl/sharedStrings.xml", shared);
  return testkit::zip_of(parts);
}

// A presentation of `slides` slides of 25 paragraphs each and, when `picture_bytes` is not 0, one
// picture of that many bytes, stored.
inline std::string pptx_sized(int slides, std::size_t picture_bytes, Numbers& n) {
  std::string presentation = "<p:presentation><p:sldIdLst>";
  std::string relationships = "<Relationships>";
  testkit::ZipWriter zip;
  for (int s = 1; s <= slides; ++s) {
    const std::string id = "rId" + std::to_string(s);
    presentation += "<p:sldId id=\"" + std::to_string(255 + s) + "\" r:id=\"" + id + "\"/>";
    relationships += relationship(id, "slides/slide" + std::to_string(s) + ".xml");
    std::vector<std::string> paragraphs;
    for (int i = 0; i < 25; ++i) paragraphs.push_back(words(n, 10));
    zip.add("ppt/slides/slide" + std::to_string(s) + ".xml", slide_xml(paragraphs));
  }
  zip.add("ppt/presentation.xml", presentation + "</p:sldIdLst></p:presentation>");
  zip.add("ppt/_rels/presentation.xml.rels", relationships + "</Relationships>");
  if (picture_bytes > 0) {
    std::string picture;
    for (std::size_t i = 0; i < picture_bytes; ++i) picture += static_cast<char>(n.next());
    zip.add("ppt/media/image1.png", picture, testkit::ZipWriter::Method::Stored);
  }
  return zip.finish();
}

}  // namespace bench_office
