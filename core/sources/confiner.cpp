#include "sources/confiner.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace noxel_core::confiner {
namespace {

namespace fs = std::filesystem;

std::mutex& program_lock() {
  static std::mutex lock;
  return lock;
}
fs::path& program_setting() {
  static fs::path path;
  return path;
}

}  // namespace

void set_program(fs::path path) {
  std::lock_guard guard(program_lock());
  program_setting() = std::move(path);
}

fs::path program() {
  {
    std::lock_guard guard(program_lock());
    if (!program_setting().empty()) return program_setting();
  }
  // This program's own place does not change while it runs: it is looked up once.
  static const fs::path beside = [] {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return fs::path("binaries") / kProgramName;
    return self.parent_path() / "binaries" / kProgramName;
  }();
  return beside;
}

Result<fs::path> runnable(fs::path program) {
  if (!fd::may_execute(program))
    return fail(fmt::format("Fernhive's document reader is missing ({}); build Fernhive again", program.string()));
  return program;
}

}  // namespace noxel_core::confiner
