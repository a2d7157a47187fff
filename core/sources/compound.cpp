/*
 * Opens a compound file held in memory and reads its streams by path. The opening steps depend on
 * each other: the header gives the sector size and count, these bound the FAT, the FAT's chains
 * lead to the directory, and the directory's root entry says where the mini stream lies. A lookup
 * then walks the entries by name and follows one chain, through the FAT or, for a small stream,
 * the mini FAT. Whole sectors come as views that may share one padding buffer, so each view is
 * used up before the next is fetched.
 */
#include "sources/compound.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::compound {
namespace {

constexpr std::string_view kNotCompound = "it is not a compound file";
constexpr std::string_view kBadHeader = "its header is damaged";
constexpr std::string_view kBadFat = "its sector allocation table is damaged";
constexpr std::string_view kBadDirectory = "its directory is damaged";
constexpr std::string_view kBadStream = "a stream's sectors are damaged";

constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kHeaderDifatSlots = 109;
constexpr std::size_t kEntryBytes = 128;
// Header slots at or above this value are marks, not sectors. Chain walks need no such test: the
// sector count is capped at 0xFFFFFFF0, so their range checks refuse the marks too.
constexpr std::uint32_t kMaxSector = 0xFFFFFFFA;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

// The caller makes sure that both bytes exist. The casts matter where char is signed: 0xE1 would
// otherwise extend to a negative number and spoil the high bits.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One directory record as stored, before the tree is walked.
struct RawEntry {
  std::string name;
  // Kept as the raw byte, since the file may hold a value that Kind does not name.
  std::uint8_t type = 0;
  std::uint32_t left = kNoEntry;
  std::uint32_t right = kNoEntry;
  std::uint32_t child = kNoEntry;
  std::uint32_t start = 0;
  std::uint64_t size = 0;
};

}  // namespace

bool has_signature(std::string_view bytes) { return bytes.starts_with(kSignature); }

