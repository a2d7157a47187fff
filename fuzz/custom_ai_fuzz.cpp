// The own AI service: its model list answer and the address a person types. Byte 0 picks the
// form: 0 the rest is a typed address; anything else picks the answer's status and the rest is
// the answer's body. An answer gives at most 50 model names, each one the service may be asked
// for; an accepted address keeps its host within the address.
#include "answer_transport.hpp"
#include "providers/custom_ai.hpp"
#include "support.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  if (data[0] == 0) {
    const auto address = custom_ai::check_address(rest);
    if (!address) return 0;
    fuzz::check(address->url.starts_with("https://" + address->host) || address->url.starts_with("http://" + address->host),
                "the address names its host");
    return 0;
  }
  const auto address = custom_ai::check_address("https://ai.example.org/v1");
  fuzz::check(address.has_value(), "the fixed address is accepted");
  const fuzz::AnswerTransport transport(fuzz::status_for(data[0]), std::string(rest));
  const auto models = custom_ai::check_service(*address, std::nullopt, transport);
  if (!models) return 0;
  fuzz::check(models->size() <= 50, "at most 50 models");
  for (const auto& m : *models) fuzz::check(custom_ai::model_ok(m), "every model name is usable");
  return 0;
}
