// The records of a step's instruction trace: the trace file and the list of inputs it holds. Byte 0
// picks the form: odd the rest is a trace, even a list of inputs. Each reads back from its
// written form.
#include "stage/context.hpp"
#include "stage/trace.hpp"
#include "support.hpp"
#include "util/json.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto value = json::parse(fuzz::text_of(data + 1, size - 1), {.refuse_duplicates = true});
  if (!value) return 0;
  if (data[0] % 2 == 1) {
    const auto trace = trace::read(*value);
    if (!trace) return 0;
    const auto again = trace::read(*json::parse(json::pretty(trace::to_json(*trace))));
    fuzz::check(again.has_value() && *again == *trace, "the trace's file reads back as the trace");
    return 0;
  }
  const auto inputs = context::read_inputs(*value);
  if (!inputs) return 0;
  json::Ordered list = json::Ordered::array();
  for (const auto& input : *inputs) list.push_back(context::to_json(input));
  const auto again = context::read_inputs(*json::parse(json::compact(list)));
  fuzz::check(again.has_value() && *again == *inputs, "the inputs read back as written");
  return 0;
}
