// Texts made of one piece many times over: the bulk inputs of the tests that hold readers to work
// linear in what they are given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testkit {

// `unit`, `times` times over.
inline std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

}  // namespace testkit
