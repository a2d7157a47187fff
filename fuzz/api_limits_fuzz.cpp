// Rate-limit hints in an answer's headers, and the kind read back from a saved failure note. The
// input is read as header lines ("name: value"); the whole of it is also tried as a note.
#include <string>
#include <utility>
#include <vector>

#include "stage/api_limits.hpp"
#include "support.hpp"
#include "util/json.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  std::vector<std::pair<std::string, std::string>> headers;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    start = end + 1;
  }
  const auto hints = api_limits::Hints::from_headers(headers);
  fuzz::check(api_limits::Hints::from_headers(headers) == hints, "reading the headers is repeatable");
  for (std::uint16_t status : {402, 429, 503})
    (void)api_limits::classify(status, hints, json::Value(nullptr), 1'700'000'000'000);

  // The "paused: " prefix of a note changes nothing about the kind it names.
  if (!text.starts_with("paused: "))
    fuzz::check(api_limits::kind_of("paused: " + std::string(text)) == api_limits::kind_of(text),
                "a paused note names the kind of the note");
  return 0;
}
