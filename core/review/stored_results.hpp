// A project's stored results as one export reads them: the artifact list and the text of each
// result file, each read once through the project's own reader however often it is asked for.
// The decision log, the run report's secret check and the export package all go through every
// stored result; without this, one export of a long project reads each of its hundreds of
// versions three times and parses the list six times.
//
// It keeps what it read for its own life, which is one export: a file changed meanwhile is not
// read again. Used by one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/workspace.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::stored_results {

class StoredResults {
 public:
  explicit StoredResults(const workspace::Project& project) : project_(project) {}
  StoredResults(const StoredResults&) = delete;
  StoredResults& operator=(const StoredResults&) = delete;

  const workspace::Project& project() const { return project_; }
  // What `Project::artifacts` gave at the first call.
  const Result<std::vector<json::Value>>& list() const;
  // What `Project::read_artifact` gave for the file at the first call for it.
  const Result<std::string>& text(std::string_view file) const;

 private:
  const workspace::Project& project_;
  mutable std::optional<Result<std::vector<json::Value>>> list_;
  mutable std::map<std::string, Result<std::string>, std::less<>> texts_;
};

}  // namespace noxel_core::stored_results
