// The drawing operators of each page of a PDF, counted from its decoded content streams (qpdf).
//
// Kept to C++17 on its own: qpdf's headers hold a class with a vector of itself, which clang
// refuses to compile under C++20 and later, so this file is compiled apart from the rest of the
// library and its interface uses nothing newer.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace noxel_core::pdf_content {

// For each page, in page order, the number of operations whose operator is one of "f", "F", "f*",
// "S", "s", "B", "b", "c", "l", "re", "Do", "sh", "BI"; nothing for a page whose content cannot
// be decoded. No entries when the bytes cannot be read as a PDF at all.
std::vector<std::optional<std::size_t>> drawing_operator_counts(const char* data, std::size_t size);

}  // namespace noxel_core::pdf_content
