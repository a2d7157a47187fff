// Programs the setup script places beside the desktop program in the build.
#pragma once

#include <filesystem>
#include <optional>

namespace testkit {

// The build's shell/binaries/typst, found from the running test program; none when it is not there.
std::optional<std::filesystem::path> built_typst();

}  // namespace testkit
