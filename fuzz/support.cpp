/*
 * Ends the process on a failed check and keeps one temporary folder, made on first use and emptied
 * on each request. Its path lives in a function-local static that scratch() fills and the exit
 * handler reads.
 */
#include "support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace fuzz {
namespace {

std::filesystem::path& folder() {
  static std::filesystem::path path;
  return path;
}

void remove_folder() {
  std::error_code ec;
  if (!folder().empty()) std::filesystem::remove_all(folder(), ec);
}

}  // namespace

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

const std::filesystem::path& scratch() {
  std::filesystem::path& path = folder();
  if (path.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "fernhive-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer, so the path is taken from it only afterwards.
    check(::mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
    path = pattern;
    // Registered after folder() built its static, so the path still exists when the handler runs.
    std::atexit(remove_folder);
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) std::filesystem::remove_all(entry.path(), ec);
  return path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out), "the input can be written to the scratch folder");
}

}  // namespace fuzz
