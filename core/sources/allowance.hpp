// What reading one document from outside may cost the process that reads it, as the operating
// system enforces it (the reader process, the old-Word converters): 1.4 seconds of processor time
// plus half a second per MiB, so an honest file of the largest size still reads, an honest file of
// hundreds of pages under a megabyte has about twice what pdftotext needs for it even on a busy
// machine, and a file of a megabyte ends within two seconds; and room in memory for the libraries'
// work, above what the process holds when the document arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace noxel_core::allowance {

std::chrono::milliseconds cpu(std::uint64_t bytes);
std::size_t memory(std::uint64_t bytes);

}  // namespace noxel_core::allowance
