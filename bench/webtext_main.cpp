// noxel_webtext: the HTML reader as a program, for the whole-program comparison with html2text.
//   noxel_webtext FILE...          prints the text of each file (its title first, when it has one)
//   noxel_webtext --write FOLDER   writes the benchmark pages: FOLDER/large.html and
//                                  FOLDER/small/0000.html … 0999.html
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "sources/webtext.hpp"
#include "webtext_pages.hpp"
#include "whole_file.hpp"

namespace {

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int write_pages(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder / "small", ec);
  if (ec || !write_file(folder / "large.html", webtext_pages::large_page())) return 1;
  for (std::size_t i = 0; i < webtext_pages::kSmallCount; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04zu.html", i);
    if (!write_file(folder / "small" / name, webtext_pages::small_page(i))) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write") return write_pages(argv[2]);
  if (argc < 2) {
    std::fputs("usage: noxel_webtext FILE... | noxel_webtext --write FOLDER\n", stderr);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string html;
    if (!fernhive_bench::read_whole_file(argv[i], html)) {
      std::fprintf(stderr, "noxel_webtext: cannot read %s\n", argv[i]);
      return 1;
    }
    const auto page = noxel_core::webtext::html_to_text(html);
    if (!page.title.empty()) std::fwrite(page.title.data(), 1, page.title.size(), stdout);
    std::fputc('\n', stdout);
    std::fwrite(page.text.data(), 1, page.text.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
