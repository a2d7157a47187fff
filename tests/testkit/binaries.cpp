/*
 * Finds the typst program two folders above the running executable's path, independent of the
 * working directory, and answers nullopt when either lookup fails.
 */
#include "testkit/binaries.hpp"

#include <system_error>

namespace testkit {

std::optional<std::filesystem::path> built_typst() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path program = exe.parent_path().parent_path() / "shell" / "binaries" / "typst";
  if (!fs::exists(program)) return std::nullopt;
  return program;
}

}  // namespace testkit
