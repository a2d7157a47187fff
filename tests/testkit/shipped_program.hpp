// Programs that the setup script places beside the desktop program in a build, for the tests that
// run the real thing and skip visibly without it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace testkit {

// `shell/binaries/{name}` in the build folder that holds the running test program, when it is there.
std::optional<std::filesystem::path> shipped_program(std::string_view name);

}  // namespace testkit
