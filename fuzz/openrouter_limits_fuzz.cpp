// OpenRouter's answer about a key's free-model allowance. Byte 0 picks the status, the rest is the
// body. Figures are kept only when they agree, and the window's text is JSON that says the same.
#include "answer_transport.hpp"
#include "providers/openrouter_limits.hpp"
#include "support.hpp"
#include "util/json.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fuzz::AnswerTransport transport(fuzz::status_for(data[0]), std::string(fuzz::text_of(data + 1, size - 1)));
  const auto limits = openrouter_limits::fetch(fuzz::OneKey(), transport, 1'700'000'000);
  if (!limits) {
    fuzz::check(!limits.error().empty(), "a failed check says why");
    return 0;
  }
  if (const auto& d = limits->daily)
    fuzz::check(d->remaining == (d->used > d->limit ? 0 : d->limit - d->used), "the kept figures agree");
  const auto body = json::parse(limits->body());
  fuzz::check(body.has_value() && body->at("checked_at") == 1'700'000'000u, "the window's text is JSON");
  fuzz::check(body->at("daily").is_null() == !limits->daily, "the text shows the figures when there are some");
  return 0;
}
