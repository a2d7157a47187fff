// Provider answers: the JSON body of a successful request as each of the eight providers' readers
// sees it (byte 0 picks the provider, the rest is the body), then the cost worked out from it and
// the rate-limit reading of the same body as a refused answer.
#include "stage/api_limits.hpp"
#include "providers/apiroute.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const apiroute::Provider provider = apiroute::Provider::all()[data[0] % 8];
  const auto body = json::parse(fuzz::text_of(data + 1, size - 1));
  if (!body) return 0;

  const auto answer = apiroute::parse(provider, *body);
  if (answer) {
    fuzz::check(text::is_valid_utf8(answer->text), "the answer's text is valid UTF-8");
    const apiroute::Prices prices{3'000'000, 15'000'000, 10'000};
    const auto cost = apiroute::actual_micro(*answer, prices, answer->web_searches);
    if (answer->cost_micro)
      fuzz::check(cost.kind == apiroute::ActualCost::Reported && cost.micro == *answer->cost_micro,
                  "a reported cost is the cost");
    const auto again = apiroute::parse(provider, *body);
    fuzz::check(again.has_value() && again->text == answer->text && again->cost_micro == answer->cost_micro,
                "reading an answer is repeatable");
  } else {
    fuzz::check(!answer.error().empty(), "an unusable answer says why");
  }

  for (std::uint16_t status : {400, 402, 403, 429, 503}) {
    const auto kind = api_limits::classify(status, {}, *body, 1'700'000'000'000);
    if (kind) fuzz::check(!api_limits::sentence(*kind, false, false).empty(), "every kind has a sentence");
  }
  return 0;
}
