/*
 * Turns OpenRouter's model list into rows sorted by id, and keeps them in a file in the data
 * folder. parse builds the rows from a JSON answer, store writes them and load reads them back,
 * filtering ids and working out the free flag again instead of relying on the file. offline gives
 * a short built-in list without prices. Prices are held in dollars per million tokens, and an
 * unknown price is left empty, which is not the same as zero.
 */
#include "providers/catalog.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "store/route.hpp"
#include "store/workspace.hpp"
#include "util/text.hpp"

namespace noxel_core::catalog {

namespace {

using json::Value;

constexpr std::string_view kNoModels = "OpenRouter returned no models";
constexpr std::string_view kRoute = "R12";

// A per-token price text: trimmed, a decimal number that is finite and not negative.
std::optional<double> price_per_token(const Value& pricing, const char* key) {
  if (!pricing.is_object()) return std::nullopt;
  auto it = pricing.find(key);
  if (it == pricing.end() || !it->is_string()) return std::nullopt;
  std::string_view s = text::trim(it->get_ref<const std::string&>());
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts a leading minus but not a leading
  // plus.
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused here; otherwise from_chars would read the "-1" left over from "+-1"
  // as a number.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be used up, so "0.1x" fails. from_chars also reads "inf" and "nan", which
  // isfinite turns away.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  if (negative) v = -v;
  if (v < 0) return std::nullopt;  // negative zero stays
  return v;
}

// Dollars per million tokens from a per-token price, rounded to six decimals; none when the
// per-million price is too large for a double (as unusable as a negative price).
std::optional<double> per_million(double per_token) {
  const double million = per_token * 1'000'000;
  if (!std::isfinite(million)) return std::nullopt;
  // Scaling to millionths and back clears floating-point noise: 0.000003 per token gives 3, then
  // 3,000,000, which is rounded and divided back to 3. A per-token price of 1e297 overflows at
  // this step and is returned unrounded.
  const double micro = million * 1'000'000;
  // So large a price has no sixth decimal to round.
  if (!std::isfinite(micro)) return million;
  return std::round(micro) / 1'000'000;
}

bool free_id(std::string_view id) { return (id.size() > 4 && id.ends_with(":free")) || id == "openrouter/free"; }

bool is_free(const Model& m) {
  // The id alone is not enough: both prices must be known and zero, so a ":free" id with a missing
  // price does not count as free.
  return free_id(m.id) && m.input_per_mtok && m.output_per_mtok && *m.input_per_mtok == 0 && *m.output_per_mtok == 0;
}

// "openai/gpt-6.1-terra" gives "openai". Without a slash, find returns npos and the whole id is
// the maker.
std::string maker_of(std::string_view id) { return std::string(id.substr(0, id.find('/'))); }

bool has_visible_text(std::string_view s) { return !text::trim(s).empty(); }

// Needs an object with a string id, which parse checks first; at() and get_ref throw otherwise.
// The other fields are optional, and one of the wrong type is treated as absent.
Model row(const Value& element) {
  const std::string& id = element.at("id").get_ref<const std::string&>();
  Model m;
  m.id = id;
  const Value* pricing = nullptr;
  if (auto p = element.find("pricing"); p != element.end()) pricing = &*p;
  if (pricing) {
    if (auto v = price_per_token(*pricing, "prompt")) m.input_per_mtok = per_million(*v);
    if (auto v = price_per_token(*pricing, "completion")) m.output_per_mtok = per_million(*v);
  }
  // Has to follow the id and both prices, since is_free reads all three.
  m.free = is_free(m);
  m.maker = maker_of(id);
  if (auto n = element.find("name"); n != element.end() && n->is_string() && has_visible_text(n->get_ref<const std::string&>()))
    m.name = n->get<std::string>();
  else
    m.name = id;
  if (auto a = element.find("architecture"); a != element.end() && a->is_object()) {
    if (auto im = a->find("input_modalities"); im != a->end() && im->is_array())
      m.sees_images = std::any_of(im->begin(), im->end(), [](const Value& v) { return v.is_string() && v == "image"; });
  }
  // A negative or fractional length is not an unsigned number and leaves the field empty.
  if (auto c = element.find("context_length"); c != element.end() && c->is_number_unsigned())
    m.context_length = c->get<std::uint64_t>();
  return m;
}

// Shared by store and to_value. Unknown numbers are written as null, so each key is present in
// each row.
json::Ordered ordered(const Model& m) {
  auto opt = [](const auto& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); };
  json::Ordered o = json::Ordered::object();
  o["id"] = m.id;
  o["name"] = m.name;
  o["maker"] = m.maker;
  o["context_length"] = opt(m.context_length);
  o["input_per_mtok"] = opt(m.input_per_mtok);
  o["output_per_mtok"] = opt(m.output_per_mtok);
  o["free"] = m.free;
  o["sees_images"] = m.sees_images;
  return o;
}

// ---- Reading the saved file ----

using json::into;
using json::into_optional;

// The key names must stay the same as those ordered() writes, or files saved earlier can no longer
// be read.
Result<Model> read_model(const Value& v) {
  Model m;
  TRY_VOID(json::read_record(v, "struct Model",
                             {{"id", true, into(m.id, json::read_string)},
                              {"name", true, into(m.name, json::read_string)},
                              {"maker", true, into(m.maker, json::read_string)},
                              {"context_length", false, into_optional(m.context_length, json::read_u64)},
                              {"input_per_mtok", false, into_optional(m.input_per_mtok, json::read_f64)},
                              {"output_per_mtok", false, into_optional(m.output_per_mtok, json::read_f64)},
                              {"free", true, into(m.free, json::read_bool)},
                              {"sees_images", true, into(m.sees_images, json::read_bool)}}));
  return m;
}

Result<Saved> read_saved(const Value& v) {
  Saved s;
  TRY_VOID(json::read_record(
      v, "struct Saved",
      {{"fetched_at", true, into(s.fetched_at, json::read_u64)},
       {"models", true, into(s.models, [](const Value& m) { return json::read_seq<Model>(m, read_model); })}}));
  return s;
}

// A price read from the file is kept only when it is a number of zero or more (negative zero
// included).
void drop_bad_price(std::optional<double>& price) {
  if (price && (!std::isfinite(*price) || (*price < 0))) price.reset();
}

}  // namespace

