#include "sources/biff8.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <unordered_set>

#include "sources/compound.hpp"

namespace noxel_core::biff8 {
namespace {

constexpr std::string_view kNotWorkbook = "its first record does not start a workbook";
constexpr std::string_view kPassword = "it is protected with a password";
constexpr std::string_view kNoSheetStart = "its records do not start where the sheet list says";

constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kFilePass = 0x002F;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kRString = 0x00D6;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kBiff8 = 0x0600;
constexpr std::uint16_t kGlobals = 0x0005;

std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t get32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | (static_cast<std::uint32_t>(get16(b, at + 2)) << 16);
}

double get_double(std::string_view b, std::size_t at) {
  const std::uint64_t bits = static_cast<std::uint64_t>(get32(b, at)) | (static_cast<std::uint64_t>(get32(b, at + 4)) << 32);
  return std::bit_cast<double>(bits);
}

// An RK number: a 30-bit integer or the top 30 bits of a double, maybe divided by 100.
double rk_value(std::uint32_t rk) {
  double v = 0;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    v = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
  }
  return (rk & 1) ? v / 100 : v;
}

struct Record {
  std::uint16_t type = 0;
  std::string_view data;
  std::size_t next = 0;
};

std::optional<Record> record_at(std::string_view stream, std::size_t at) {
  if (at > stream.size() || stream.size() - at < 4) return std::nullopt;
  const std::uint16_t length = get16(stream, at + 2);
  if (stream.size() - at - 4 < length) return std::nullopt;
  return Record{get16(stream, at), stream.substr(at + 4, length), at + 4 + length};
}

// A record's data followed by the data of the CONTINUE records after it, read as one sequence.
// Character runs that cross into a CONTINUE record start there with a fresh option byte (bit 0:
// two bytes per character).
class Pieces {
 public:
  explicit Pieces(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}

  bool byte(std::uint8_t& out) {
    if (!settle()) return false;
    out = static_cast<std::uint8_t>(pieces_[index_][at_++]);
    return true;
  }
  bool u16(std::uint16_t& out) {
    std::uint8_t lo = 0, hi = 0;
    if (!byte(lo) || !byte(hi)) return false;
    out = static_cast<std::uint16_t>(lo | (hi << 8));
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t lo = 0, hi = 0;
    if (!u16(lo) || !u16(hi)) return false;
    out = lo | (static_cast<std::uint32_t>(hi) << 16);
    return true;
  }
  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (!settle()) return false;
      const std::uint64_t take = std::min<std::uint64_t>(n, pieces_[index_].size() - at_);
      at_ += static_cast<std::size_t>(take);
      n -= take;
    }
    return true;
  }
  // `count` characters, compressed (one byte each, Latin-1) or not (UTF-16 little-endian);
  // the option byte of a CONTINUE record that the run crosses into changes that.
  bool chars(std::uint32_t count, bool wide, std::string& out) {
    std::string utf16;
    while (count > 0) {
      if (index_ >= pieces_.size()) return false;
      if (at_ >= pieces_[index_].size()) {
        ++index_;
        at_ = 0;
        if (index_ >= pieces_.size()) return false;
        if (pieces_[index_].empty()) continue;
        wide = (pieces_[index_][at_++] & 1) != 0;
        continue;
      }
      const std::string_view here = pieces_[index_].substr(at_);
      const std::size_t width = wide ? 2 : 1;
      const std::size_t n = std::min<std::size_t>(count, here.size() / width);
      if (n == 0) {  // half a character at the end of a piece
        at_ = pieces_[index_].size();
        continue;
      }
      if (wide) {
        utf16.append(here.substr(0, 2 * n));
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          utf16.push_back(here[i]);
          utf16.push_back('\0');
        }
      }
      at_ += n * width;
      count -= static_cast<std::uint32_t>(n);
    }
    out = compound::utf16le_to_utf8(utf16);
    return true;
  }

 private:
  // Moves past used-up pieces; whether a byte is left.
  bool settle() {
    while (index_ < pieces_.size() && at_ >= pieces_[index_].size()) {
      ++index_;
      at_ = 0;
    }
    return index_ < pieces_.size();
  }

  std::vector<std::string_view> pieces_;
  std::size_t index_ = 0;
  std::size_t at_ = 0;
};

