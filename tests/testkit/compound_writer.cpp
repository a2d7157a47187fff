/*
 * Builds small Office files in memory for tests: record helpers produce Excel and PowerPoint
 * bytes, and a writer packs named streams into a compound file. Everything is little-endian and
 * appended to strings. The writer collects streams first and lays them out only when finishing,
 * where sector numbers come from the length of the growing FAT, so each block must be added to the
 * table and the body in the same order. The Word builder uses the same writer for its two streams.
 */
#include "testkit/compound_writer.hpp"

#include <algorithm>
#include <cstring>
#include <map>

namespace testkit {
namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kMini = 64;
constexpr std::uint32_t kCutoff = 4096;
constexpr std::uint32_t kEnd = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kFatMark = 0xFFFFFFFD;
constexpr std::uint32_t kDifatMark = 0xFFFFFFFC;
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// Rounds up: 513 bytes need two sectors of 512, and 0 bytes need none.
std::uint32_t sectors_for(std::size_t bytes, std::uint32_t size) {
  return static_cast<std::uint32_t>((bytes + size - 1) / size);
}

// Overwrites as many bytes as it is given, so a fixed-size record keeps its length as long as the
// field lies within it.
void put_at(std::string& out, std::size_t at, std::string_view bytes) { out.replace(at, bytes.size(), bytes); }

// One directory entry of the file being written.
struct DirEntry {
  std::string name;
  std::uint8_t type = 2;
  // Siblings form a plain list through this link; the left link is written as kNone for every
  // entry.
  std::uint32_t right = kNone;
  std::uint32_t child = kNone;
  std::uint32_t start = kEnd;
  std::uint32_t size = 0;
  // SIZE_MAX marks the root and the storages, which the stream placement skips.
  std::size_t stream = SIZE_MAX;  // index into the streams, for a stream entry
};

}  // namespace

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

std::string utf16le(std::u16string_view text) {
  std::string out;
  for (const char16_t c : text) out += le16(c);
  return out;
}

// The length field has 16 bits, so data must stay below 65,536 bytes.
std::string biff_record(std::uint16_t type, std::string_view data) {
  return le16(type) + le16(static_cast<std::uint16_t>(data.size())) + std::string(data);
}

// The low four bits mark a container and the instance sits above them: instance 1 as a container
// gives 0x1F. The instance must therefore fit in 12 bits.
std::string ppt_record(std::uint16_t type, std::string_view data, std::uint16_t instance, bool container) {
  const std::uint16_t first = static_cast<std::uint16_t>((instance << 4) | (container ? 0xF : 0));
  return le16(first) + le16(type) + le32(static_cast<std::uint32_t>(data.size())) + std::string(data);
}

namespace {

std::string cell_head(std::uint16_t row, std::uint16_t column) { return le16(row) + le16(column) + le16(0); }

std::string double_bytes(double v) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof v);
  std::memcpy(&bits, &v, sizeof v);
  return le64(bits);
}

}  // namespace

std::string biff_number(std::uint16_t row, std::uint16_t column, double value) {
  return biff_record(0x0203, cell_head(row, column) + double_bytes(value));
}

// The caller passes the value already encoded as an RK number; nothing is converted here.
std::string biff_rk(std::uint16_t row, std::uint16_t column, std::uint32_t rk) {
  return biff_record(0x027E, cell_head(row, column) + le32(rk));
}

std::string biff_label_sst(std::uint16_t row, std::uint16_t column, std::uint32_t index) {
  return biff_record(0x00FD, cell_head(row, column) + le32(index));
}

std::string biff_boolerr(std::uint16_t row, std::uint16_t column, std::uint8_t value, bool error) {
  return biff_record(0x0205, cell_head(row, column) + static_cast<char>(value) + static_cast<char>(error ? 1 : 0));
}

std::string biff_formula(std::uint16_t row, std::uint16_t column, double result) {
  return biff_record(0x0006, cell_head(row, column) + double_bytes(result) + le16(0) + le32(0) + le16(0));
}

// The eight result bytes stand where a plain formula has its double; the closing 0xFFFF tells a
// reader that they hold a typed value instead.
std::string biff_formula_special(std::uint16_t row, std::uint16_t column, std::uint8_t type, std::uint8_t value) {
  const std::string result = std::string(1, static_cast<char>(type)) + '\0' + static_cast<char>(value) +
                             std::string(3, '\0') + le16(0xFFFF);
  return biff_record(0x0006, cell_head(row, column) + result + le16(0) + le32(0) + le16(0));
}

std::string biff_string(std::string_view latin1) {
  return biff_record(0x0207, le16(static_cast<std::uint16_t>(latin1.size())) + '\0' + std::string(latin1));
}

