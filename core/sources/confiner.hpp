// Where the confining reader program is (noxel-reader, in the binaries folder beside the running
// program): the program that reads documents from outside (sources/reader) and runs the outside
// converters given a document's bytes in the same confinement (sources/legacy, sources/logo_png).
// `set_program` and `program` set and give it; reader::set_program and reader::program forward to
// them.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace noxel_core::confiner {

// The name of the reader program in the binaries folder.
inline constexpr std::string_view kProgramName = "noxel-reader";

// Sets where the reader program is; by default binaries/noxel-reader beside the running program.
void set_program(std::filesystem::path program);
std::filesystem::path program();

// `program` (the reader program, or another confining program a caller was given) when this
// process may run it; otherwise fails with "Fernhive's document reader is missing ({program});
// build Fernhive again".
Result<std::filesystem::path> runnable(std::filesystem::path program);

}  // namespace noxel_core::confiner
