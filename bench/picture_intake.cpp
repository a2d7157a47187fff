// noxel_picture_intake: takes one picture in as a source, as intake does (name and type checks,
// the character-recognition helper, the guard pass), and says what it cost, for
// bench/picture_compare.sh.
//   noxel_picture_intake FILE
// prints one line of tab-separated fields:
//   outcome        "read" (with the number of characters read) or "refused: <sentence>"
//   program_cpu_s  this program's processor time (user + system) for the intake
//   helper_cpu_s   the helper's processor time for the intake
//   program_mib    this program's peak resident memory
//   helper_mib     the largest peak resident memory of a helper run
// The helper's warm-up (which the application runs at start-up, before any intake) runs first
// and is not counted in the processor times; its peak is part of helper_mib only when it is the
// larger of the two (a finished child's peak cannot be read apart from the others').
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "sources/ocr.hpp"
#include "sources/sources.hpp"
#include "util/fileio.hpp"

namespace {

double seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

rusage usage_of(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: noxel_picture_intake FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  // The person's file, as intake takes it: a link is theirs, and a file of at most kMostBytes.
  auto bytes = noxel_core::fileio::read_file(
      path, {static_cast<std::size_t>(noxel_core::sources::kMostBytes), noxel_core::fileio::Links::Follow});
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 2;
  }
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  noxel_core::ocr::warm();
  const rusage self_before = usage_of(RUSAGE_SELF);
  const rusage children_before = usage_of(RUSAGE_CHILDREN);
  auto prepared = noxel_core::sources::prepare(name, std::move(*bytes), {}, "");
  const rusage self_after = usage_of(RUSAGE_SELF);
  const rusage children_after = usage_of(RUSAGE_CHILDREN);

  std::string outcome;
  if (prepared) {
    std::size_t characters = 0;
    for (const std::string& page : prepared->pages) characters += page.size();
    outcome = "read " + std::to_string(characters);
  } else {
    outcome = "refused: " + prepared.error().sentence(name);
  }
  std::printf("%s\t%.3f\t%.3f\t%.1f\t%.1f\n", outcome.c_str(), seconds(self_after) - seconds(self_before),
              seconds(children_after) - seconds(children_before), static_cast<double>(self_after.ru_maxrss) / 1024.0,
              static_cast<double>(children_after.ru_maxrss) / 1024.0);
  return 0;
}