// The data of the record at `first` and of the CONTINUE records after it; `next` is set past them.
std::vector<std::string_view> with_continues(std::string_view stream, const Record& first, std::size_t& next) {
  std::vector<std::string_view> pieces{first.data};
  next = first.next;
  while (const auto more = record_at(stream, next)) {
    if (more->type != kContinue) break;
    pieces.push_back(more->data);
    next = more->next;
  }
  return pieces;
}

// One rich extended string of the shared-string table (or the plain string of a STRING record
// when `plain`): count, options, optional run and extension sizes, characters, then the runs and
// extension that are skipped.
bool read_string(Pieces& in, std::string& out, bool plain = false) {
  std::uint16_t count = 0;
  std::uint8_t options = 0;
  if (!in.u16(count) || !in.byte(options)) return false;
  std::uint16_t runs = 0;
  std::uint32_t extension = 0;
  if (!plain && (options & 0x08) && !in.u16(runs)) return false;
  if (!plain && (options & 0x04) && !in.u32(extension)) return false;
  if (!in.chars(count, (options & 1) != 0, out)) return false;
  return in.skip(4ull * runs) && in.skip(extension);
}

// A string written whole inside one record (LABEL, BOUNDSHEET names): a count of `count_bytes`
// bytes, an option byte, then the characters, cut at the record's end.
std::string inline_string(std::string_view data, std::size_t at, std::size_t count_bytes) {
  if (data.size() < at + count_bytes + 1) return {};
  const std::uint32_t count = count_bytes == 1 ? static_cast<std::uint8_t>(data[at]) : get16(data, at);
  const bool wide = (data[at + count_bytes] & 1) != 0;
  Pieces in({data.substr(at + count_bytes + 1)});
  std::string out;
  const std::size_t available = (data.size() - at - count_bytes - 1) / (wide ? 2 : 1);
  in.chars(std::min<std::uint32_t>(count, static_cast<std::uint32_t>(available)), wide, out);
  return out;
}

}  // namespace

std::string_view error_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#DATA!";
    default: return {};
  }
}

Result<Workbook> Workbook::open(std::string_view stream) {
  const auto bof = record_at(stream, 0);
  if (!bof || bof->type != kBof || bof->data.size() < 4) return fail(std::string(kNotWorkbook));
  if (get16(bof->data, 0) != kBiff8) {
    if (get16(bof->data, 0) == 0x0500) return fail(std::string(kExcel95));
    return fail(std::string(kNotWorkbook));
  }
  if (get16(bof->data, 2) != kGlobals) return fail(std::string(kNotWorkbook));
  Workbook book;
  book.stream_ = stream;
  std::unordered_set<std::uint32_t> offsets;
  std::size_t at = bof->next;
  while (const auto rec = record_at(stream, at)) {
    at = rec->next;
    if (rec->type == kEof) break;
    if (rec->type == kFilePass) return fail(std::string(kPassword));
    if (rec->type == kBoundSheet && rec->data.size() >= 8) {
      Sheet sheet;
      sheet.offset = get32(rec->data, 0);
      if (!offsets.insert(sheet.offset).second) continue;  // a sheet already listed
      const auto state = static_cast<std::uint8_t>(rec->data[4] & 3);
      sheet.visibility = state == 1 ? Visibility::Hidden : state == 2 ? Visibility::VeryHidden : Visibility::Visible;
      sheet.name = inline_string(rec->data, 6, 1);
      book.sheets_.push_back(std::move(sheet));
    } else if (rec->type == kSst && rec->data.size() >= 8) {
      std::size_t next = 0;
      std::vector<std::string_view> pieces = with_continues(stream, *rec, next);
      at = next;
      pieces[0] = pieces[0].substr(8);  // total and unique counts: the strings themselves are counted
      Pieces in(std::move(pieces));
      const std::uint32_t unique = get32(rec->data, 4);
      book.shared_strings_.clear();
      for (std::uint32_t i = 0; i < unique; ++i) {
        std::string s;
        if (!read_string(in, s)) break;
        book.shared_strings_.push_back(std::move(s));
      }
    }
  }
  // Each sheet's records end where the next sheet's start: sheets laid over one another are read
  // as far as the next one, so every record is read for one sheet at most.
  std::vector<std::uint32_t> starts(offsets.begin(), offsets.end());
  std::sort(starts.begin(), starts.end());
  for (Sheet& sheet : book.sheets_) {
    const auto next = std::upper_bound(starts.begin(), starts.end(), sheet.offset);
    sheet.end = next == starts.end() ? stream.size() : *next;
  }
  return book;
}