std::string not_compound(std::string_view kind) {
  return fmt::format(
      "this is not an {}. If it opens in Excel or PowerPoint, save it again as .xlsx or .pptx and add that file", kind);
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t unit = u16(bytes, 2 * i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char32_t low = u16(bytes, 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of
        // i skips the low half, which is used up here.
        text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    text::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
  }
  return out;
}

Result<File> File::open(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes || !has_signature(bytes)) return fail(std::string(kNotCompound));
  File f;
  f.bytes_ = bytes;
  const std::uint16_t sector_shift = u16(bytes, 30);
  const std::uint16_t mini_shift = u16(bytes, 32);
  if ((sector_shift != 9 && sector_shift != 12) || mini_shift != 6) return fail(std::string(kBadHeader));
  f.sector_size_ = 1u << sector_shift;
  f.mini_sector_size_ = 1u << mini_shift;
  f.mini_cutoff_ = u32(bytes, 56);
  // The header fills the first sector; sector n starts at (n + 1) * sector size. A last sector
  // that the file cuts short reads as if padded with zeros.
  const std::uint64_t after_header = bytes.size() > f.sector_size_ ? bytes.size() - f.sector_size_ : 0;
  // Rounds up so that a cut last sector counts: 1300 bytes with 512-byte sectors leave 788 after
  // the header, which is 2 sectors.
  f.sector_count_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>((after_header + f.sector_size_ - 1) / f.sector_size_, 0xFFFFFFF0u));
  const std::uint32_t per_sector = f.sector_size_ / 4;

  // The FAT's own sectors: the header's 109 slots first, then the DIFAT chain.
  const std::uint32_t fat_sectors = u32(bytes, 44);
  // Checked before the reserves below, so a false count cannot ask for more memory than the file's
  // size justifies.
  if (fat_sectors > f.sector_count_) return fail(std::string(kBadFat));
  std::vector<std::uint32_t> fat_list;
  fat_list.reserve(fat_sectors);
  // Unused header slots (free or end-of-chain marks) are passed over.
  for (std::size_t i = 0; i < kHeaderDifatSlots && fat_list.size() < fat_sectors; ++i)
    if (const std::uint32_t at = u32(bytes, 76 + 4 * i); at < kMaxSector) fat_list.push_back(at);
  std::uint32_t difat = u32(bytes, 68);
  // Each DIFAT sector holds sector numbers in all but its last slot, which links to the next one:
  // 127 numbers in a 512-byte sector. They are taken as they stand, and the loop over fat_list
  // refuses those outside the file.
  for (std::uint32_t steps = 0; fat_list.size() < fat_sectors; ++steps) {
    if (difat >= f.sector_count_ || steps >= f.sector_count_) return fail(std::string(kBadFat));
    const std::string_view s = f.sector(difat);
    for (std::uint32_t i = 0; i + 1 < per_sector && fat_list.size() < fat_sectors; ++i) fat_list.push_back(u32(s, 4 * i));
    difat = u32(s, 4 * (per_sector - 1));
  }
  f.fat_.reserve(static_cast<std::size_t>(fat_sectors) * per_sector);
  for (const std::uint32_t at : fat_list) {
    if (at >= f.sector_count_) return fail(std::string(kBadFat));
    const std::string_view s = f.sector(at);
    for (std::uint32_t i = 0; i < per_sector; ++i) f.fat_.push_back(u32(s, 4 * i));
  }

  // The directory: a chain of sectors of 128-byte records.
  std::vector<RawEntry> raw;
  {
    std::uint32_t at = u32(bytes, 48);
    // Only the end mark finishes this chain. A chain that loops runs into the step limit, because
    // an intact one cannot have more links than the file has sectors.
    for (std::uint32_t steps = 0; at != kEndOfChain; ++steps) {
      if (at >= f.sector_count_ || at >= f.fat_.size() || steps >= f.sector_count_)
        return fail(std::string(kBadDirectory));
      const std::string_view s = f.sector(at);
      for (std::size_t off = 0; off + kEntryBytes <= s.size(); off += kEntryBytes) {
        RawEntry e;
        const std::uint16_t name_bytes = std::min<std::uint16_t>(u16(s, off + 64), 64);
        // The stored length counts the two-byte terminator, so "A" is stored as 4 and decoded from
        // 2 bytes. A length below 2 gives an empty name instead of a negative count.
        e.name = utf16le_to_utf8(s.substr(off, name_bytes >= 2 ? name_bytes - 2 : 0));
        e.type = static_cast<std::uint8_t>(s[off + 66]);
        e.left = u32(s, off + 68);
        e.right = u32(s, off + 72);
        e.child = u32(s, off + 76);
        e.start = u32(s, off + 116);
        e.size = sector_shift == 9 ? u32(s, off + 120) : u64(s, off + 120);
        raw.push_back(std::move(e));
      }
      at = f.fat_[at];
    }
  }
  if (raw.empty() || raw[0].type != static_cast<std::uint8_t>(Kind::Root)) return fail(std::string(kBadDirectory));

  // The tree: each storage's children are the in-order walk of the sibling tree below it. An
  // entry is taken once at most, so a damaged tree cannot loop.
  std::vector<bool> seen(raw.size(), false);
  seen[0] = true;
  f.entries_.push_back(Entry{raw[0].name, Kind::Root, raw[0].start, raw[0].size, 0, {}});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> storages{{0, 0}};  // (raw index, entry index)
  while (!storages.empty()) {
    // Copied, not referenced, because the pop destroys the element.
    const auto [raw_index, entry_index] = storages.back();
    storages.pop_back();
    std::vector<std::uint32_t> stack;
    std::uint32_t node = raw[raw_index].child;
    while (true) {
      // Goes down the left links first, so a node B with left A and right C is listed as A, B, C.
      // The no-entry mark lies past the list and ends the descent, as does an entry already seen;
      // what is on the stack is still finished.
      while (node < raw.size() && !seen[node]) {
        seen[node] = true;
        stack.push_back(node);
        node = raw[node].left;
      }
      if (stack.empty()) break;
      const std::uint32_t at = stack.back();
      stack.pop_back();
      const RawEntry& e = raw[at];
      // Records of another type are left out of the entries, but their siblings are still walked.
      if (e.type == static_cast<std::uint8_t>(Kind::Storage) || e.type == static_cast<std::uint8_t>(Kind::Stream)) {
        const auto index = static_cast<std::uint32_t>(f.entries_.size());
        f.entries_.push_back(Entry{e.name, static_cast<Kind>(e.type), e.start, e.size, entry_index, {}});
        // The parent is looked up by index after the push, which may have moved the entries.
        f.entries_[entry_index].children.push_back(index);
        if (e.type == static_cast<std::uint8_t>(Kind::Storage)) storages.emplace_back(at, index);
      }
      node = e.right;
    }
  }

  // The mini stream and its table. When they cannot be read, only the small streams are lost.
  {
    std::uint32_t at = u32(bytes, 60);
    for (std::uint32_t steps = 0; at != kEndOfChain && at != kFree; ++steps) {
      if (at >= f.sector_count_ || at >= f.fat_.size() || steps >= f.sector_count_) {
        f.mini_stream_ok_ = false;
        f.mini_fat_.clear();
        break;
      }
      const std::string_view s = f.sector(at);
      for (std::uint32_t i = 0; i < per_sector; ++i) f.mini_fat_.push_back(u32(s, 4 * i));
      at = f.fat_[at];
    }
  }
  if (f.mini_stream_ok_ && f.entries_[0].size > 0) {
    // The mini stream itself lies in whole sectors, whatever its size, so it is read through the
    // FAT and not by the cutoff.
    auto mini = f.read_big(f.entries_[0].start, f.entries_[0].size);
    if (mini)
      f.mini_stream_ = std::move(*mini);
    else
      f.mini_stream_ok_ = false;
  }
  return f;
}

