/*
 * Finds a program by its place relative to the running executable, not the working directory.
 */
#include "testkit/shipped_program.hpp"

#include <string>
#include <system_error>

namespace testkit {

std::optional<std::filesystem::path> shipped_program(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // From /b/tests/t, two parent steps give /b, so the result is /b/shell/binaries/{name}.
  const std::filesystem::path program = exe.parent_path().parent_path() / "shell" / "binaries" / std::string(name);
  if (!std::filesystem::exists(program)) return std::nullopt;
  return program;
}

}  // namespace testkit
