// Where the confining reader program is (noxel-reader, in the binaries folder beside the running
// program): the program that reads documents from outside (sources/reader) and runs the outside
// converters given a document's bytes in the same confinement (sources/legacy, sources/logo_png).
// `set_program` and `program` set and give it; reader::set_program and reader::program forward to
// them.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "util/result.hpp"
#include "util/trust.hpp"

namespace noxel_core::confiner {

// The name of the reader program in the binaries folder.
inline constexpr std::string_view kProgramName = "noxel-reader";

// Sets where the reader program is; by default binaries/noxel-reader beside the running program.
void set_program(std::filesystem::path program);
std::filesystem::path program();

// `program` (the reader program, or another confining program a caller was given) when this
// process may run it: opened and judged the first time (util/trust), and the same descriptor run
// every time after, so that what another hand puts at its path later is never run. Fails with
// "Fernhive's document reader is missing ({program}); build Fernhive again" when it cannot be
// run, and with trust's refusal when another user could change it.
Result<std::shared_ptr<const trust::Program>> runnable(const std::filesystem::path& program);

// Judges a program that the confining program runs by its path once it has confined itself (a
// converter): trust's refusal when another user could change it.
Result<void> judge_converter(const std::filesystem::path& converter);

}  // namespace noxel_core::confiner
