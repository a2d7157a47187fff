// The route settings file (api-routes.json): its checker, and the three edits the program makes to
// the file's text. A file the checker accepts stays acceptable after each edit, and every edit
// writes a JSON object.
#include "providers/apiconfig.hpp"
#include "support.hpp"
#include "util/json.hpp"

using namespace noxel_core;

namespace {

bool accepted(std::string_view text) {
  const auto value = json::parse(text, {.refuse_duplicates = true});
  return value && apiconfig::parse(*value).has_value();
}

void edited(const Result<std::string>& text, bool was_accepted, const char* what) {
  if (!text) return;
  const auto value = json::parse(*text, {.refuse_duplicates = true});
  fuzz::check(value.has_value() && value->is_object(), what);
  if (was_accepted) fuzz::check(accepted(*text), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto value = json::parse(text, {.refuse_duplicates = true});
  bool ok = false;
  if (value) {
    const auto config = apiconfig::parse(*value);
    ok = config.has_value();
    if (config) {
      const auto states = apiconfig::states(*config, [](std::string_view) { return true; });
      fuzz::check(states.size() == apiconfig::kRoutes.size(), "every route has a state");
      fuzz::check(apiconfig::states_json(*config, [](std::string_view) { return false; }).size() == 8,
                  "every route has a row");
    } else {
      fuzz::check(!config.error().empty(), "a refused file names its problems");
    }
  }
  edited(apiconfig::with_key_defaults(text, "R5"), ok, "saving a key keeps the file usable");
  edited(apiconfig::with_custom_ai(text, "https://ai.example.org/v1", "model-1"), ok,
         "saving the own service keeps the file usable");
  if (value && value->is_object()) edited(apiconfig::without_custom_ai(text), ok, "removing the own service keeps the file usable");
  return 0;
}
