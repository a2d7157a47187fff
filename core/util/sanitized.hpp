// Whether this build runs under a sanitizer's runtime (FERNHIVE_SANITIZE, or a compiler that says
// so itself). The few places where that runtime needs what the shipped program never allows (a
// system call in a confinement, its options in a helper's environment, a child that does not
// share our memory) ask this at compile time, so the shipped build stays exactly as strict.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace noxel_core::sanitized {

#if defined(NOXEL_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kBuild = true;
#else
inline constexpr bool kBuild = false;
#endif
#else
inline constexpr bool kBuild = false;
#endif

// The sanitizers' options of this process's environment ("ASAN_OPTIONS=…" and the like), for a
// helper of ours built with the same runtime, which otherwise sees an empty environment; none in
// the shipped build.
inline std::vector<std::string> environment() {
  std::vector<std::string> options;
  if constexpr (kBuild) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) options.push_back(std::string(name) + "=" + value);
  }
  return options;
}

}  // namespace noxel_core::sanitized
