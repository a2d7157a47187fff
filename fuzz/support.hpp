// What the fuzz targets share: the input as text, a scratch folder for readers that take a file,
// and the check that stops a run when a reader breaks one of its own promises.
//
// A target reports a fault by aborting (or by a sanitizer's report); everything else it does is
// silent, so the same target serves libFuzzer and the seed run of the test command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` on standard error when `ok` is false.
void check(bool ok, const char* what);

// A folder of this process, emptied before every call and removed when the process ends.
const std::filesystem::path& scratch();

// Writes the bytes to `path` (created or replaced).
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace fuzz
