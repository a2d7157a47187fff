/*
 * Stores one allowed flag as a small JSON file in the given folder and reads it back.
 */
#include "code/running_code.hpp"

#include "store/workspace.hpp"
#include "util/fileio.hpp"
#include "util/json.hpp"

namespace noxel_core::running_code {
namespace {

constexpr const char* kRunningCodeFile = "running-code.json";

}  // namespace

Result<void> set(const fs::path& folder, bool allowed) {
  json::Value value = json::Value::object();
  value["allowed"] = allowed;
  return workspace::write_atomic(folder / kRunningCodeFile, json::compact(value));
}

// Only a stored boolean true gives true; a missing file, text that does not parse, or a value such
// as 1 or "true" counts as not allowed.
bool allowed(const fs::path& folder) {
  auto bytes = fileio::read_file(folder / kRunningCodeFile, {fileio::kSettingsBytes});
  if (!bytes) return false;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return false;
  auto it = value->find("allowed");
  return it != value->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace noxel_core::running_code
