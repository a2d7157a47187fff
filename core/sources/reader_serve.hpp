// The reader process's side of reading documents from outside (the program's side is
// sources/reader): it takes the documents the program sends, one at a time, reads each with the
// readers of its kind and sends back the answer's records (sources/reader_protocol). The reader
// program (noxel-reader) runs it once it has entered its confinement.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "util/result.hpp"

namespace noxel_core::reader {

// Serves the documents the program sends on `requests` (the channel's other end), answering on
// `answers`, until the program closes the channel or sends nothing for a while. Each document's
// limits are applied first by `limit`, told the document's kind (in the reader program: the PDF
// part loaded for a PDF, so that the limits that follow are the document's alone, then the
// sandbox's `limit_work`). Gives the reader's exit status.
using Limit = std::function<Result<void>(std::string_view kind, std::chrono::milliseconds cpu, std::size_t memory)>;
int serve(int requests, int answers, const Limit& limit);

}  // namespace noxel_core::reader