std::string_view File::sector(std::uint32_t n) const {
  // Widened before adding 1, so that neither the sum nor the product wraps at 32 bits.
  const std::uint64_t at = (static_cast<std::uint64_t>(n) + 1) * sector_size_;
  const std::string_view s = at < bytes_.size() ? bytes_.substr(at, sector_size_) : std::string_view{};
  if (s.size() == sector_size_) return s;
  // A short last sector: padded with zeros.
  padded_.assign(s);
  padded_.resize(sector_size_, '\0');
  return padded_;
}

// The size decides when to stop, not the end mark: 1000 bytes in 512-byte sectors take 512 and
// then 488, and later links are not looked at. A chain that ends sooner fails, since its end mark
// is out of range. Size 0 gives an empty string without looking at the start.
Result<std::string> File::read_big(std::uint32_t start, std::uint64_t size) const {
  std::string out;
  out.reserve(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(sector_count_) * sector_size_));
  // A chain that comes back to a sector it used is damaged.
  std::vector<bool> used(size > 0 ? sector_count_ : 0, false);
  std::uint32_t at = start;
  while (out.size() < size) {
    if (at >= sector_count_ || at >= fat_.size() || used[at]) return fail(std::string(kBadStream));
    used[at] = true;
    const std::string_view s = sector(at);
    out.append(s.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(s.size(), size - out.size()))));
    at = fat_[at];
  }
  return out;
}

Result<std::string> File::read_chain(std::uint32_t start, std::uint64_t size, bool mini) const {
  if (!mini) return read_big(start, size);
  if (!mini_stream_ok_) return fail(std::string(kBadStream));
  std::string out;
  out.reserve(std::min<std::uint64_t>(size, mini_stream_.size()));
  std::vector<bool> used(size > 0 ? mini_fat_.size() : 0, false);
  std::uint32_t at = start;
  while (out.size() < size) {
    const std::uint64_t from = static_cast<std::uint64_t>(at) * mini_sector_size_;
    // The order of the tests matters: used has one flag per mini FAT entry, so the index is
    // checked before the flag is read.
    if (at >= mini_fat_.size() || used[at] || from >= mini_stream_.size()) return fail(std::string(kBadStream));
    used[at] = true;
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({mini_sector_size_, size - out.size(), mini_stream_.size() - from}));
    out.append(mini_stream_, static_cast<std::size_t>(from), take);
    at = mini_fat_[at];
  }
  return out;
}

// Empty parts are skipped, so a leading slash is optional. The path "/" stays at the root, which
// is not a stream and gives nothing. Of several children with the same name, the first in tree
// order is taken.
Result<std::optional<std::string>> File::stream(std::string_view path, std::size_t cap) const {
  std::uint32_t at = 0;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty()) continue;
    const Entry& storage = entries_[at];
    const auto found = std::find_if(storage.children.begin(), storage.children.end(),
                                    [&](std::uint32_t c) { return same_name(entries_[c].name, part); });
    if (found == storage.children.end()) return std::optional<std::string>{};
    at = *found;
  }
  const Entry& e = entries_[at];
  if (e.kind != Kind::Stream) return std::optional<std::string>{};
  const std::uint64_t wanted = std::min<std::uint64_t>(e.size, cap);
  // The table is chosen by the full size, not the capped one. A 9000-byte stream read with a cap
  // of 10 still starts at a FAT sector, and its start number would mean another place in the mini
  // stream.
  return std::optional<std::string>{TRY(read_chain(e.start, wanted, e.size < mini_cutoff_))};
}

}  // namespace noxel_core::compound
