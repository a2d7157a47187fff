// The Office ZIP container: a minimal reader of the archives that Word, PowerPoint and Excel files
// are. It knows only what those files need (stored and deflated parts, one disk, no encryption,
// no zip64) and keeps inside fixed limits, so a hostile archive costs bounded time and memory:
//   - at most 10,000 entries;
//   - at most 64 MiB per part, both as declared and as decoded (decoding stops one byte past);
//   - the end record must lie within the last 65,557 bytes (22 bytes plus the longest comment).
// Only the central directory, the local headers' name and extra lengths and the parts' data are
// read: times, CRCs, data descriptors and the archive comment are not. A damaged part stops only
// the reader that asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::office {

// Refusal sentences of the container, shared with the readers built on it.
inline constexpr std::string_view kNotAZip = "this is not a valid Office file (it is not a readable zip)";
inline constexpr std::string_view kZip64 = "this file uses zip64, which NOXEL does not read";
inline constexpr std::string_view kTooManyParts = "this file has too many parts to be an Office file";
inline constexpr std::string_view kEncrypted = "this file is password protected, and NOXEL cannot open it";

inline constexpr std::size_t kMaxEntries = 10'000;
inline constexpr std::uint64_t kMaxPartBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kEndRecordBytes = 22;
inline constexpr std::size_t kEndRecordWindow = kEndRecordBytes + 65'535;

// One central-directory record.
struct Entry {
  // The stored name as UTF-8, each invalid byte read as U+FFFD (the UTF-8 flag is not consulted).
  std::string name;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  // Of the part's local header.
  std::uint64_t offset = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
};

// One opened archive. It borrows the archive's bytes: they must outlive it.
class Zip {
 public:
  // Finds the end record and reads every central-directory record.
  static Result<Zip> open(std::string_view data);
  // A temporary string would be gone before the archive is read.
  static Result<Zip> open(std::string&& data) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  // The entry names in central-directory order.
  std::vector<std::string> names() const;
  // True when some entry has exactly this name.
  bool has(std::string_view name) const;

  // The decoded content of the first entry with exactly this name (byte for byte, case
  // sensitive); nothing when there is none. A short result or a wrong CRC is accepted.
  Result<std::optional<std::string>> bytes(std::string_view name) const;
  // `bytes`, decoded as UTF-8 with each invalid byte read as U+FFFD.
  Result<std::optional<std::string>> text(std::string_view name) const;

 private:
  explicit Zip(std::string_view data) : data_(data) {}

  std::string_view data_;
  std::vector<Entry> entries_;
};

}  // namespace noxel_core::office
