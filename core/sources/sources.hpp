// The project's source store: one numbered folder per source under sources/, holding the bytes
// as they were imported and the snapshot record of what was read from them. The snapshot is the
// only form in which the rest of the system sees a source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace noxel_core::sources {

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

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace noxel_core::sources
