// Files a person takes out of the open project, all below its `exports` folder: the final client
// files (one folder per version of the finished work), the export package, client files of
// chosen steps, the run report, the decision log and the usage rows. Nothing here writes over an
// existing file: timed exports get a new name, and the final files a folder named by their
// fingerprint.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "providers/usage.hpp"
#include "review/changelog.hpp"
#include "store/secrets.hpp"
#include "store/workspace.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::app {

namespace say {

constexpr std::string_view kLogBlocked = "Decision log blocked: possible secret";

}  // namespace say

namespace {

// (kind, file-name ending) of the client files, in listing order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMadeKinds = {{
    {"word", ".docx"},
    {"sheet", ".xlsx"},
    {"pdf", ".pdf"},
    {"deck", ".pptx"},
    {"keynote", ".key"},
}};

// The open project's `exports` folder, made with its parents.
Result<fs::path> exports_folder(const flow::Studio& ledger) {
  fs::path folder = ledger.project().root() / "exports";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(oserror::text(ec));
  return folder;
}

}  // namespace

json::Value made_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(text::valid_utf8(it->path().filename().string()));
  json::Value listed = json::Value::array();
  for (const auto& [kind, ending] : kMadeKinds) {
    auto found = std::ranges::find_if(
        names, [ending](const std::string& name) { return name.ends_with(ending) && !name.starts_with("~$"); });
    if (found == names.end()) continue;
    listed.push_back(json::Value{{"kind", kind}, {"path", text::valid_utf8((folder / *found).string())}});
  }
  return listed;
}

Result<json::Value> App::export_decision_log(std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  const std::string log = TRY(changelog::build(*studio, now));
  const auto found = secrets::scan(log);
  if (!std::ranges::all_of(found, [](const secrets::Finding& f) { return f.personal; }))
    return fail(std::string(say::kLogBlocked));
  const fs::path folder = TRY(exports_folder(*studio));
  const fs::path file = folder / fmt::format("decision-log-{}.md", now);
  TRY_VOID(workspace::write_atomic(file, log));
  return json::Value{{"path", text::valid_utf8(file.string())}, {"text", log}};
}

Result<std::string> App::export_usage_csv(std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  const std::string project = text::valid_utf8(studio->project().root().filename().string());
  const auto rows = TRY(usage_rows(*studio));
  const std::string csv = usage::csv(project, rows);
  const fs::path folder = TRY(exports_folder(*studio));
  const fs::path file = folder / fmt::format("usage-{}.csv", now);
  TRY_VOID(workspace::write_atomic(file, csv));
  return text::valid_utf8(file.string());
}

}  // namespace noxel_core::app
