// Hostile Office files beside ordinary ones, each read in a process of its own so its peak memory
// can be told (bench/office_hostile.sh runs it and compares):
//   noxel_office_hostile write <folder>   writes every file below into the folder;
//   noxel_office_hostile read <file>      takes one file in (the reader process reads it) and prints
//                                         "<seconds> <peak KiB> <pages> <text bytes> <notes>
//                                         <processor seconds>".
//   noxel_office_hostile read <file> warm the same with a reader already waiting, as for the second
//                                         intake within half a minute (no reader's start counted).
//   noxel_office_hostile floor            the processor time of starting a process and seeing it end,
//                                         twenty times each, median: a program that does nothing
//                                         (/bin/true) and the reader given no document. No document
//                                         read in a process of its own costs less than the first.
// The hostile files are small files that once grew into minutes of work or gigabytes of text:
// one long shared string named by every cell of a row, or by one cell placed again and again; one
// sheet or slide part named thousands of times, sheet records of an old workbook that all name one sheet, one stored part of markup
// that gives no text (hidden rows, shapes or runs) under 1 to 1,000 names or in as many copies,
// and a few more of the same kind. The ordinary files are about 1 MB each, in all five formats, and must read as fast as
// they did. Markdown files (.md) are turned into the Typst markup of a client document: an
// ordinary note, and text full of the line ends Typst knows beside the line feed. Peak memory is
// the process's own high-water mark (VmHWM), file bytes included.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "own_usage.hpp"
#include "sources/sources.hpp"
#include "documents/typst.hpp"
#include "sources/office.hpp"
#include "sources/reader.hpp"
#include "util/spawn.hpp"
#include "testkit/compound_writer.hpp"
#include "testkit/zip_writer.hpp"
#include "office_parts.hpp"

