// Builds compound files (the OLE2 container of .doc, .xls and .ppt) in memory for tests, and the
// record streams that go inside them: BIFF8 workbook records and PowerPoint records.
//
// The container is version 3 (512-byte sectors). Its sectors are laid out in a fixed order, so a
// test can bend a chosen field after `finish`: the big streams' data, the mini stream, the mini
// FAT, the directory, then the FAT and DIFAT sectors; `Layout` says where each went.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

class CompoundWriter {
 public:
  struct Layout {
    std::vector<std::uint32_t> fat_sectors;
    std::vector<std::uint32_t> difat_sectors;
    std::uint32_t first_directory_sector = 0;
    // The first sector of each stream in the order added (a mini sector for small streams).
    std::vector<std::uint32_t> stream_starts;
  };

  // Adds a stream. "A/B" puts stream B in storage A (made on first use). Streams under 4,096
  // bytes go to the mini stream, as the format asks.
  CompoundWriter& add(std::string_view path, std::string data);
  // How many FAT sector numbers go into the header (at most 109); the rest go to DIFAT sectors.
  CompoundWriter& header_fat_slots(std::size_t slots);

  std::string finish(Layout* layout = nullptr) const;

  // The byte offset of sector n in a finished file.
  static std::size_t sector_offset(std::uint32_t n) { return 512 + static_cast<std::size_t>(n) * 512; }

 private:
  std::vector<std::pair<std::string, std::string>> streams_;
  std::size_t header_slots_ = 109;
};

// A compound file holding the given (path, data) streams.
std::string compound_of(const std::vector<std::pair<std::string, std::string>>& streams);

// Little-endian numbers and UTF-16 text for building records.
std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string le64(std::uint64_t v);
std::string utf16le(std::u16string_view text);

// One BIFF8 record: type, length and data.
std::string biff_record(std::uint16_t type, std::string_view data);

// BIFF8 cell records (row, column, format index 0).
std::string biff_number(std::uint16_t row, std::uint16_t column, double value);
std::string biff_rk(std::uint16_t row, std::uint16_t column, std::uint32_t rk);
std::string biff_label_sst(std::uint16_t row, std::uint16_t column, std::uint32_t index);
std::string biff_boolerr(std::uint16_t row, std::uint16_t column, std::uint8_t value, bool error);
// A FORMULA record whose cached result is a number.
std::string biff_formula(std::uint16_t row, std::uint16_t column, double result);
// A FORMULA record whose cached result is special: 0 text (a STRING record follows), 1 boolean,
// 2 error, 3 empty text; `value` is the boolean or the error code.
std::string biff_formula_special(std::uint16_t row, std::uint16_t column, std::uint8_t type, std::uint8_t value = 0);
// A STRING record (a text formula result), characters one byte each.
std::string biff_string(std::string_view latin1);
// An SST record holding the strings (one byte per character), without CONTINUE records.
std::string biff_sst(const std::vector<std::string>& latin1);

struct BiffSheet {
  std::string name;
  // 0 visible, 1 hidden, 2 very hidden.
  std::uint8_t state = 0;
  // The records between the sheet's BOF and EOF.
  std::string records;
};

// A BIFF8 workbook stream: the globals (BOF, `globals` records, one BOUNDSHEET per sheet, EOF)
// and then each sheet's BOF, records and EOF.
std::string biff_workbook(const std::vector<BiffSheet>& sheets, std::string_view globals = {});

// One PowerPoint record: the 8-byte header (version, instance, type, length) and the data.
std::string ppt_record(std::uint16_t type, std::string_view data, std::uint16_t instance = 0, bool container = false);

// The smallest Word 97 document antiword reads cleanly: a file information block that names the
// style sheet and the text's piece table in the "1Table" stream, and `text` itself, one byte a
// character (Windows-1252), in the main stream. The main stream is 8 KiB (antiword wants it out
// of the mini stream), or the text's offset, the text and 512 bytes where that is more.
std::string word97_document(std::string_view text);

}  // namespace testkit