// The total and the unique count are written alike, so each string counts as used once however
// many cells refer to it.
std::string biff_sst(const std::vector<std::string>& latin1) {
  std::string data = le32(static_cast<std::uint32_t>(latin1.size())) + le32(static_cast<std::uint32_t>(latin1.size()));
  for (const auto& s : latin1) data += le16(static_cast<std::uint16_t>(s.size())) + '\0' + s;
  return biff_record(0x00FC, data);
}

std::string biff_workbook(const std::vector<BiffSheet>& sheets, std::string_view globals) {
  const auto bof = [](std::uint16_t kind) { return biff_record(0x0809, le16(0x0600) + le16(kind) + std::string(12, '\0')); };
  const std::string eof = biff_record(0x000A, "");
  const auto bound = [](const BiffSheet& s, std::uint32_t offset) {
    return biff_record(0x0085, le32(offset) + static_cast<char>(s.state) + '\0' +
                                   static_cast<char>(s.name.size()) + '\0' + s.name);
  };
  // A sheet's bound record has the same size whatever offset it carries, so measuring with 0 gives
  // the exact length of everything before the first sheet.
  std::size_t offset = bof(5).size() + globals.size() + eof.size();
  for (const auto& s : sheets) offset += bound(s, 0).size();
  std::string head = bof(5) + std::string(globals);
  std::string body;
  for (const auto& s : sheets) {
    // The offset is taken before this sheet is appended, so it points at the sheet's own opening
    // record: the first sheet gets `offset` itself, the next one that plus the first sheet's
    // length.
    head += bound(s, static_cast<std::uint32_t>(offset + body.size()));
    body += bof(0x10) + s.records + eof;
  }
  return head + eof + body;
}

CompoundWriter& CompoundWriter::add(std::string_view path, std::string data) {
  streams_.emplace_back(std::string(path), std::move(data));
  return *this;
}

// The header has room for 109 FAT sector numbers. A lower value pushes the rest into DIFAT
// sectors, which lets a small file exercise them.
CompoundWriter& CompoundWriter::header_fat_slots(std::size_t slots) {
  header_slots_ = std::min<std::size_t>(slots, 109);
  return *this;
}

