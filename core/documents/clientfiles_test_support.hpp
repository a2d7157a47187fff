// Hooks on the client-file maker's test seams, for the tests of the maker and of those who use it.
// clientfiles_test.cpp defines the seams (noxel_clientfiles_parsing, noxel_clientfiles_writing) to
// call them.
#pragma once

#include <filesystem>
#include <functional>

namespace noxel_core::clientfiles::testing {

// Called before each text is parsed.
extern std::function<void()> on_parsing;
// Called with the destination once it exists, before the first writer runs; on the making's thread.
extern std::function<void(const std::filesystem::path& destination)> on_writing;

// Clears both hooks when it goes, however the test ends.
struct Hooks {
  Hooks() = default;
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;
  ~Hooks() {
    on_parsing = nullptr;
    on_writing = nullptr;
  }
};

}  // namespace noxel_core::clientfiles::testing
