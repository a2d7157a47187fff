#include "review/stored_results.hpp"

namespace noxel_core::stored_results {

const Result<std::vector<json::Value>>& StoredResults::list() const {
  if (!list_) list_ = project_.artifacts();
  return *list_;
}

const Result<std::string>& StoredResults::text(std::string_view file) const {
  auto it = texts_.find(file);
  if (it == texts_.end()) it = texts_.emplace(std::string(file), project_.read_artifact(file)).first;
  return it->second;
}

}  // namespace noxel_core::stored_results
