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

Result<std::shared_ptr<const trust::Program>> runnable(const fs::path& program) {
  const auto missing = [&] {
    return fail(fmt::format("Fernhive's document reader is missing ({}); build Fernhive again", program.string()));
  };
  if (!fd::may_execute(program)) return missing();
  auto held = trust::held(program);
  if (!held) return trust::refusal(held.error()) ? fail(std::move(held.error())) : missing();
  return std::move(*held);
}

Result<void> judge_converter(const fs::path& converter) {
  auto judged = trust::judge_program(converter);
  // A converter that cannot be opened is told where it is missing; only a refusal is said here.
  if (!judged && trust::refusal(judged.error())) return judged;
  return {};
}

}  // namespace noxel_core::confiner
