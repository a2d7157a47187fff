// The project's source store: one numbered folder per source under sources/, holding the bytes
// as they were imported (original.<ext>) and the snapshot record of what was read from them
// (snapshot.json). The snapshot is the only form in which the rest of the system sees a source.
//
// The store is a plain value, opened for one call and dropped again: no cache, no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::sources {

namespace fs = std::filesystem;

// One stored source. snapshot.json holds these keys in this order.
struct Snapshot {
  std::string id;                       // "src-" and the source number; also the folder's name
  std::string name;                     // the file name given at intake
  std::string ext;                      // lower-case extension without the dot
  std::string sha256;                   // lower-case hex SHA-256 of the imported bytes
  std::uint64_t bytes = 0;              // number of imported bytes
  std::vector<std::string> pages;       // the text read, page by page
  std::vector<std::string> flags;       // notes on how the text was read
  std::vector<std::string> suspicious;  // injection-guard findings, distinct, at most 6
  std::string origin;                   // where a non-file source came from; empty for files

  // Reads a snapshot record. `id`, `name`, `ext`, `sha256`, `bytes`, `pages` and `flags` are
  // required, `suspicious` and `origin` default to empty, unknown keys are ignored, a repeated
  // key is refused. The error is the JSON reader's description.
  static Result<Snapshot> parse(std::string_view json_text);
  // All nine keys in order, pretty-printed with a two-space indent.
  std::string to_json() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The number of a source id: every leading "src-" removed, the rest read as an unsigned 32-bit
// decimal number (one leading '+' accepted); none when the rest is not such a number.
std::optional<std::uint32_t> source_number(std::string_view id);

// Whether a lower-case extension is one of the 22 types intake reads.
bool readable_extension(std::string_view ext);

struct SourceStore {
  fs::path root;                    // the project folder
  std::vector<Snapshot> snapshots;  // ascending source number

  // Creates sources/ when missing and reads the snapshot.json of every source folder that has
  // one, sorted by source number. A snapshot that cannot be read, or whose id is not its
  // folder's name (src- and digits) or whose extension is not a readable type, fails the whole
  // open with "{path of snapshot.json}: {reason}"; a file-system failure on sources/ gives the
  // error's text. Links and loose files in sources/ are passed over.
  static Result<SourceStore> open(const fs::path& project);

  // sources/<id>/original.<ext> of the snapshot with exactly that id; none when the store has
  // no such id. Does not look at the disk.
  std::optional<fs::path> original_path(std::string_view id) const;
};

}  // namespace noxel_core::sources
