// Runs fuzz targets without libFuzzer: `fuzz_replay NAME FILE-OR-FOLDER...` sends every file named,
// and every file below every folder named, once through the target NAME, in path order. The test
// command uses it to replay the seeds and the inputs that once showed a fault, with the normal
// compiler.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <string_view>

#include "targets.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs(int argc, char** argv) {
  std::vector<fs::path> out;
  for (int i = 2; i < argc; ++i) {
    const fs::path given = argv[i];
    if (fs::is_directory(given)) {
      std::vector<fs::path> found;
      for (const auto& entry : fs::recursive_directory_iterator(given))
        if (entry.is_regular_file()) found.push_back(entry.path());
      std::sort(found.begin(), found.end());
      out.insert(out.end(), found.begin(), found.end());
    } else {
      out.push_back(given);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fuzz::Target* target = nullptr;
  for (std::size_t i = 0; argc > 1 && i < fuzz::kTargetCount; ++i)
    if (std::string_view(argv[1]) == fuzz::kTargets[i].name) target = &fuzz::kTargets[i];
  if (!target) {
    std::fprintf(stderr, "usage: fuzz_replay NAME FILE-OR-FOLDER...; the names are:\n");
    for (std::size_t i = 0; i < fuzz::kTargetCount; ++i) std::fprintf(stderr, "  %s\n", fuzz::kTargets[i].name);
    return 2;
  }
  const std::vector<fs::path> files = inputs(argc, argv);
  if (files.empty()) {
    std::fprintf(stderr, "no inputs: name files or folders of inputs\n");
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s (%zu bytes)\n", file.c_str(), bytes.size());
    std::fflush(stdout);
    target->entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs passed\n", files.size());
  return 0;
}
