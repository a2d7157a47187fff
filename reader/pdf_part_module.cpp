// The module of the reader's PDF part (pdf_part.hpp): sources/pdf_pages as it is, behind one
// exported function that hands out its table. Nothing else of the module is visible outside it.
#include "pdf_part.hpp"

namespace {

namespace pdf_pages = noxel_core::pdf_pages;
using noxel_reader::pdf_part::Table;

const Table kTable{
    [](std::size_t file_bytes) { return pdf_pages::Work::allowance(file_bytes); },
    [](std::string_view bytes) { return pdf_pages::read_pages(bytes); },
    [](std::string_view bytes, const pdf_pages::EachPage& each) { return pdf_pages::read_pages(bytes, each); },
    [](std::string_view bytes, const pdf_pages::EachPage& each, std::uint64_t allowance) {
      return pdf_pages::read_pages(bytes, each, allowance);
    },
    [](const pdf_pages::Source& source, const pdf_pages::EachPage& each, std::uint64_t allowance,
       const pdf_pages::MayRender& may_render) { return pdf_pages::read_pages(source, each, allowance, may_render); },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const Table* noxel_reader_pdf_part() { return &kTable; }
