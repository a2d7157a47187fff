// Reading Office files into text: the one entry point through which intake reads a Word,
// PowerPoint or Excel file, in the current formats (docx, pptx, xlsx: ZIP archives of XML parts)
// or the 97-2003 ones (doc, xls, ppt), and the shape of what every reader gives back.
//
// The text is what a reader of the document sees: hidden text, shapes, rows, columns and sheets
// are left out and counted; text that is there but hard to see (white text, hidden slides) stays
// and is counted; what is not read at all (comments, speaker notes) is named. The counts and names
// become notes: finished sentences kept with the source.
//
// Readers work on bytes in memory, open no files, write nothing and keep no state between calls.
// A reader fails only on an unreadable container, a missing main part or a limit; malformed XML
// gives less text, never an error.
#pragma once

#include <string_view>

#include "sources/office_pages.hpp"
#include "util/result.hpp"

namespace noxel_core::office {

// Reads an Office file by its extension, given in lower case and compared exactly ("docx", not
// ".docx"). Any other extension fails with ".{} is not an Office type". Whatever the reader, the
// pages together hold at most `kDocumentTextBudget` bytes. The parts of a current-format file
// decode at most the archive's budget (`kDecodeBudget`) together, however many names they have:
// past it, what is left is read cut short or not at all, and `kUnpackCutNote` says so.
Result<DocText> read(std::string_view extension, std::string_view bytes);

}  // namespace noxel_core::office
