// A model's Markdown answer made into the client files, hostile beside ordinary text of the same
// length, each in a process of its own so that its processor time and peak memory can be told
// (bench/document_hostile.sh runs it and compares):
//   noxel_document_hostile write <folder>   writes every text below into the folder;
//   noxel_document_hostile make <file>      builds from one text what the client files are made
//                                           of, stage by stage, and prints one line a stage:
//                                           "<stage> <processor seconds> <peak KiB> <bytes> <verdict>",
//                                           the verdict "ok" or the refusal's sentence.
// The stages are those of the program's final files: the parse into a document (the Markdown
// library runs in the reader process, whose processor time counts here), the Word package, the
// spreadsheet, the Typst source of the PDF (which parses the text again; the Typst program itself
// is not run), and the deck (its JSON form laid out by the layout script in the bounded engine).
// The peak is this process's own high-water mark during the stage (reset before each one), so a
// stage that copies one value into every element shows there; the reader's is bounded by its own
// ceilings.
//
// The texts are bench/answer_texts.hpp's: the hostile link constructions, each beside an ordinary
// paragraph of its length.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "answer_texts.hpp"
#include "documents/deck.hpp"
#include "documents/office_export.hpp"
#include "documents/pdf_source.hpp"
#include "documents/word.hpp"
#include "documents/xlsx.hpp"
#include "own_usage.hpp"
#include "sources/reader.hpp"
#include "whole_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace noxel_core;

constexpr std::string_view kTitle = "Quarterly report";
constexpr std::string_view kSubtitle = "For the board";

int write_all(const fs::path& folder) {
  for (const auto& text : fernhive_bench::answer_texts(kTitle.size() + kSubtitle.size())) {
    std::ofstream out(folder / text.name, std::ios::binary | std::ios::trunc);
    out.write(text.bytes.data(), static_cast<std::streamsize>(text.bytes.size()));
    if (!out) return 1;
  }
  return 0;
}

// This process's high-water mark starts again from what it holds now.
void reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// Runs one stage and prints its line; what the stage built is its size in bytes.
void stage(std::string_view name, const std::function<std::pair<std::size_t, std::string>()>& run) {
  reset_peak();
  const double cpu = fernhive_bench::cpu_seconds();
  std::pair<std::size_t, std::string> built{0, ""};
  try {
    built = run();
  } catch (const std::bad_alloc&) {
    built = {0, "out of memory (std::bad_alloc)"};
  } catch (const std::exception& e) {
    built = {0, std::string("exception: ") + e.what()};
  }
  const double spent = fernhive_bench::cpu_seconds() - cpu;
  const long peak = fernhive_bench::detail::status_kib("self", "VmHWM:");
  std::printf("%s %.4f %ld %zu %s\n", std::string(name).c_str(), spent, peak, built.first, built.second.c_str());
  std::fflush(stdout);
}

template <typename T>
std::pair<std::size_t, std::string> outcome(const Result<T>& made, std::size_t bytes) {
  if (!made) return {0, made.error()};
  return {bytes, "ok"};
}

int make(const fs::path& path) {
  std::string body;
  if (!fernhive_bench::read_whole_file(path.c_str(), body)) return 1;
  // The reader program of this build, placed beside the desktop program.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path reader = self.parent_path().parent_path() / "shell" / "binaries" / "noxel-reader";
  if (!ec && fs::exists(reader)) reader::set_program(reader);

  const std::string title(kTitle), subtitle(kSubtitle);
  Result<office_export::Document> doc = fail(std::string("not parsed"));
  stage("parse", [&] {
    doc = office_export::parse(title, subtitle, body);
    return outcome(doc, doc ? doc->blocks.size() : 0);
  });
  if (!doc) return 0;
  stage("word", [&] {
    auto bytes = office_export::word_bytes(*doc);
    return outcome(bytes, bytes ? bytes->size() : 0);
  });
  stage("sheet", [&] {
    auto bytes = xlsx::workbook(xlsx::tables(*doc));
    return std::pair<std::size_t, std::string>(bytes ? bytes->size() : 0, "ok");
  });
  stage("typst", [&] {
    auto source = clientfiles::pdf_source(doc->look, title, subtitle, body, fs::temp_directory_path() / "unused");
    return outcome(source, source ? source->size() : 0);
  });
  stage("deck", [&] {
    const std::string input = office_export::document_json(*doc);
    office_export::DeckRun run;
    run.layout_script = office_export::deck_layout_script();
    auto bytes = office_export::render_deck(input, run);
    return outcome(bytes, bytes ? bytes->size() : 0);
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "write") return write_all(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "make") return make(argv[2]);
  std::fprintf(stderr, "usage: noxel_document_hostile write <folder> | make <file>\n");
  return 2;
}
