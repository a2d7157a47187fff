// The reader's PDF part: the PDF pages (sources/pdf_pages: poppler's core, with the score of
// libraries it loads in turn) in a module of their own beside the reader program, loaded when the
// first PDF comes. A reader that only ever reads Office files and web pages never loads them, and
// starts in a fraction of the time. In the reader program, the functions of sources/pdf_pages call
// into the module (loading it on first use); the desktop program links them as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/pdf_pages.hpp"
#include "sources/reader.hpp"

namespace noxel_reader::pdf_part {

namespace pdf_pages = noxel_core::pdf_pages;

// The module's file name, beside the reader program, and the function it exports.
inline constexpr std::string_view kFileName = noxel_core::reader::kPdfPartName;
inline constexpr const char* kEntry = "noxel_reader_pdf_part";

// What the module offers: the functions of sources/pdf_pages, one for each.
struct Table {
  std::uint64_t (*allowance)(std::size_t file_bytes);
  std::optional<std::vector<pdf_pages::PageRead>> (*read_all)(std::string_view bytes);
  std::optional<std::size_t> (*read_each)(std::string_view bytes, const pdf_pages::EachPage& each);
  std::optional<std::size_t> (*read_within)(std::string_view bytes, const pdf_pages::EachPage& each,
                                            std::uint64_t allowance);
  std::optional<std::size_t> (*read_source)(const pdf_pages::Source& source, const pdf_pages::EachPage& each,
                                            std::uint64_t allowance, const pdf_pages::MayRender& may_render);
};
using Entry = const Table* (*)();

// Finds the module beside this program (before the confinement hides where the program is); its
// path, or "" when it is not there. `load` then loads it from there.
std::string locate();

// Loads the module found by `locate` unless it is loaded; true when it was loaded now. A reader
// without it cannot read PDFs: it says so on its standard error and ends with the status that
// tells the program so.
bool load();

// The module's functions (loaded first if need be).
const Table& table();

}  // namespace noxel_reader::pdf_part