Result<std::vector<Cell>> Workbook::cells(const Sheet& sheet) const {
  const auto bof = record_at(stream_, sheet.offset);
  if (!bof || bof->type != kBof) return fail(std::string(kNoSheetStart));
  std::vector<Cell> cells;
  // The FORMULA cell whose text result the next STRING record holds.
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t pending = kNone;
  std::size_t depth = 0;
  std::size_t at = bof->next;
  const auto add = [&](std::string_view d, Cell cell) {
    cell.row = get16(d, 0);
    cell.column = get16(d, 2);
    cells.push_back(std::move(cell));
  };
  while (at < sheet.end) {
    const auto rec = record_at(stream_, at);
    if (!rec) break;
    at = rec->next;
    const std::string_view d = rec->data;
    if (rec->type == kBof) {
      ++depth;
      continue;
    }
    if (rec->type == kEof) {
      if (depth == 0) break;
      --depth;
      continue;
    }
    if (depth > 0) continue;
    if (rec->type != kString && rec->type != kContinue) pending = kNone;
    switch (rec->type) {
      case kNumber:
        if (d.size() >= 14) add(d, Cell::of_number(get_double(d, 6)));
        break;
      case kRk:
        if (d.size() >= 10) add(d, Cell::of_number(rk_value(get32(d, 6))));
        break;
      case kMulRk:
        if (d.size() >= 6) {
          const std::uint16_t row = get16(d, 0);
          const std::uint16_t first = get16(d, 2);
          const std::size_t count = (d.size() - 6) / 6;
          for (std::size_t i = 0; i < count && first + i <= 0xFFFF; ++i) {
            Cell cell = Cell::of_number(rk_value(get32(d, 4 + 6 * i + 2)));
            cell.row = row;
            cell.column = static_cast<std::uint16_t>(first + i);
            cells.push_back(std::move(cell));
          }
        }
        break;
      case kLabelSst:
        if (d.size() >= 10) {
          const std::uint32_t index = get32(d, 6);
          add(d, index < shared_strings_.size() ? Cell::of_shared(&shared_strings_[index]) : Cell::of_text({}));
        }
        break;
      case kLabel:
      case kRString:
        if (d.size() >= 9) add(d, Cell::of_text(inline_string(d, 6, 2)));
        break;
      case kBoolErr:
        if (d.size() >= 8) {
          if (d[7] == 0) {
            add(d, Cell::of_boolean(d[6] != 0));
          } else if (const std::string_view e = error_text(static_cast<std::uint8_t>(d[6])); !e.empty()) {
            add(d, Cell::of_error(e));
          }
        }
        break;
      case kFormula:
        if (d.size() >= 20) {
          if (get16(d, 12) != 0xFFFF) {
            add(d, Cell::of_number(get_double(d, 6)));
            break;
          }
          switch (static_cast<std::uint8_t>(d[6])) {
            case 0:
              add(d, Cell::of_text({}));
              pending = cells.size() - 1;
              break;
            case 1:
              add(d, Cell::of_boolean(d[8] != 0));
              break;
            case 2:
              if (const std::string_view e = error_text(static_cast<std::uint8_t>(d[8])); !e.empty())
                add(d, Cell::of_error(e));
              break;
            case 3:
              add(d, Cell::of_text({}));
              break;
            default:
              break;
          }
        }
        break;
      case kString:
        if (pending != kNone) {
          std::size_t next = 0;
          Pieces in(with_continues(stream_, *rec, next));
          at = next;
          std::string s;
          read_string(in, s, true);
          cells[pending].text = std::move(s);
          pending = kNone;
        }
        break;
      default:
        break;
    }
  }
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  // One cell per position: the last one written.
  std::vector<Cell> unique;
  unique.reserve(cells.size());
  for (auto& c : cells) {
    if (!unique.empty() && unique.back().row == c.row && unique.back().column == c.column)
      unique.back() = std::move(c);
    else
      unique.push_back(std::move(c));
  }
  return unique;
}

}  // namespace noxel_core::biff8
