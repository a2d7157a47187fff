// noxel_pdf_text: the PDF reader's first pass as a program, for the whole-program comparison with
// pdftotext (bench/pdf_compare.sh).
//   noxel_pdf_text FILE          reads the file where it lies, in pieces, as source intake does, and
//                                prints the text of each page as soon as it is read, ending in a form
//                                feed (the layout pdftotext -layout writes)
//   noxel_pdf_text --notes FILE  prints the notes and the pages queued for character recognition
//   noxel_pdf_text --check FILE  compares each page's text with the PDF reader's own text of that
//                                page alone (poppler-cpp's page text, one page at a time, as this
//                                program read PDFs before); prints the pages that differ and exits 1
//                                when any does. Where the document's text budget cut the text, the
//                                page it was cut on must be the start of the reader's text and the
//                                pages after it empty.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "sources/pdf.hpp"
#include "util/text.hpp"
#include "whole_file.hpp"

namespace {

void pdf_text_quiet(const std::string&, void*) {}

// Each page's text as poppler-cpp gives it for that page alone.
int pdf_text_check(const std::string& bytes) {
  poppler::set_debug_error_function(pdf_text_quiet, nullptr);
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  const noxel_core::sources::PdfText ours = noxel_core::sources::read_pdf(bytes);
  if (!document || document->is_locked()) {
    std::printf("the reference cannot load the file; ours has %zu pages\n", ours.pages.size());
    return ours.pages.empty() ? 0 : 1;
  }
  const int count = document->pages();
  if (static_cast<std::size_t>(count) != ours.pages.size()) {
    std::printf("pages: reference %d, ours %zu\n", count, ours.pages.size());
    return 1;
  }
  const bool cut = std::find(ours.notes.begin(), ours.notes.end(), noxel_core::office::kTextCutNote) != ours.notes.end();
  int differ = 0;
  int cut_on = 0;
  std::size_t bytes_compared = 0;
  for (int i = 0; i < count; ++i) {
    const std::string& mine = ours.pages[static_cast<std::size_t>(i)];
    if (cut_on > 0) {  // after the cut every page is empty
      if (!mine.empty() && ++differ <= 10) std::printf("page %d after the cut is not empty\n", i + 1);
      continue;
    }
    std::unique_ptr<poppler::page> page(document->create_page(i));
    std::string reference;
    if (page) {
      const poppler::byte_array utf8 = page->text().to_utf8();
      reference.assign(utf8.begin(), utf8.end());
    }
    // The reader's text output ends each page with a form feed of its own: no part of the page.
    if (reference.ends_with('\f')) reference.pop_back();
    reference = noxel_core::text::valid_utf8(reference);
    bytes_compared += mine.size();
    if (reference == mine) continue;
    if (cut && reference.starts_with(mine)) {
      cut_on = i + 1;
      continue;
    }
    if (++differ <= 10) std::printf("page %d differs\n", i + 1);
  }
  std::printf("%d pages, %zu bytes of text, %d differ", count, bytes_compared, differ);
  if (cut) std::printf("; the text budget cut the text on page %d", cut_on);
  std::printf("\n");
  return differ == 0 && cut == (cut_on > 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? std::string_view(argv[1]) : std::string_view();
  if (argc != 2 && !(argc == 3 && (mode == "--notes" || mode == "--check"))) {
    std::fputs("usage: noxel_pdf_text [--notes | --check] FILE\n", stderr);
    return 2;
  }
  const char* path = argv[argc - 1];
  if (mode.empty()) {
    // Each page written out as soon as it is read, as pdftotext writes its pages; the file read
    // through the reader's windows, never whole.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "noxel_pdf_text: cannot read %s\n", path);
      return 1;
    }
    const noxel_core::pdf_pages::Source source{
        {}, static_cast<std::uint64_t>(st.st_size), [fd](std::uint64_t at, char* into, std::size_t most) {
          const ssize_t got = ::pread(fd, into, most, static_cast<off_t>(at));
          return got > 0 ? static_cast<std::size_t>(got) : std::size_t{0};
        }};
    noxel_core::sources::read_pdf(source, [](std::uint64_t, std::string&& page, bool) {
      std::fwrite(page.data(), 1, page.size(), stdout);
      if (!page.ends_with('\f')) std::fputc('\f', stdout);  // the reader ends each page with one
    });
    ::close(fd);
    return 0;
  }
  std::string bytes;
  if (!fernhive_bench::read_whole_file(path, bytes)) {
    std::fprintf(stderr, "noxel_pdf_text: cannot read %s\n", path);
    return 1;
  }
  if (mode == "--check") return pdf_text_check(bytes);
  // --notes
  const noxel_core::sources::PdfText read = noxel_core::sources::read_pdf(bytes);
  for (const std::string& note : read.notes) std::printf("%s\n", note.c_str());
  std::printf("queued:");
  for (std::uint64_t page : read.textless) std::printf(" %llu", static_cast<unsigned long long>(page));
  std::printf("\n");
  return 0;
}
