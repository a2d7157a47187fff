// The Office readers on the largest inputs they take:
//   BM_DocxText  the text of a .docx whose document.xml decodes to about 60 MB (headings, runs,
//                white and hidden text, tables, line breaks), from archive bytes to the page;
//   BM_XlsxText  the text of an .xlsx of 40 sheets, each just under 400,000 bytes of CSV text,
//                with shared strings, booleans and a hidden column.
// Both give more text than one document keeps (4 MiB, `office::kDocumentTextBudget`): the readers
// stop reading once it is spent, so these time a read up to the budget (the workbook's first ten
// sheets or so; the document's first few megabytes of text).
// When FERNHIVE_OFFICE_BENCH_DIR names a folder, both files are also written there as
// bench.docx and bench.xlsx, so bench/office_compare.sh can give the same files to other tools.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "office_parts.hpp"
#include "sources/office.hpp"

namespace {

using namespace noxel_core;

// Only the low 16 bits of v are kept, low byte first, so counts and name lengths passed here must
// stay below 65,536.
void le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Low half first: 0x04034B50 goes out as le16(0x4B50), then le16(0x0403), giving the bytes 50 4B
// 03 04, which is how a ZIP local header must begin.
void le32(std::string& out, std::uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

// Negative window bits make zlib emit bare deflate data, with no zlib header or checksum around
// it. ZIP entries hold exactly that; the checksum they need is computed apart, in archive_of.
std::string raw_deflate(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // The bound depends on the settings of the stream, so it is asked for after deflateInit2. It
  // covers the worst case, which lets the single Z_FINISH call below compress everything without a
  // loop.
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from the worst-case bound to the bytes written; archive_of takes the
  // compressed size from the length of this string.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A deflated ZIP archive of the parts, readable by any ZIP tool.
std::string archive_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  // `out` collects each local header followed by its data, while `directory` collects the matching
  // central records; the directory is appended once all parts are written.
  std::string out;
  std::string directory;
  for (const auto& [name, content] : parts) {
    const std::string data = raw_deflate(content);
    // ZIP wants the CRC of the uncompressed content, not of the deflated bytes.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    // Must be taken before the local header is appended, since the central record points at the
    // start of that header. The first part gets 0; the second gets 30 bytes plus the first name's
    // length plus its deflated size.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Both kinds of header share the run of fields from the version needed to the extra-field
    // length, so one pass writes each. The central record adds a version before them and five
    // fields after them: 46 bytes against 30, names not counted.
    for (std::string* record : {&out, &directory}) {
      const bool central = record == &directory;
      le32(*record, central ? 0x02014B50 : 0x04034B50);
      if (central) le16(*record, 20);
      le16(*record, 20);
      // No flags: the sizes and CRC are known already and stand in the header, so no data
      // descriptor follows the data.
      le16(*record, 0);
      le16(*record, 8);
      // Two 16-bit fields at once, time and date. Left at zero, they keep the archive independent
      // of the clock.
      le32(*record, 0);
      le32(*record, crc);
      le32(*record, static_cast<std::uint32_t>(data.size()));
      le32(*record, static_cast<std::uint32_t>(content.size()));
      le16(*record, static_cast<std::uint32_t>(name.size()));
      le16(*record, 0);
      if (central) {
        // Comment length, disk number and internal attributes, then the 32-bit external attributes
        // and the local header's offset. The order is fixed by the format.
        le16(*record, 0);
        le16(*record, 0);
        le16(*record, 0);
        le32(*record, 0);
        le32(*record, offset);
      }
      *record += name;
    }
    out += data;
  }
  // Taken before the directory is appended, because the end record must say where the directory
  // begins.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  le32(out, 0x06054B50);
  // Two 16-bit disk numbers, both zero for an archive in one piece.
  le32(out, 0);
  // Entries on this disk, then entries in all; equal here. The workbook gives 45: 40 sheets and
  // five other parts.
  le16(out, static_cast<std::uint32_t>(parts.size()));
  le16(out, static_cast<std::uint32_t>(parts.size()));
  le32(out, static_cast<std::uint32_t>(directory.size()));
  le32(out, directory_offset);
  le16(out, 0);
  return out;
}

// Left open on purpose: xlsx_file adds its overrides and then the closing Types tag.
const std::string kContentTypesStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";

std::string docx_file() {
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  std::string body;
  // Room beyond the 60,000,000 at which the loop stops, so the last block and the closing tags fit
  // without moving the whole string.
  body.reserve(61'000'000);
  body += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document " + w + "><w:body>";
  // The size is tested only between whole blocks, so the markup stays well formed and the body
  // passes the limit by less than one block.
  for (int i = 0; body.size() < 60'000'000; ++i) {
    body += "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>Section " + std::to_string(i) +
            "</w:t></w:r></w:p>"
            "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">The quarterly figures &amp; notes </w:t>"
            "</w:r><w:r><w:t>rose by 4.2% in the northern region, ahead of the plan agreed in spring.</w:t>"
            "<w:br/><w:t>Costs held steady.</w:t></w:r><w:r><w:rPr><w:color w:val=\"FFFFFF\"/></w:rPr>"
            "<w:t>white words</w:t></w:r><w:r><w:rPr><w:vanish/></w:rPr><w:t>hidden words</w:t></w:r></w:p>"
            "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Region</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>North</w:t>"
            "</w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>12,400</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  }
  body += "</w:body></w:document>";
  return archive_of(bench_office::word_package_parts(std::move(body)));
}

// Each sheet number ties four places together: the r:id in the workbook, the relationship Id and
// Target, the content type override and the part's name. Change them together, or a sheet no
// longer resolves.
std::string xlsx_file() {
  constexpr int kSheets = 40;
  std::string shared = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><sst "
                       "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  // Cells name these strings by position, from 0 to 999, which is why column B takes its index
  // modulo 1000. The comma in each is one that CSV text has to quote.
  for (int i = 0; i < 1000; ++i) shared += "<si><t>Customer " + std::to_string(i) + ", Ltd</t></si>";
  shared += "</sst>";
  std::string workbook =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><workbook "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  std::string relationships = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
                              "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string types = kContentTypesStart +
                      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
                      "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
                      "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  std::vector<std::pair<std::string, std::string>> parts;
  for (int s = 1; s <= kSheets; ++s) {
    const std::string n = std::to_string(s);
    workbook += "<sheet name=\"Sheet" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    relationships += "<Relationship Id=\"rId" + n +
                     "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                     "Target=\"worksheets/sheet" + n + ".xml\"/>";
    types += "<Override PartName=\"/xl/worksheets/sheet" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    // Column 9 is I, so the "secret" cell of each row falls in the hidden column.
    std::string sheet = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet "
                        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><cols><col min=\"9\" "
                        "max=\"9\" hidden=\"1\"/></cols><sheetData>";
    // About 64 bytes of CSV a row: 6,000 rows stay under 400,000 bytes.
    for (int r = 1; r <= 6000; ++r) {
      const std::string row = std::to_string(r);
      // For row 1 of sheet 1: A is 18, B names string 8 ("Customer 8, Ltd"), C holds 36 as the
      // stored result of A1*2, D is true and E is 45101. E stays between 45100 and 45999. F and H
      // have no cell, leaving gaps in the row.
      sheet += "<row r=\"" + row + "\"><c r=\"A" + row + "\"><v>" + std::to_string(r * 17 + s) + "</v></c><c r=\"B" +
               row + "\" t=\"s\"><v>" + std::to_string((r * 7 + s) % 1000) + "</v></c><c r=\"C" + row +
               "\"><f>A" + row + "*2</f><v>" + std::to_string(r * 34 + 2 * s) + "</v></c><c r=\"D" + row +
               "\" t=\"b\"><v>" + std::to_string(r % 2) + "</v></c><c r=\"E" + row + "\"><v>45" +
               std::to_string(100 + r % 900) + "</v></c><c r=\"G" + row +
               "\" t=\"inlineStr\"><is><t>note</t></is></c><c r=\"I" + row + "\"><v>secret</v></c></row>";
    }
    sheet += "</sheetData></worksheet>";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml", std::move(sheet));
  }
  workbook += "</sheets></workbook>";
  // The Id "rIdS" cannot clash with the sheets' rId1 to rId40.
  relationships +=
      "<Relationship Id=\"rIdS\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"sharedStrings.xml\"/></Relationships>";
  types += "</Types>";
  // Added after the loop because the content types, workbook and relationships are complete only
  // now; placed at the front so that they precede the sheets in the archive.
  parts.insert(parts.begin(),
               {{"[Content_Types].xml", types},
                {"_rels/.rels",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
                 "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
                 "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                 "Target=\"xl/workbook.xml\"/></Relationships>"},
                {"xl/workbook.xml", workbook},
                {"xl/_rels/workbook.xml.rels", relationships},
                {"xl/sharedStrings.xml", shared}});
  return archive_of(parts);
}

// An unset or empty variable means no copy. The folder is not created here, so it must exist
// already.
void keep_copy(const std::string& name, const std::string& bytes) {
  const char* dir = std::getenv("FERNHIVE_OFFICE_BENCH_DIR");
  if (!dir || !*dir) return;
  std::ofstream(std::filesystem::path(dir) / name, std::ios::binary) << bytes;
}

// Shared by both benchmarks. A failed read marks the run as an error and leaves before the
// counters are set.
void read_bench(benchmark::State& state, const char* extension, const std::string& file) {
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    auto read = office::read(extension, file);
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    // Reset on each pass, so text_MB tells the text of one read and not the sum over the
    // iterations.
    text_bytes = 0;
    for (const auto& page : read->pages) text_bytes += page.size();
    benchmark::DoNotOptimize(read);
  }
  // Megabytes of 1,000,000 bytes: a text of 4 MiB shows as about 4.19.
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
  state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
}

void BM_DocxText(benchmark::State& state) {
  // Built on the first call and kept, so a repeated run reuses the same bytes; the building
  // happens before the timed loop and is not measured.
  static const std::string file = [] {
    std::string f = docx_file();
    keep_copy("bench.docx", f);
    return f;
  }();
  read_bench(state, "docx", file);
}
// A fixed count replaces the library's own search for a suitable number of iterations.
BENCHMARK(BM_DocxText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_XlsxText(benchmark::State& state) {
  static const std::string file = [] {
    std::string f = xlsx_file();
    keep_copy("bench.xlsx", f);
    return f;
  }();
  read_bench(state, "xlsx", file);
}
BENCHMARK(BM_XlsxText)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