std::string CompoundWriter::finish(Layout* layout) const {
  Layout placed;
  std::vector<std::uint32_t> fat;  // grows as sectors are placed
  std::string body;                // the sectors after the header

  // The next free sector number is the table's current length, so table and body must grow
  // together. For 1,025 bytes placed at sector 4 the entries are 5, 6 and kEnd, and the body gains
  // 1,536 bytes. Empty data takes no sector and answers kEnd.
  const auto place_chain = [&](std::string_view data) -> std::uint32_t {
    const std::uint32_t count = sectors_for(data.size(), kSector);
    if (count == 0) return kEnd;
    const auto first = static_cast<std::uint32_t>(fat.size());
    for (std::uint32_t i = 0; i < count; ++i) fat.push_back(i + 1 < count ? first + i + 1 : kEnd);
    std::string padded(data);
    padded.resize(static_cast<std::size_t>(count) * kSector, '\0');
    body += padded;
    return first;
  };

  // The directory tree: root first, storages made as paths need them.
  std::vector<DirEntry> dir(1);
  dir[0].name = "Root Entry";
  dir[0].type = 5;
  std::map<std::string, std::uint32_t> storages{{"", 0}};
  std::vector<std::uint32_t> last_child(1, kNone);
  // Children keep the order in which they were added: the first hangs from the parent, each later
  // one from the sibling before it.
  const auto link = [&](std::uint32_t parent, std::uint32_t child) {
    if (last_child[parent] == kNone)
      dir[parent].child = child;
    else
      dir[last_child[parent]].right = child;
    last_child[parent] = child;
  };
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const std::string& path = streams_[i].first;
    std::uint32_t parent = 0;
    std::size_t from = 0;
    // Storages are keyed by their whole path up to the slash, so "A/X" and "B/X" stay apart while
    // two streams under "A" share one entry.
    for (std::size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
      const std::string key = path.substr(0, slash);
      auto it = storages.find(key);
      if (it == storages.end()) {
        DirEntry s;
        s.name = path.substr(from, slash - from);
        s.type = 1;
        s.start = 0;
        dir.push_back(s);
        last_child.push_back(kNone);
        const auto index = static_cast<std::uint32_t>(dir.size() - 1);
        link(parent, index);
        it = storages.emplace(key, index).first;
      }
      parent = it->second;
    }
    DirEntry e;
    e.name = path.substr(from);
    e.stream = i;
    e.size = static_cast<std::uint32_t>(streams_[i].second.size());
    dir.push_back(e);
    // Kept in step with `dir`, because both are indexed by entry number.
    last_child.push_back(kNone);
    link(parent, static_cast<std::uint32_t>(dir.size() - 1));
  }

  // Big streams, then the mini stream with its table.
  placed.stream_starts.assign(streams_.size(), kEnd);
  std::string mini_stream;
  std::vector<std::uint32_t> mini_fat;
  for (auto& e : dir) {
    if (e.stream == SIZE_MAX) continue;
    const std::string& data = streams_[e.stream].second;
    // Streams from 4,096 bytes up get sectors of their own. Smaller ones share the mini stream:
    // 100 bytes take two mini sectors and are padded to 128. An empty stream keeps kEnd.
    if (data.size() >= kCutoff) {
      e.start = place_chain(data);
    } else if (!data.empty()) {
      const std::uint32_t count = sectors_for(data.size(), kMini);
      e.start = static_cast<std::uint32_t>(mini_fat.size());
      for (std::uint32_t i = 0; i < count; ++i) mini_fat.push_back(i + 1 < count ? e.start + i + 1 : kEnd);
      std::string padded = data;
      padded.resize(static_cast<std::size_t>(count) * kMini, '\0');
      mini_stream += padded;
    }
    // For a small stream this is a mini sector number, not a sector of the file.
    placed.stream_starts[e.stream] = e.start;
  }
  // The root entry owns the mini stream, so its start and size must be set before the directory is
  // turned into bytes.
  dir[0].start = place_chain(mini_stream);
  dir[0].size = static_cast<std::uint32_t>(mini_stream.size());
  std::string mini_fat_bytes;
  for (const std::uint32_t v : mini_fat) mini_fat_bytes += le32(v);
  const std::uint32_t mini_fat_start = place_chain(mini_fat_bytes);
  const std::uint32_t mini_fat_count = sectors_for(mini_fat_bytes.size(), kSector);

  std::string dir_bytes;
  for (const auto& e : dir) {
    std::string rec(128, '\0');
    // Each byte becomes one UTF-16 unit, so names are expected to be ASCII.
    std::u16string wide(e.name.begin(), e.name.end());
    put_at(rec, 0, utf16le(wide.substr(0, 31)));
    // The length is in bytes and includes the terminator: "Root Entry" has 10 characters and gives
    // 22.
    put_at(rec, 64, le16(static_cast<std::uint16_t>((std::min<std::size_t>(wide.size(), 31) + 1) * 2)));
    rec[66] = static_cast<char>(e.type);
    rec[67] = 1;
    put_at(rec, 68, le32(kNone));
    put_at(rec, 72, le32(e.right));
    put_at(rec, 76, le32(e.child));
    put_at(rec, 116, le32(e.start));
    put_at(rec, 120, le32(e.size));
    dir_bytes += rec;
  }
  // Four entries of 128 bytes fill a sector, so five entries are padded to eight.
  while (dir_bytes.size() % kSector != 0) {
    std::string unused(128, '\0');
    put_at(unused, 68, le32(kNone) + le32(kNone) + le32(kNone));
    dir_bytes += unused;
  }
  placed.first_directory_sector = place_chain(dir_bytes);

  // The FAT covers every sector, its own and the DIFAT's included.
  const auto data_sectors = static_cast<std::uint32_t>(fat.size());
  std::uint32_t fat_count = 1;
  std::uint32_t difat_count = 0;
  // The FAT also lists its own sectors, so its size is worked out by repetition. With 200 data
  // sectors and 109 header slots the first round gives 201 * 4 = 804 bytes, hence two sectors, and
  // the next gives 808 bytes, still two.
  for (int round = 0; round < 8; ++round) {
    difat_count = fat_count > header_slots_ ? sectors_for(fat_count - header_slots_, 127) : 0;
    fat_count = sectors_for(static_cast<std::size_t>(data_sectors + fat_count + difat_count) * 4, kSector);
  }
  // Taken again from the final FAT count, which the last round may have changed after computing
  // this.
  difat_count = fat_count > header_slots_ ? sectors_for(fat_count - header_slots_, 127) : 0;
  // These numbers promise that the FAT sectors follow the data directly and the DIFAT sectors
  // follow the FAT; the body is appended in that order below.
  for (std::uint32_t i = 0; i < fat_count; ++i) {
    placed.fat_sectors.push_back(static_cast<std::uint32_t>(fat.size()));
    fat.push_back(kFatMark);
  }
  for (std::uint32_t i = 0; i < difat_count; ++i) {
    placed.difat_sectors.push_back(static_cast<std::uint32_t>(fat.size()));
    fat.push_back(kDifatMark);
  }
  // Each FAT sector holds 128 entries, and the unused tail is marked free.
  fat.resize(static_cast<std::size_t>(fat_count) * (kSector / 4), kFreeSector);
  std::string fat_bytes;
  for (const std::uint32_t v : fat) fat_bytes += le32(v);
  body += fat_bytes;
  std::string difat_bytes;
  for (std::uint32_t d = 0; d < difat_count; ++d) {
    std::string s;
    for (std::uint32_t i = 0; i < 127; ++i) {
      // Skips the numbers the header already holds: with 109 header slots, the second DIFAT sector
      // starts at index 109 + 127 = 236.
      const std::size_t k = header_slots_ + static_cast<std::size_t>(d) * 127 + i;
      s += le32(k < placed.fat_sectors.size() ? placed.fat_sectors[k] : kFreeSector);
    }
    // The 128th entry links to the next DIFAT sector, which is why only 127 numbers fit in each.
    s += le32(d + 1 < difat_count ? placed.difat_sectors[d + 1] : kEnd);
    difat_bytes += s;
  }
  body += difat_bytes;

  // The header fills 512 bytes ahead of sector 0, so sector n starts at byte (n + 1) * 512.
  std::string header(512, '\0');
  put_at(header, 0, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  // The 9 and 6 are sector sizes as powers of two and must agree with kSector (512) and kMini
  // (64).
  put_at(header, 24, le16(0x3E) + le16(3) + le16(0xFFFE) + le16(9) + le16(6));
  put_at(header, 44, le32(fat_count));
  put_at(header, 48, le32(placed.first_directory_sector));
  put_at(header, 56, le32(kCutoff));
  put_at(header, 60, le32(mini_fat_count ? mini_fat_start : kEnd));
  put_at(header, 64, le32(mini_fat_count));
  put_at(header, 68, le32(difat_count ? placed.difat_sectors[0] : kEnd));
  put_at(header, 72, le32(difat_count));
  for (std::size_t i = 0; i < 109; ++i)
    put_at(header, 76 + 4 * i, le32(i < header_slots_ && i < placed.fat_sectors.size() ? placed.fat_sectors[i] : kFreeSector));
  if (layout) *layout = placed;
  return header + body;
}

