// What the dynamic loader will look for when it starts a program file: the loader the file names
// (its PT_INTERP), the folders its dynamic section asks the loader to search first (DT_RUNPATH, or
// DT_RPATH where there is no DT_RUNPATH), and the libraries it needs by name (DT_NEEDED).
//
// Only what the headers say is read, each header through pread(2) at the place the previous one
// gave, so the work is bounded by a few small reads whatever the file holds: at most kMostDynamic
// entries of the dynamic section, and strings of at most kMostString bytes. A file that is no ELF
// object gives nothing; one whose headers do not hold together is an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace noxel_core::elf {

inline constexpr std::size_t kMostDynamic = 4096;
inline constexpr std::size_t kMostString = 4096;

struct Loading {
  // The loader the kernel starts for the file ("/lib64/ld-linux-x86-64.so.2"); none for a static
  // program or a library.
  std::optional<std::string> interpreter;
  // The search folders as written, each entry of the colon-separated lists, "$ORIGIN" and the like
  // left as they stand (see `expand`).
  std::vector<std::string> search;
  // The libraries needed, as named.
  std::vector<std::string> needed;
};

// Reads the loading of the open file `fd`. None when it is not an ELF object; an error naming
// what does not hold together ("the program's headers lie outside the file") otherwise.
Result<std::optional<Loading>> loading(int fd);

// The folder `entry` (one search entry) names for an object whose own folder is `origin` (its real
// folder, links resolved: what the loader takes "$ORIGIN" to be): "$ORIGIN" and "${ORIGIN}"
// replaced, and "$LIB" and "$PLATFORM" by each value the loader may give them on this machine
// (several folders where a token has several values). Any other "$" stays as it is, as the loader
// leaves it. None when the entry would name more than kMostExpanded folders.
inline constexpr std::size_t kMostExpanded = 64;
std::optional<std::vector<std::string>> expand(const std::string& entry, const std::string& origin);

}  // namespace noxel_core::elf
