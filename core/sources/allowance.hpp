// What reading one document from outside may cost the process that reads it, as the operating
// system enforces it (the reader process, the old-Word converters). The readers' own work budgets,
// which count the same on every run, decide what a file gets: the PDF pages' budget is about a
// second of work for any file and a second and a half for each MiB, and the other readers' budgets
// end sooner. The processor time allowed here is four times that, plus 1.4 seconds for starting,
// so that a file its budget cuts short is read the same on a busy or slow machine as on an idle
// one, and the limit ends only what no budget foresaw (work inside a library). Memory is room for
// the libraries' work, above what the process holds when the document arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace noxel_core::allowance {

std::chrono::milliseconds cpu(std::uint64_t bytes);
std::size_t memory(std::uint64_t bytes);

// What building the tree of a Markdown text of `bytes` bytes (a model's answer, at most 1 MB) may
// cost: the library reads an ordinary text in about a tenth of a second per MB and holds about
// thirty times its bytes, and some texts a judge lets through (long runs of emphasis marks) take
// several times either. Half a second of processor time and a second more per MiB; 96 MiB and 96
// times the text's bytes. Past either, the text is refused, whatever the library was doing.
std::chrono::milliseconds markdown_cpu(std::uint64_t bytes);
std::size_t markdown_memory(std::uint64_t bytes);

}  // namespace noxel_core::allowance