namespace {

using namespace bench_office;

namespace fs = std::filesystem;
using namespace noxel_core;
using Parts = std::vector<std::pair<std::string, std::string>>;

// --- Workbooks (xlsx) ---

// A workbook whose sheet list is `sheet_tags`, with the relationships and parts given.
std::string xlsx_of(const std::string& sheet_tags, const std::string& relationships, Parts parts,
                    const std::string& shared = "") {
  parts.emplace_back("xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets>" + sheet_tags + "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", "<Relationships>" + relationships + "</Relationships>");
  if (!shared.empty()) parts.emplace_back("xl/sharedStrings.xml", shared);
  return testkit::zip_of(parts);
}

// One 1 MiB shared string named by 2,100 cells of one row.
std::string xlsx_shared_string_row() {
  std::string row = "<row r=\"1\">";
  for (int i = 0; i < 2100; ++i) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row>";
  return xlsx_of("<sheet name=\"Row\" r:id=\"rId1\"/>", relationship("rId1", "worksheets/sheet1.xml"),
                 {{"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + row + "</sheetData></worksheet>"}},
                 "<sst><si><t>" + std::string(1 << 20, 'S') + "</t></si></sst>");
}

// One row of `cells` cells that all name A1 and one 4 MiB shared string: each cell placed again
// in the same column.
std::string xlsx_one_cell_again(int cells) {
  std::string row = "<row r=\"1\">";
  for (int i = 0; i < cells; ++i) row += "<c r=\"A1\" t=\"s\"><v>0</v></c>";
  row += "</row>";
  return xlsx_of("<sheet name=\"Again\" r:id=\"rId1\"/>", relationship("rId1", "worksheets/sheet1.xml"),
                 {{"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + row + "</sheetData></worksheet>"}},
                 "<sst><si><t>" + std::string(4u << 20, 'S') + "</t></si></sst>");
}

// A sheet of about `bytes` of XML: rows of numbers and words.
std::string sheet_of(std::size_t bytes, Numbers& n) {
  std::string xml = "<worksheet><sheetData>";
  xml.reserve(bytes + 200);
  for (int r = 1; xml.size() < bytes; ++r) {
    const std::string row = std::to_string(r);
    xml += "<row r=\"" + row + "\"><c r=\"A" + row + "\"><v>" + std::to_string(n.next() % 1000000) +
           "</v></c><c r=\"B" + row + "\" t=\"inlineStr\"><is><t>" + words(n, 4) + "</t></is></c><c r=\"C" + row +
           "\"><v>" + std::to_string(n.next()) + "." + std::to_string(n.next() % 100) + "</v></c></row>";
  }
  return xml + "</sheetData></worksheet>";
}

// `names` sheet entries, each with an id of its own, all naming one sheet part of about `bytes`.
std::string xlsx_one_sheet_named(int names, std::size_t bytes) {
  Numbers n;
  std::string tags;
  std::string relationships;
  for (int i = 1; i <= names; ++i) {
    const std::string id = "rId" + std::to_string(i);
    tags += "<sheet name=\"S" + std::to_string(i) + "\" r:id=\"" + id + "\"/>";
    relationships += relationship(id, "worksheets/sheet1.xml");
  }
  return xlsx_of(tags, relationships, {{"xl/worksheets/sheet1.xml", sheet_of(bytes, n)}});
}

// One sheet of about `bytes` of XML (far more rows than the sheet's text can hold).
std::string xlsx_one_big_sheet(std::size_t bytes) {
  Numbers n;
  return xlsx_of("<sheet name=\"Big\" r:id=\"rId1\"/>", relationship("rId1", "worksheets/sheet1.xml"),
                 {{"xl/worksheets/sheet1.xml", sheet_of(bytes, n)}});
}

// An ordinary workbook of about 1 MB: four sheets of figures and shared strings.
std::string xlsx_ordinary() {
  Numbers n;
  return xlsx_sized(4, 5000, n, "<cols><col min=\"6\" max=\"6\" hidden=\"1\"/></cols>");
}

// --- Presentations (pptx) ---

// `ids` slide ids naming one slide, through one relationship (`own_ids` false) or each through a
// relationship of its own.
std::string pptx_one_slide_named(int ids, bool own_ids) {
  std::string presentation = "<p:presentation><p:sldIdLst>";
  std::string relationships = "<Relationships>";
  for (int i = 1; i <= ids; ++i) {
    const std::string id = "rId" + std::to_string(own_ids ? i : 1);
    presentation += "<p:sldId id=\"" + std::to_string(255 + i) + "\" r:id=\"" + id + "\"/>";
    if (own_ids || i == 1) relationships += relationship(id, "slides/slide1.xml");
  }
  Numbers n;
  std::vector<std::string> paragraphs;
  for (int i = 0; i < 40; ++i) paragraphs.push_back(words(n, 12));
  return testkit::zip_of({{"ppt/presentation.xml", presentation + "</p:sldIdLst></p:presentation>"},
                          {"ppt/_rels/presentation.xml.rels", relationships + "</Relationships>"},
                          {"ppt/slides/slide1.xml", slide_xml(paragraphs)}});
}

// A slide list whose first tag has `attributes` attributes (quotes gone astray in a list of ids).
std::string pptx_one_tag_of_many_attributes(int attributes) {
  std::string presentation = "<p:presentation><p:sldIdLst><p:sldId";
  for (int i = 0; i < attributes; ++i) presentation += " id=\"" + std::to_string(256 + i) + "\"";
  presentation += " r:id=\"rId1\"/><p:sldId id=\"256\" r:id=\"rId1\"/></p:sldIdLst></p:presentation>";
  return testkit::zip_of({{"ppt/presentation.xml", presentation},
                          {"ppt/_rels/presentation.xml.rels",
                           "<Relationships>" + relationship("rId1", "slides/slide1.xml") + "</Relationships>"},
                          {"ppt/slides/slide1.xml", slide_xml({"one slide"})}});
}

// An ordinary presentation of about 1 MB: 60 slides of text and one stored picture.
std::string pptx_ordinary() {
  Numbers n;
  return pptx_sized(60, 700'000, n);
}

// --- Documents (docx) ---

// An ordinary document of about 1 MB: headings, paragraphs of runs, tables.
std::string docx_ordinary() {
  Numbers n;
  return docx_sized(6'000'000, n);
}

// One paragraph of 60 MiB of text in a small file.
std::string docx_one_long_paragraph() {
  return docx_of("<w:p><w:r><w:t>" + std::string(60u << 20, 'w') + "</w:t></w:r></w:p>");
}

// --- Parts that spend no text, under many names or in many copies ---

// About `bytes` of XML made of `unit` repeated inside `head` and `tail`.
std::string repeated(std::string_view head, std::string_view unit, std::string_view tail, std::size_t bytes) {
  std::string xml(head);
  xml.reserve(bytes + unit.size() + tail.size());
  while (xml.size() < bytes) xml += unit;
  return xml + std::string(tail);
}

constexpr std::size_t kQuietPartBytes = 16u << 20;

// 16 MiB of hidden rows, hidden shapes or hidden runs: markup that gives no text, so the text
// budget never stops its reading. Deflated as tightly as zlib can.
const std::string& quiet_part(char kind) {
  static const std::string sheet = testkit::ZipWriter::deflate(
      repeated("<worksheet><sheetData>", "<row hidden=\"1\"><c><v>1</v></c></row>", "</sheetData></worksheet>",
               kQuietPartBytes),
      9);
  static const std::string slide = testkit::ZipWriter::deflate(
      repeated("<p:sld><p:cSld><p:spTree>",
               "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"x\" hidden=\"1\"/></p:nvSpPr><p:txBody><a:p><a:r><a:t>x</a:t>"
               "</a:r></a:p></p:txBody></p:sp>",
               "</p:spTree></p:cSld></p:sld>", kQuietPartBytes),
      9);
  static const std::string word = testkit::ZipWriter::deflate(
      repeated("<w:document><w:body>", "<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>x</w:t></w:r></w:p>",
               "</w:body></w:document>", kQuietPartBytes),
      9);
  return kind == 's' ? sheet : kind == 'p' ? slide : word;
}

// Adds the quiet part of `kind` as `name`: a copy of its own, or (`shared`) a name for the
// stored data of `first`, the first name given.
void add_quiet(testkit::ZipWriter& zip, char kind, const std::string& name, const std::string& first, bool shared) {
  if (shared && name != first) {
    zip.alias(name, first);
  } else {
    zip.add_raw(name, quiet_part(kind), 8, 0, static_cast<std::uint32_t>(kQuietPartBytes));
  }
}

// A workbook of `sheets` sheets of hidden rows: one stored part under every sheet's name
// (`shared`), or a copy of its own for each.
std::string xlsx_quiet_sheets(int sheets, bool shared) {
  std::string tags;
  std::string relationships;
  testkit::ZipWriter zip;
  for (int i = 1; i <= sheets; ++i) {
    const std::string id = "rId" + std::to_string(i);
    tags += "<sheet name=\"S" + std::to_string(i) + "\" r:id=\"" + id + "\"/>";
    relationships += relationship(id, "worksheets/sheet" + std::to_string(i) + ".xml");
    add_quiet(zip, 's', "xl/worksheets/sheet" + std::to_string(i) + ".xml", "xl/worksheets/sheet1.xml", shared);
  }
  zip.add("xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets>" + tags + "</sheets></workbook>");
  zip.add("xl/_rels/workbook.xml.rels", "<Relationships>" + relationships + "</Relationships>");
  return zip.finish();
}

// A presentation of `slides` slides of hidden shapes, shared or each a copy of its own.
std::string pptx_quiet_slides(int slides, bool shared) {
  std::string presentation = "<p:presentation><p:sldIdLst>";
  std::string relationships = "<Relationships>";
  testkit::ZipWriter zip;
  for (int i = 1; i <= slides; ++i) {
    const std::string id = "rId" + std::to_string(i);
    presentation += "<p:sldId id=\"" + std::to_string(255 + i) + "\" r:id=\"" + id + "\"/>";
    relationships += relationship(id, "slides/slide" + std::to_string(i) + ".xml");
    add_quiet(zip, 'p', "ppt/slides/slide" + std::to_string(i) + ".xml", "ppt/slides/slide1.xml", shared);
  }
  zip.add("ppt/presentation.xml", presentation + "</p:sldIdLst></p:presentation>");
  zip.add("ppt/_rels/presentation.xml.rels", relationships + "</Relationships>");
  return zip.finish();
}

// A document whose body, styles, footnotes and endnotes are one stored part of hidden runs (all
// the parts a Word reader reads), or a copy of its own each.
std::string docx_quiet_parts(bool shared) {
  testkit::ZipWriter zip;
  for (const char* name : {"word/document.xml", "word/styles.xml", "word/footnotes.xml", "word/endnotes.xml"})
    add_quiet(zip, 'w', name, "word/document.xml", shared);
  return zip.finish();
}

// One part of 16 MiB of markup that each reader once kept a record for per tag: empty cells in
// one row of a sheet, shapes opened one inside another on a slide, empty cells in one table row.
std::string one_part_of(const char* extension, std::string_view unit) {
  testkit::ZipWriter zip;
  const auto part = [&](std::string_view head, std::string_view tail) {
    return testkit::ZipWriter::deflate(repeated(head, unit, tail, kQuietPartBytes), 9);
  };
  if (std::string_view(extension) == "xlsx") {
    zip.add_raw("xl/worksheets/sheet1.xml", part("<worksheet><sheetData><row>", "</row></sheetData></worksheet>"), 8);
    zip.add("xl/workbook.xml", "<workbook><sheets><sheet name=\"One\"/></sheets></workbook>");
  } else if (std::string_view(extension) == "pptx") {
    zip.add_raw("ppt/slides/slide1.xml", part("<p:sld>", "</p:sld>"), 8);
  } else {
    zip.add_raw("word/document.xml", part("<w:document><w:body><w:tbl><w:tr>", "</w:tr></w:tbl></w:body></w:document>"),
                8);
  }
  return zip.finish();
}

// --- Old workbooks (xls) ---

std::string biff_bof(std::uint16_t kind) {
  return testkit::biff_record(0x0809, testkit::le16(0x0600) + testkit::le16(kind) + std::string(12, '\0'));
}

std::string biff_sheet_record(std::uint32_t offset, const std::string& name) {
  return testkit::biff_record(0x0085, testkit::le32(offset) + '\0' + '\0' + static_cast<char>(name.size()) + '\0' +
                                          name);
}

// `records` sheet records that all name one sheet of `rows` rows.
std::string xls_one_sheet_named(int records, int rows) {
  const std::string eof = testkit::biff_record(0x000A, "");
  const std::size_t one = biff_sheet_record(0, "Same").size();
  const auto offset = static_cast<std::uint32_t>(biff_bof(5).size() + records * one + eof.size());
  std::string stream = biff_bof(5);
  for (int i = 0; i < records; ++i) stream += biff_sheet_record(offset, "Same");
  stream += eof + biff_bof(0x10);
  for (int r = 0; r < rows; ++r)
    for (std::uint16_t c = 0; c < 8; ++c) stream += testkit::biff_number(static_cast<std::uint16_t>(r), c, r * 8 + c);
  stream += eof;
  return testkit::compound_of({{"Workbook", stream}});
}

// Sheets laid over one another: each sheet record names the next of a run of BOF records, none
// of which is ever ended.
std::string xls_nested_sheets(int sheets) {
  const std::string eof = testkit::biff_record(0x000A, "");
  const std::size_t one = biff_sheet_record(0, "N").size();
  const std::size_t first = biff_bof(5).size() + sheets * one + eof.size();
  std::string stream = biff_bof(5);
  for (int i = 0; i < sheets; ++i)
    stream += biff_sheet_record(static_cast<std::uint32_t>(first + i * biff_bof(0x10).size()), "N");
  stream += eof;
  for (int i = 0; i < sheets; ++i) stream += biff_bof(0x10);
  return testkit::compound_of({{"Workbook", stream}});
}

// A row of 256 cells, each naming one string of 65,000 characters.
std::string xls_long_string_row() {
  std::string records;
  for (std::uint16_t column = 0; column < 256; ++column) records += testkit::biff_label_sst(0, column, 0);
  return testkit::compound_of(
      {{"Workbook", testkit::biff_workbook({{"Wide", 0, records}}, testkit::biff_sst({std::string(65'000, 'x')}))}});
}

// An ordinary workbook of about 1 MB: two sheets of numbers and shared strings.
std::string xls_ordinary() {
  Numbers n;
  std::vector<std::string> strings;
  for (int i = 0; i < 1000; ++i) strings.push_back(words(n, 3));
  std::vector<testkit::BiffSheet> sheets;
  for (int s = 0; s < 2; ++s) {
    std::string records;
    for (std::uint16_t r = 0; r < 12000; ++r) {
      records += testkit::biff_number(r, 0, n.next() % 100000);
      records += testkit::biff_label_sst(r, 1, n.next() % 1000);
      records += testkit::biff_number(r, 2, (n.next() % 10000) / 100.0);
    }
    sheets.push_back({"Sheet" + std::to_string(s + 1), 0, records});
  }
  return testkit::compound_of({{"Workbook", testkit::biff_workbook(sheets, testkit::biff_sst(strings))}});
}

// --- Old presentations (ppt) ---

std::string ppt_container(std::uint16_t type, const std::string& inside, std::uint16_t instance = 0) {
  return testkit::ppt_record(type, inside, instance, true);
}

// A presentation with `slides` slides of `paragraphs` text atoms each, in presentation order
// through a persist directory and one edit; the slide list names slide record `repeat_first`
// times more when asked (many entries naming one slide).
std::string ppt_of(int slides, int paragraphs, int repeat_first = 0) {
  Numbers n;
  std::string stream;
  std::vector<std::uint32_t> offsets;
  for (int s = 0; s < slides; ++s) {
    std::string atoms;
    for (int p = 0; p < paragraphs; ++p) atoms += testkit::ppt_record(4008, words(n, 12));
    offsets.push_back(static_cast<std::uint32_t>(stream.size()));
    stream += ppt_container(1006, ppt_container(0x0F00, atoms));
  }
  std::string list;
  const auto entry = [](std::uint32_t id) { return testkit::ppt_record(1011, testkit::le32(id) + std::string(16, '\0')); };
  for (int s = 0; s < slides; ++s) {
    list += entry(static_cast<std::uint32_t>(2 + s)) + testkit::ppt_record(4000, testkit::utf16le(u"Slide title"));
    if (s == 0)
      for (int r = 0; r < repeat_first; ++r) list += entry(2);
  }
  const auto document = static_cast<std::uint32_t>(stream.size());
  stream += ppt_container(1000, ppt_container(4080, list));
  std::string directory = testkit::le32(1 | (static_cast<std::uint32_t>(slides + 1) << 20)) + testkit::le32(document);
  for (const auto o : offsets) directory += testkit::le32(o);
  const auto directory_at = static_cast<std::uint32_t>(stream.size());
  stream += testkit::ppt_record(6002, directory);
  const auto edit = static_cast<std::uint32_t>(stream.size());
  stream += testkit::ppt_record(4085, testkit::le32(0) + testkit::le32(0) + testkit::le32(0) +
                                          testkit::le32(directory_at) + testkit::le32(1) + testkit::le32(0) +
                                          testkit::le32(0));
  const std::string current_user = testkit::le32(20) + testkit::le32(0xE391C05F) + testkit::le32(8) +
                                   testkit::le16(3) + testkit::le16(3) + testkit::le32(edit) + std::string(8, '\0');
  return testkit::compound_of({{"PowerPoint Document", stream}, {"Current User", current_user}});
}

// --- Markdown for Typst (md) ---

// An ordinary note of about 1 MB: headings, paragraphs with emphasis, items and code.
std::string md_ordinary() {
  Numbers n;
  std::string md;
  for (int i = 0; md.size() < 1'000'000; ++i) {
    md += "## Section " + std::to_string(i) + "\n\n";
    md += words(n, 20) + " **" + words(n, 2) + "** and `" + words(n, 1) + "` " + words(n, 20) + "\n\n";
    for (int k = 1; k <= 3; ++k) md += std::to_string(k) + ". " + words(n, 8) + "\n- " + words(n, 6) + "\n";
    md += "```\nlet x = \"" + words(n, 3) + "\\n\";\n```\n\n";
  }
  return md;
}

// About 1 MB of text whose lines Typst would end at every other character but the line feed:
// CR, vertical tab, form feed, NEL, U+2028 and U+2029, each before markup.
std::string md_line_ends() {
  static constexpr std::string_view kEnds[] = {"\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  static constexpr std::string_view kMarks[] = {"= heading", "- item", "+ item", "#set text(red)", "/* c"};
  std::string md;
  for (std::size_t i = 0; md.size() < 1'000'000; ++i) {
    md += kEnds[i % std::size(kEnds)];
    md += kMarks[i % std::size(kMarks)];
  }
  return md;
}

// One line of 1 MB of emphasis markers and backticks, each run removed in pairs.
std::string md_marker_line() {
  std::string md;
  while (md.size() < 1'000'000) md += "**__`*";
  return md;
}

struct Input {
  const char* name;
  std::string (*make)();
};

const Input kInputs[] = {
    {"ordinary.docx", docx_ordinary},
    {"ordinary.xlsx", xlsx_ordinary},
    {"ordinary.pptx", pptx_ordinary},
    {"ordinary.xls", xls_ordinary},
    {"ordinary.ppt", [] { return ppt_of(500, 20); }},
    {"hostile-shared-string-2100-cells.xlsx", xlsx_shared_string_row},
    {"hostile-cell-a1-1600-times.xlsx", [] { return xlsx_one_cell_again(1600); }},
    {"hostile-cell-a1-16000-times.xlsx", [] { return xlsx_one_cell_again(16'000); }},
    {"hostile-cell-a1-720000-times.xlsx", [] { return xlsx_one_cell_again(720'000); }},
    {"hostile-sheet-named-6000-times.xlsx", [] { return xlsx_one_sheet_named(6000, 390'000); }},
    {"hostile-48mib-sheet-named-400-times.xlsx", [] { return xlsx_one_sheet_named(400, 48u << 20); }},
    {"hostile-60mib-sheet.xlsx", [] { return xlsx_one_big_sheet(60u << 20); }},
    {"hostile-slide-named-by-200000-ids.pptx", [] { return pptx_one_slide_named(200'000, false); }},
    {"hostile-slide-named-by-200000-relationships.pptx", [] { return pptx_one_slide_named(200'000, true); }},
    {"hostile-slide-list-tag-of-500000-attributes.pptx", [] { return pptx_one_tag_of_many_attributes(500'000); }},
    {"hostile-60mib-paragraph.docx", docx_one_long_paragraph},
    {"hostile-hidden-rows-1-name.xlsx", [] { return xlsx_quiet_sheets(1, true); }},
    {"hostile-hidden-rows-10-names.xlsx", [] { return xlsx_quiet_sheets(10, true); }},
    {"hostile-hidden-rows-40-names.xlsx", [] { return xlsx_quiet_sheets(40, true); }},
    {"hostile-hidden-rows-1000-names.xlsx", [] { return xlsx_quiet_sheets(1000, true); }},
    {"hostile-hidden-rows-10-parts.xlsx", [] { return xlsx_quiet_sheets(10, false); }},
    {"hostile-hidden-rows-40-parts.xlsx", [] { return xlsx_quiet_sheets(40, false); }},
    {"hostile-hidden-rows-1000-parts.xlsx", [] { return xlsx_quiet_sheets(1000, false); }},
    {"hostile-hidden-shapes-1-name.pptx", [] { return pptx_quiet_slides(1, true); }},
    {"hostile-hidden-shapes-10-names.pptx", [] { return pptx_quiet_slides(10, true); }},
    {"hostile-hidden-shapes-40-names.pptx", [] { return pptx_quiet_slides(40, true); }},
    {"hostile-hidden-shapes-1000-names.pptx", [] { return pptx_quiet_slides(1000, true); }},
    {"hostile-hidden-shapes-10-parts.pptx", [] { return pptx_quiet_slides(10, false); }},
    {"hostile-hidden-shapes-40-parts.pptx", [] { return pptx_quiet_slides(40, false); }},
    {"hostile-hidden-shapes-1000-parts.pptx", [] { return pptx_quiet_slides(1000, false); }},
    {"hostile-hidden-runs-4-names.docx", [] { return docx_quiet_parts(true); }},
    {"hostile-hidden-runs-4-parts.docx", [] { return docx_quiet_parts(false); }},
    {"hostile-row-of-empty-cells.xlsx", [] { return one_part_of("xlsx", "<c></c>"); }},
    {"hostile-shapes-opened-inside-one-another.pptx", [] { return one_part_of("pptx", "<p:sp>"); }},
    {"hostile-table-row-of-empty-cells.docx", [] { return one_part_of("docx", "<w:tc></w:tc>"); }},
    {"hostile-64mib-of-relationships.pptx",
     [] {
       testkit::ZipWriter zip;
       zip.add_raw("ppt/_rels/presentation.xml.rels",
                   testkit::ZipWriter::deflate(repeated("<Relationships>", "<Relationship Id=\"a\" Target=\"b\"/>",
                                                        "</Relationships>", (64u << 20) - 4096),
                                               9),
                   8);
       zip.add("ppt/presentation.xml", "<p:presentation/>");
       zip.add("ppt/slides/slide1.xml", "<p:sld/>");
       return zip.finish();
     }},
    {"hostile-64mib-of-nested-shapes-with-text.pptx",
     [] {
       testkit::ZipWriter zip;
       zip.add_raw(
           "ppt/slides/slide1.xml",
           testkit::ZipWriter::deflate(repeated("<p:sld>", "<p:sp><a:t>x</a:t>", "</p:sld>", (64u << 20) - 4096), 9),
           8);
       return zip.finish();
     }},
    {"hostile-64mib-of-empty-shared-strings.xlsx",
     [] {
       testkit::ZipWriter zip;
       zip.add_raw("xl/sharedStrings.xml",
                   testkit::ZipWriter::deflate(repeated("<sst>", "<si/>", "</sst>", (64u << 20) - 4096), 9), 8);
       zip.add("xl/workbook.xml", "<workbook><sheets><sheet name=\"One\"/></sheets></workbook>");
       zip.add("xl/worksheets/sheet1.xml", "<worksheet/>");
       return zip.finish();
     }},
    {"hostile-60mib-of-invalid-bytes.docx",
     [] {
       return testkit::zip_of({{"word/document.xml", std::string(60u << 20, '\xFF')}});
     }},
    {"hostile-sheet-records-6000-at-one-offset.xls", [] { return xls_one_sheet_named(6000, 1000); }},
    {"hostile-nested-sheets-100000.xls", [] { return xls_nested_sheets(100'000); }},
    {"hostile-long-string-row.xls", xls_long_string_row},
    {"hostile-slide-named-by-100000-entries.ppt", [] { return ppt_of(1, 40, 100'000); }},
    {"ordinary.md", md_ordinary},
    {"hostile-line-ends-of-every-kind.md", md_line_ends},
    {"hostile-one-line-of-markers.md", md_marker_line},
};

int write_all(const fs::path& folder) {
  fs::create_directories(folder);
  for (const Input& input : kInputs) {
    const std::string bytes = input.make();
    std::ofstream(folder / input.name, std::ios::binary) << bytes;
  }
  return 0;
}

using fernhive_bench::cpu_seconds;
using fernhive_bench::peak_kib;

int read_one(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 2;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string extension = file.extension().string().substr(1);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  if (extension == "md") {
    // Markdown as the Typst markup of a client document: one page, no notes.
    const std::string markup = typst::markdown_to_typst(bytes);
    const double cpu = cpu_seconds() - cpu_start;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %ld 1 %zu 0 %.4f\n", seconds, peak_kib(), markup.size(), cpu);
    return 0;
  }
  // Through intake, as a person adds the file: read in the reader process under its limits.
  const auto read = sources::prepare(file.filename().string(), bytes, {}, "");
  const double cpu = cpu_seconds() - cpu_start;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!read) {
    std::printf("%.4f %ld 0 0 0 %.4f %s\n", seconds, peak_kib(), cpu,
                read.error().sentence(file.filename().string()).c_str());
    return 0;
  }
  std::size_t text = 0;
  for (const auto& page : read->pages) text += page.size();
  std::printf("%.4f %ld %zu %zu %zu %.4f\n", seconds, peak_kib(), read->pages.size(), text, read->flags.size(), cpu);
  return 0;
}

// The median processor time (seconds) of starting `program` with nothing on its input and reaping
// it, this process's part included; -1 when it cannot be started.
double start_cost(const fs::path& program) {
  std::vector<double> costs;
  for (int i = 0; i < 20; ++i) {
    const double before = cpu_seconds();
    spawn::Command command;
    command.program = program;
    auto child = spawn::start(command);
    if (!child) return -1;
    child->wait();
    costs.push_back(cpu_seconds() - before);
  }
  std::sort(costs.begin(), costs.end());
  return costs[costs.size() / 2];
}

int floor() {
  std::printf("nothing (/bin/true) %.4f\nreader, no document %.4f\n", start_cost("/bin/true"),
              start_cost(reader::program()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "floor") return floor();
  if (argc == 3 && std::string_view(argv[1]) == "write") return write_all(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "read") return read_one(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "read" && std::string_view(argv[3]) == "warm") {
    // As the second intake within half a minute: a reader started by a tiny page waits for it.
    if (!sources::prepare("warm.html", std::string("<p>warm</p>"), {}, "")) return 2;
    return read_one(argv[2]);
  }
  std::fprintf(stderr, "usage: noxel_office_hostile write <folder> | read <file> [warm] | floor\n");
  return 2;
}
