/*
 * Reads the two saved switches into a fresh status and turns a status into JSON. Both switches go
 * through one size-limited reader that folds a failed read, bad JSON and a value of another type
 * into "no value"; the caller then decides whether that means plain off or a message for the
 * person.
 */
#include "shell/notice_state.hpp"

#include <sys/stat.h>

#include "util/fd.hpp"
#include "util/fileio.hpp"

namespace noxel_app::attention {

namespace {

// A preference file holds one switch ("true"): a few bytes are all it takes.
constexpr std::size_t kMostPreferenceBytes = 4096;

std::optional<bool> stored_switch(const std::filesystem::path& file) {
  auto text = noxel_core::fileio::read_file(file, {kMostPreferenceBytes});
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace

json::Ordered to_json(const Status& status) {
  json::Ordered out = json::Ordered::object();
  out["enabled"] = status.enabled;
  out["count"] = status.count ? json::Ordered(*status.count) : json::Ordered(nullptr);
  out["errors"] = status.errors;
  out["last_error"] = status.last_error ? json::Ordered(*status.last_error) : json::Ordered(nullptr);
  out["open_inbox"] = status.open_inbox;
  out["names"] = status.names;
  return out;
}

Status read_preferences(const std::filesystem::path& dir) {
  Status status;
  status.names = stored_switch(dir / "notifications-names.json").value_or(false);
  const std::filesystem::path enabled = dir / "notifications.json";
  // A path with no status leaves the switch off silently; a file that is there but holds, say, 1
  // instead of true also sets last_error.
  if (noxel_core::fd::status(enabled)) {
    if (auto on = stored_switch(enabled)) {
      status.enabled = *on;
    } else {
      status.last_error = std::string(kPreferenceUnreadable);
    }
  }
  return status;
}

}  // namespace noxel_app::attention
