// The model catalog. Byte 0 picks the form of the rest:
//   odd (1, 3, ...)  OpenRouter's model-list answer, read into rows, stored and loaded again;
//   even (0, 2, ...) the saved file openrouter-models.json, loaded, stored and loaded again.
// Rows come out sorted by id without repeats, a price is absent or a finite number of zero or
// more (one that is not stays absent, never stored as null), and what is stored loads back as the
// same rows.
#include <cmath>

#include "providers/catalog.hpp"
#include "support.hpp"
#include "util/json.hpp"

using namespace noxel_core;

namespace {

bool price_ok(const std::optional<double>& price) { return !price || (std::isfinite(*price) && *price >= 0); }

void store_and_load(const catalog::Saved& saved) {
  const auto folder = fuzz::scratch();
  fuzz::check(catalog::store(folder, saved).has_value(), "a catalog with rows can be stored");
  const auto loaded = catalog::load(folder);
  fuzz::check(loaded.has_value(), "a stored catalog loads");
  fuzz::check(loaded->fetched_at == saved.fetched_at && loaded->models.size() == saved.models.size(),
              "every stored row loads");
  for (std::size_t i = 0; i < saved.models.size(); ++i)
    fuzz::check(loaded->models[i] == saved.models[i], "a stored row loads as it was");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 1) {
    const auto answer = json::parse(rest);
    if (!answer) return 0;
    const auto rows = catalog::parse(*answer);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      fuzz::check(i == 0 || rows[i - 1].id < rows[i].id, "rows are sorted by id, each id once");
      fuzz::check(price_ok(rows[i].input_per_mtok) && price_ok(rows[i].output_per_mtok),
                  "every price is finite and not negative");
      fuzz::check(rows[i].maker == rows[i].id.substr(0, rows[i].id.find('/')), "the maker is the id's first part");
    }
    if (!rows.empty()) store_and_load(catalog::Saved{1'700'000'000, rows});
    return 0;
  }
  const auto folder = fuzz::scratch();
  fuzz::write_file(folder / catalog::kFileName, rest);
  const auto loaded = catalog::load(folder);
  if (!loaded) return 0;
  fuzz::check(!loaded->models.empty(), "a loaded catalog has rows");
  for (const auto& m : loaded->models)
    fuzz::check(price_ok(m.input_per_mtok) && price_ok(m.output_per_mtok),
                "every loaded price is finite and not negative");
  store_and_load(*loaded);
  return 0;
}
