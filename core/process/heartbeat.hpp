// Progress lines for a long AI call: one when the work starts, then at most one every 30 seconds
// with the time spent so far. Owned by one caller; not shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace noxel_core::heartbeat {

class Heartbeat {
 public:
  // `start` is when the work began, on the clock whose seconds are later passed to `line`.
  Heartbeat(std::string label, std::uint64_t start);

  // "Started: {label}" on the first call; afterwards, once at least 30 seconds have passed since
  // the last line, "Still working: {label} ({duration} so far)" with "45s" or "2m 05s";
  // otherwise nothing.
  std::optional<std::string> line(std::uint64_t now);

 private:
  std::optional<std::uint64_t> last_;
  std::string label_;
  std::uint64_t start_;
};

}  // namespace noxel_core::heartbeat
