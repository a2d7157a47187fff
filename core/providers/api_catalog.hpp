// What the API engine asks of the model catalog: a model's prices and whether it takes pictures,
// looked up once per call, and the most a project may be charged for one request at those prices.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "providers/apiroute.hpp"
#include "util/result.hpp"

namespace noxel_core::api_catalog {

// Whether a model takes pictures.
using ImageModels = std::function<bool(std::string_view model)>;
// A model's (input, output) price in US dollars per million tokens, when known.
using PriceLookup = std::function<std::optional<std::pair<double, double>>(std::string_view model)>;

// What the model catalog says of one model.
struct ModelFacts {
  std::optional<std::pair<double, double>> prices;  // (input, output) as a `PriceLookup` gives them
  bool sees_images = false;                         // the model takes pictures
  friend bool operator==(const ModelFacts&, const ModelFacts&) = default;
};
// One look at the model catalog for a model. An engine asks it at most once per call, whatever
// the call needs (its price, whether it takes pictures) and however often the call is sent.
using ModelLookup = std::function<ModelFacts(std::string_view model)>;

// `before` (when set) with its answer on pictures replaced by `images`.
ModelLookup with_images(ModelLookup before, ImageModels images);
// `before` (when set) with its prices replaced by `prices`.
ModelLookup with_prices(ModelLookup before, PriceLookup prices);

// What the catalog says of `model` when the call needs to know: when it may be held against a
// project's limit (`project`) or may carry pictures (`pictures`). Asks the lookup at most once;
// says the model sees no pictures when the call carries none.
ModelFacts ask(const ModelLookup& catalog, std::string_view model, bool project, bool pictures);

// Whether the model is one of OpenRouter's free ones.
bool free_model(std::string_view model);

// ceil(d) as micro-units: 0 for negative numbers and NaN, the largest value beyond the range.
std::uint64_t ceil_micro(double d);

// The most a project may be charged for one request: the system text and prompt (bytes, plus 64)
// at the model's input price and the route's longest answer at its output price, rounded up,
// plus 7,000 micro-dollars for web search; only the web search for a free model priced at 0.
// Fails with the unpriced-model pause when the lookup does not know the model.
Result<std::uint64_t> project_worst_case(std::string_view model, const PriceLookup& prices,
                                         const apiroute::Limits& limits, std::string_view system,
                                         std::string_view prompt, bool web_search);

}  // namespace noxel_core::api_catalog
