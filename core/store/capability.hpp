// Values that came from outside the project, tagged with where they came from, so that callers
// know the text was not written by the person or the project's own steps.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace noxel_core::capability {

// Where a value can come from; ordered by declaration so it can be kept in an ordered set.
enum class Origin : std::uint8_t {
  Person,     // typed by the person
  Project,    // made inside the project
  Connector,  // read through a read-only connector (GitHub, Notion)
};

template <typename T>
struct Tainted {
  T value;
  std::optional<std::string> note;  // absent when made
  std::set<Origin> origins;         // never empty

  Tainted(T v, Origin origin) : value(std::move(v)), origins{origin} {}
};

}  // namespace noxel_core::capability
