// Where the confining reader program is (noxel-reader, in the binaries folder beside the running
// program): the program that reads documents from outside (sources/reader) and runs the outside
// converters given a document's bytes in the same confinement (sources/legacy, sources/logo_png).
// reader::set_program and reader::program set and give it.
#pragma once

#include <filesystem>
#include <string_view>

namespace noxel_core::confiner {

// The name of the reader program in the binaries folder.
inline constexpr std::string_view kProgramName = "noxel-reader";

// Sets where the reader program is; by default binaries/noxel-reader beside the running program.
void set_program(std::filesystem::path program);
std::filesystem::path program();

}  // namespace noxel_core::confiner
