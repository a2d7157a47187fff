// The desktop notices' state: the status the Settings screen shows, behind the "attention lock",
// and the time of the last "waiting" notice, behind the "waiting lock"; read at start from the two
// preference files of the data folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/named_lock.hpp"

namespace noxel_app::attention {

namespace json = noxel_core::json;

inline constexpr std::string_view kPreferenceUnreadable =
    "Saved notification preference could not be read. Desktop alerts are off";
inline constexpr std::string_view kInboxUnreadable = "Pending decisions could not be read. Open the inbox to check";
inline constexpr std::string_view kNoticeFailed =
    "A desktop notification could not be requested. Decisions remain in your inbox";
inline constexpr std::string_view kRequestFailed =
    "The notification could not be requested. Check Linux notification settings";
inline constexpr std::string_view kTurnOnFirst = "Turn on desktop notifications first";

struct Status {
  bool enabled = false;
  std::optional<std::uint64_t> count;
  std::uint64_t errors = 0;
  std::optional<std::string> last_error;
  bool open_inbox = false;
  bool names = false;

  bool operator==(const Status&) const = default;
};

// The six fields under their names, in their declared order.
json::Ordered to_json(const Status& status);

// The notification state of the process, behind the "attention lock".
struct Attention {
  noxel_core::NamedLock<Status> status{"attention lock"};
  // When the last "waiting" run notice was requested.
  noxel_core::NamedLock<std::optional<std::chrono::steady_clock::time_point>> last_waiting{"waiting lock"};
};

// The status at start from the preference files of `dir`.
Status read_preferences(const std::filesystem::path& dir);

}  // namespace noxel_app::attention
