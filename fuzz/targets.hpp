// The fuzz targets of the replay program, by name: the build renames each target's entry point
// after it and lists them all in targets.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct Target {
  const char* name;
  int (*entry)(const std::uint8_t* data, std::size_t size);
};

extern const Target kTargets[];
extern const std::size_t kTargetCount;

}  // namespace fuzz
