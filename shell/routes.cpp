#include "shell/routes.hpp"

#include <optional>

#include "platform/keyring.hpp"
#include "store/tools.hpp"
#include "util/fileio.hpp"
#include "util/json.hpp"

namespace noxel_app {

namespace apiconfig = noxel_core::apiconfig;
namespace json = noxel_core::json;

apiconfig::Config api_config(const fs::path& dir) {
  auto text = noxel_core::fileio::read_file(dir / "api-routes.json", {apiconfig::kMostSettingsBytes});
  if (!text) return {};
  auto value = json::Value::parse(*text, nullptr, false);
  if (value.is_discarded()) return {};
  auto parsed = apiconfig::parse(value);
  if (!parsed) return {};
  return std::move(*parsed);
}

apiconfig::HasKey unreadable_key_counts(apiconfig::HasKey has_key) {
  return [has_key = std::move(has_key)](std::string_view account) -> noxel_core::Result<bool> {
    auto present = has_key(account);
    return !present || *present;
  };
}

std::vector<std::string> runnable_routes(const fs::path& dir, const apiconfig::HasKey& has_key) {
  std::vector<std::string> ready;
  for (auto& [route, state] : apiconfig::states(api_config(dir), unreadable_key_counts(has_key))) {
    if (state == apiconfig::RouteState::Ready) ready.push_back(route);
  }
  return ready;
}

void refresh_runnable(Shared& sh, const apiconfig::HasKey& has_key) {
  auto ready = runnable_routes(sh.dir, has_key);
  sh.app->with([&](noxel_core::app::App& app) { app.set_runnable(std::move(ready)); });
}

void refresh_runnable(Shared& sh) {
  auto keys = noxel_platform::keyring::keychain();
  refresh_runnable(sh, [&keys](std::string_view account) { return keys.present(account); });
}

ToolMap find_tools(const fs::path& dir) {
  const fs::path home_folder = home_text();
  auto chosen = noxel_core::tools::choices(dir);
  ToolMap found;
  for (std::string_view name : {"claude", "codex"}) {
    std::optional<fs::path> path;
    if (auto at = chosen.find(std::string(name)); at != chosen.end()) path = fs::path(at->second);
    if (auto tool = noxel_core::tools::find(name, home_folder, path)) {
      found.emplace(std::string(name), std::pair{tool->path.string(), tool->version});
    }
  }
  return found;
}

}  // namespace noxel_app
