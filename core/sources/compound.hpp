// The compound file (the OLE2 container of the Office 97-2003 formats): a small FAT file system
// inside one file. `File::open` reads the header, the sector allocation table (FAT, with its
// DIFAT extension), the mini stream and its table, and the directory; `File::stream` reads one
// stream by its path.
//
// The file's bytes are borrowed (a `File` lives no longer than they do). Every number taken from
// the file is checked before use: a sector outside the file, a chain that loops or runs past the
// number of sectors, a directory tree that revisits an entry end in a refusal or a missing
// stream, never in a read past the bytes or an endless walk. All walks are linear in the size of
// the file. A `File` is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::compound {

// D0 CF 11 E0 A1 B1 1A E1.
inline constexpr std::string_view kSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

// Whether the bytes start with the compound-file signature.
bool has_signature(std::string_view bytes);

// The refusal of an old Excel or PowerPoint file whose content is not a compound file, naming
// what it should have been ("Excel 97-2003 workbook"): "this is not an {kind}. If it opens in
// Excel or PowerPoint, save it again as .xlsx or .pptx and add that file".
std::string not_compound(std::string_view kind);

// UTF-16 little-endian to UTF-8: an odd last byte is ignored and an unpaired surrogate becomes
// U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

class File {
 public:
  enum class Kind : std::uint8_t { Storage = 1, Stream = 2, Root = 5 };

  // One directory entry that the tree reaches.
  struct Entry {
    std::string name;
    Kind kind = Kind::Stream;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
    // Index of the parent storage's entry (the root's is itself, 0).
    std::uint32_t parent = 0;
    // Indexes of the entries directly inside a storage, in tree order.
    std::vector<std::uint32_t> children;
  };

  // Opens the container. Fails with a short description of the damage ("it is not a compound
  // file", "its sector allocation table is damaged", …), which callers put in their own sentence.
  static Result<File> open(std::string_view bytes);

  // The stream at `path` ("/PowerPoint Document", "/ObjectPool/x"), names compared without regard
  // to ASCII case. At most `cap` bytes are read (a longer stream is cut there). Nothing when there
  // is no such stream; a failure when its sectors cannot be followed.
  Result<std::optional<std::string>> stream(std::string_view path, std::size_t cap = SIZE_MAX) const;

  // The entries the directory tree reaches; index 0 is the root storage.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  File() = default;
  Result<std::string> read_chain(std::uint32_t start, std::uint64_t size, bool mini) const;
  Result<std::string> read_big(std::uint32_t start, std::uint64_t size) const;
  // Sector n (below the sector count); valid until the next call.
  std::string_view sector(std::uint32_t n) const;

  std::string_view bytes_;
  std::uint32_t sector_size_ = 512;
  std::uint32_t mini_sector_size_ = 64;
  std::uint32_t mini_cutoff_ = 4096;
  // Sectors that start inside the file.
  std::uint32_t sector_count_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  // The mini stream (the root entry's data); empty when the file has none or it cannot be read.
  std::string mini_stream_;
  bool mini_stream_ok_ = true;
  std::vector<Entry> entries_;
  // The zero-padded copy of a last sector that the file cuts short.
  mutable std::string padded_;
};

}  // namespace noxel_core::compound