// The pointer leads into models, so it holds only until that vector is changed or destroyed. An
// unknown id gives nullptr.
const Model* Saved::find(std::string_view id) const {
  for (const auto& m : models)
    if (m.id == id) return &m;
  return nullptr;
}

// An answer of the wrong shape gives an empty list, not an error, and an unusable element is
// skipped without losing the rest.
std::vector<Model> parse(const Value& answer) {
  std::vector<Model> out;
  if (!answer.is_object()) return out;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return out;
  for (const auto& element : *data) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || !route::model_known(kRoute, id->get_ref<const std::string&>()))
      continue;
    out.push_back(row(element));
  }
  // The sort brings equal ids together, which unique needs. Because it is stable, the element that
  // came first in the answer is the one kept.
  std::stable_sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.id < b.id; });
  out.erase(std::unique(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.id == b.id; }),
            out.end());
  return out;
}

std::optional<Saved> load(const std::filesystem::path& data_folder) {
  auto file = json::read_file(data_folder / kFileName, kMostBytes, {.refuse_duplicates = true}, read_saved);
  // A failed read and a read that yields nothing end the same way, with no saved list.
  if (!file || !*file) return std::nullopt;
  std::optional<Saved> saved = std::move(*file);
  // The ids are checked again, so a row the route's rule does not accept is dropped even though it
  // was saved.
  std::erase_if(saved->models, [](const Model& m) { return !route::model_known(kRoute, m.id); });
  for (auto& m : saved->models) {
    // Overwrites the flag read from the file, so an edited file cannot make a paid model look free
    // by that flag alone.
    m.free = is_free(m);
    drop_bad_price(m.input_per_mtok);
    drop_bad_price(m.output_per_mtok);
  }
  // Tested after the filter, so a file whose rows were all dropped counts as no list.
  if (saved->models.empty()) return std::nullopt;
  return std::move(*saved);
}

Result<void> store(const std::filesystem::path& data_folder, const Saved& saved) {
  // Returns before the write, so an empty list does not replace a file saved earlier.
  if (saved.models.empty()) return fail(std::string(kNoModels));
  json::Ordered file = json::Ordered::object();
  file["fetched_at"] = saved.fetched_at;
  json::Ordered models = json::Ordered::array();
  for (const auto& m : saved.models) models.push_back(ordered(m));
  file["models"] = std::move(models);
  return workspace::write_atomic(data_folder / kFileName, json::compact(file));
}

std::vector<Model> offline() {
  std::vector<Model> out;
  for (std::string_view id : {"anthropic/claude-haiku-5.5", "openai/gpt-6.1-terra", "mistralai/mistral-small-2603",
                              "deepseek/deepseek-v4.1-flash", "openrouter/free"}) {
    Model m;
    m.id = id;
    m.name = id;
    m.maker = maker_of(id);
    // Set directly, because is_free would say no: these rows have no prices.
    m.free = id == "openrouter/free";
    out.push_back(std::move(m));
  }
  return out;
}

json::Value to_value(const Model& model) { return json::Value(ordered(model)); }

}  // namespace noxel_core::catalog
