// The Office ZIP container: a minimal reader of the archives that Word, PowerPoint and Excel files
// are. It knows only what those files need (stored and deflated parts, one disk, no encryption,
// no zip64) and keeps inside fixed limits, so a hostile archive costs bounded time and memory:
//   - at most 10,000 entries;
//   - at most 64 MiB per part, both as declared and as decoded (decoding stops one byte past);
//   - the end record must lie within the last 65,557 bytes (22 bytes plus the longest comment);
//   - each stored byte belongs to one part: a part whose stored data overlaps another's is
//     refused, so many names cannot make one small stored part decode again and again;
//   - one budget of decoded bytes for the whole archive (`kDecodeBudget`): every part read
//     spends it, and once it is spent parts come back cut short (see `bytes`).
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
inline constexpr std::string_view kSharedData =
    "this is not a valid Office file (some of its parts share the same stored data)";

inline constexpr std::size_t kMaxEntries = 10'000;
inline constexpr std::uint64_t kMaxPartBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kEndRecordBytes = 22;
inline constexpr std::size_t kEndRecordWindow = kEndRecordBytes + 65'535;
// The bytes one archive may decode over all its parts (24 MiB). The XML readers walk each decoded
// byte a bounded number of times, so this budget bounds their work too: the worst archive costs
// about what decoding and reading 24 MiB of the costliest markup costs (about a second), however
// its parts are arranged and however many names they have, while the parts an ordinary document
// of a megabyte gives its readers hold a quarter of that.
inline constexpr std::uint64_t kDecodeBudget = 24ull << 20;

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

// One opened archive. It borrows the archive's bytes: they must outlive it. Reading a part spends
// the archive's decoding budget, so one archive is read by one thread at a time.
class Zip {
 public:
  // Finds the end record, reads every central-directory record and marks the records whose
  // stored data overlaps another's (each record's data is found through its local header; a
  // record whose local header or data is broken is left to `bytes` to refuse). `decode_budget`
  // is what all parts together may decode.
  static Result<Zip> open(std::string_view data, std::uint64_t decode_budget = kDecodeBudget);
  // A temporary string would be gone before the archive is read.
  static Result<Zip> open(std::string&& data, std::uint64_t decode_budget = kDecodeBudget) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  // The entry names in central-directory order.
  std::vector<std::string> names() const;
  // True when some entry has exactly this name.
  bool has(std::string_view name) const;

  // The decoded content of the first entry with exactly this name (byte for byte, case
  // sensitive); nothing when there is none. A short result or a wrong CRC is accepted. An entry
  // whose stored data overlaps another's is refused with `kSharedData`. The content spends the
  // decoding budget; when it holds more than is left, it is cut to what is left (nothing once
  // the budget is spent) and `cut` tells so. A part of more than 64 MiB is refused while the
  // budget has room to see it whole.
  Result<std::optional<std::string>> bytes(std::string_view name) const;
  // `bytes`, decoded as UTF-8 with each invalid byte read as U+FFFD.
  Result<std::optional<std::string>> text(std::string_view name) const;

  // Some part came back cut short because the decoding budget was spent.
  bool cut() const { return cut_; }
  // What is left of the decoding budget.
  std::uint64_t budget_left() const { return left_; }

 private:
  Zip(std::string_view data, std::uint64_t decode_budget) : data_(data), left_(decode_budget) {}
  // Marks the entries whose stored data overlaps another entry's.
  void mark_overlaps();

  std::string_view data_;
  std::vector<Entry> entries_;
  // By entry index: the entry's stored data overlaps another entry's.
  std::vector<bool> overlaps_;
  mutable std::uint64_t left_;
  mutable bool cut_ = false;
};

}  // namespace noxel_core::office