std::string compound_of(const std::vector<std::pair<std::string, std::string>>& streams) {
  CompoundWriter w;
  for (const auto& [path, data] : streams) w.add(path, data);
  return w.finish();
}

std::string word97_document(std::string_view text) {
  constexpr std::uint32_t kTextAt = 0x800;
  const auto length = static_cast<std::uint32_t>(text.size());
  // At least 8,192 bytes keeps this stream above kCutoff, so it is stored in ordinary sectors even
  // for a short text.
  std::string main(std::max<std::size_t>(8192, kTextAt + text.size() + 512), '\0');
  const auto put16 = [&main](std::size_t at, std::uint16_t v) { main.replace(at, 2, le16(v)); };
  const auto put32 = [&main](std::size_t at, std::uint32_t v) { main.replace(at, 4, le32(v)); };
  put16(0x00, 0xA5EC);  // the Word identifier
  put16(0x02, 0xC1);    // Word 97's format number
  put16(0x06, 0x0409);
  put16(0x0A, 0x0200);  // the tables are in "1Table"
  put16(0x0C, 0xBF);
  put32(0x18, kTextAt);
  put32(0x1C, kTextAt + length);
  put16(0x20, 14);
  put16(0x3E, 22);
  put32(0x40, kTextAt + length);
  put32(0x4C, length);  // characters of main text
  put16(0x98, 93);
  main.replace(kTextAt, text.size(), text);
  // The piece table: one piece from character 0 to the end, stored compressed (bit 30) at the
  // text's offset (given doubled).
  const std::string pieces = le32(0) + le32(length) + le16(0) + le32(0x40000000u | (kTextAt * 2)) + le16(0);
  const std::string clx = std::string(1, '\x02') + le32(static_cast<std::uint32_t>(pieces.size())) + pieces;
  // The piece table starts at 64 because the style sheet before it is padded to that length.
  put32(0x1A2, 64);
  put32(0x1A6, static_cast<std::uint32_t>(clx.size()));
  // A style sheet without styles: antiword reads its header whatever the length says.
  std::string styles = le16(18) + le16(0) + le16(10) + le16(0) + le16(0x5B) + le16(0x0F) + std::string(8, '\0');
  put32(0xA2, 0);
  // The size is recorded before the padding, so it is the 20 bytes actually written, not 64.
  put32(0xA6, static_cast<std::uint32_t>(styles.size()));
  styles.resize(64, '\0');
  return compound_of({{"WordDocument", main}, {"1Table", styles + clx}});
}

}  // namespace testkit
