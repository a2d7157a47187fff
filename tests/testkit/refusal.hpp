// The refusal sentence of a result that a test expects to fail, read safely: a result that
// succeeded gives "(it succeeded)", so the comparison fails instead of reading a missing error.
#pragma once

#include <string>

namespace testkit {

template <typename Result>
std::string refusal(const Result& result) {
  if (result) return "(it succeeded)";
  return std::string(result.error());
}

}  // namespace testkit
