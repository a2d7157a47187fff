// Hostile PDFs beside an ordinary one, each taken in by source intake in a process of its own so
// its peak memory can be told (bench/pdf_hostile.sh runs it and compares):
//   noxel_pdf_hostile write <folder>   writes every file below into the folder;
//   noxel_pdf_hostile read <file>      takes one file in as a person's file is taken in (read from
//                                      its path, prepared, and committed to the sources of a
//                                      scratch project) and prints "<seconds> <peak KiB> <pages>
//                                      <text bytes> <notes> <processor seconds> <peak KiB with
//                                      the library pages both processes map counted twice>", and
//                                      each stored note on its error output ("note: …").
//   noxel_pdf_hostile read <file> warm the same with a reader already waiting, as for the second
//                                      intake within half a minute (no reader's start counted).
// The hostile files are small files that once grew into minutes of work or gigabytes of text:
// pages that all share one compressed content stream (of about 870 KB of text, of 64 MiB of spaces,
// or of two million operators) at 1, 10, 40 and 1,000 pages; forms that place forms, eight levels
// of eight; pages whose resources name 2,000 fonts; and pages that share a list of 1,000
// annotations with one appearance. The ordinary file is about 1 MB of prose and must read as fast
// as it did. Peak memory is the high-water mark (VmHWM) of the process and of its reader, file bytes
// included, each page of a library both have resident counted once (own_usage.hpp).
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "own_usage.hpp"
#include "app/app.hpp"
#include "process/helper.hpp"
#include "sources/sources.hpp"
#include "util/heap.hpp"
#include "testkit/pdf_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace noxel_core;

using testkit::deflated;

// `pages` pages of `width` x `height` points that all name one deflated content stream,
// `content`, with the given resources (Helvetica is object 3; `extra` objects number from 5).
std::string shared(const std::string& content, int pages, const std::string& resources = "/Font << /F1 3 0 R >>",
                   const std::vector<std::string>& extra = {}, int width = 612, int height = 792) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      testkit::stream_object("/Filter /FlateDecode", deflated(content))};
  objects.insert(objects.end(), extra.begin(), extra.end());
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents 4 0 R /Resources << {} >> >>",
                                  width, height, resources));
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return testkit::pdf_of(objects);
}

// About 870 KB of text on a page of 200 x 200 inches: 1,000 lines of 1,000 characters.
std::string text_content() {
  std::string line = "(";
  while (line.size() < 1000) line += "Lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod ";
  line += ") Tj\n";
  std::string content = "BT /F1 8 Tf 10 14000 Td 9 TL\n";
  for (int i = 0; i < 1000; ++i) content += "T* " + line;
  return content + "ET\n";
}

std::string spaces_content() {
  return std::string(64u << 20, ' ') + "BT /F1 12 Tf 72 700 Td (Words after the spaces) Tj ET\n";
}

std::string operators_content() {
  std::string content;
  content.reserve(8u << 20);
  for (int i = 0; i < 1'000'000; ++i) content += "q Q\n";
  return content + "BT /F1 12 Tf 72 700 Td (Words after the operators) Tj ET\n";
}

// Eight levels of forms, each placing the one below eight times, over words: 16,777,216 placings.
std::string nested_forms() { return testkit::nested_forms_pdf("BT /F1 12 Tf 72 700 Td (Deep words) Tj ET"); }

// 1,000 pages whose resources share one font dictionary of 2,000 names (all one font object).
std::string many_fonts() {
  std::string fonts = "<<";
  for (int i = 1; i <= 2000; ++i) fonts += fmt::format(" /F{} 3 0 R", i);
  return shared("BT /F1 12 Tf 72 700 Td (A page of many fonts) Tj ET", 1000, "/Font 5 0 R", {fonts + " >>"});
}

// 1,000 pages that share one list of 1,000 annotations, all with one appearance of words.
std::string shared_annotations() {
  std::string list = "[";
  for (int i = 0; i < 1000; ++i) list += " 6 0 R";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      testkit::stream_object("", "BT /F1 12 Tf 72 700 Td (The page itself) Tj ET"),
      testkit::stream_object("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>",
                             "BT /F1 12 Tf 72 400 Td (Stamped) Tj ET"),
      "<< /Type /Annot /Subtype /Square /Rect [0 0 612 792] /AP << /N 5 0 R >> >>",
      list + " ]",
  };
  std::string kids;
  for (int i = 0; i < 1000; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 3 0 R >> >> "
        "/Annots 7 0 R >>");
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count 1000 >>", kids);
  return testkit::pdf_of(objects);
}

// `pages` pages kept round in 8 object streams that each decode to 8 MiB, the objects after the
// padding (deflated once or twice): the reader keeps a few decoded streams, so looking pages up
// in turn decodes one again and again.
std::string packed_pages(int pages, bool twice) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
                                      testkit::stream_object("", "BT /F1 12 Tf 72 700 Td (A packed page) Tj ET")};
  std::vector<int> packed_in(objects.size(), -1);
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                      "/Resources << /Font << /F1 3 0 R >> >> >>");
    packed_in.push_back(i % 8);
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return testkit::xref_stream_pdf(objects, packed_in, 8u << 20, 0, twice);
}

// `pages` pages that each set up one font whose character map (or Type 1 program) decodes to
// 8 MiB.
std::string heavy_font(int pages, bool program) {
  const std::string padding(8u << 20, ' ');
  const std::string font =
      program ? "<< /Type /Font /Subtype /Type1 /BaseFont /Heavy /FontDescriptor 5 0 R >>"
              : "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /ToUnicode 5 0 R >>";
  const std::string data =
      program ? "%!PS-AdobeFont-1.0: Heavy\n" + padding
              : padding + "begincmap 1 begincodespacerange <00> <FF> endcodespacerange endcmap\n";
  std::vector<std::string> extra;
  if (program) {
    extra = {"<< /Type /FontDescriptor /FontName /Heavy /Flags 32 /FontBBox [0 0 1000 1000] /ItalicAngle 0 "
             "/Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile 6 0 R >>",
             testkit::stream_object(fmt::format("/Length1 {} /Length2 0 /Length3 0 /Filter /FlateDecode", data.size()),
                                    deflated(data))};
  } else {
    extra = {testkit::stream_object("/Filter /FlateDecode", deflated(data))};
  }
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "", font,
                                      testkit::stream_object("", "BT /F1 12 Tf 72 700 Td (A page of a heavy font) Tj ET")};
  objects.insert(objects.end(), extra.begin(), extra.end());
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                      "/Resources << /Font << /F1 3 0 R >> >> >>");
    kids += fmt::format("{} 0 R ", objects.size());
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return testkit::pdf_of(objects);
}

// `pages` pages that share one content stream holding an inline image mask that declares
// 524,280 x 32,767 pixels (2 GiB) and holds four bytes.
std::string inline_masks(int pages) {
  return shared("q 8 0 0 8 72 72 cm BI /W 524280 /H 32767 /IM true ID \xff\xff\xff\xff EI Q\n", pages);
}

// A cross-reference stream whose size is `entries`, in a file of a few hundred bytes.
std::string stated_size(std::uint64_t entries) {
  return testkit::xref_stream_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}, {},
                                  0, entries);
}

// About 1 MB of prose: pages of 55 lines under a heading and a rule, uncompressed.
std::string ordinary() {
  static constexpr std::string_view kProse[] = {
      "The quarterly review shows that the new onboarding flow cut support tickets by a third.",
      "Customers asked for clearer pricing, faster exports and a darker theme for long evenings.",
      "Revenue in the northern region grew by four and a half percent over the same quarter.",
      "The team moved the release to Thursday so that the translations could be checked again.",
  };
  std::vector<testkit::FixturePage> pages;
  std::size_t size = 0;
  for (int page = 1; size < (1u << 20); ++page) {
    std::string content = fmt::format("BT /F1 14 Tf 72 750 Td (Chapter {}) Tj ET 72 740 m 540 740 l S\n", page);
    content += "BT /F1 9 Tf 72 720 Td 12 TL\n";
    for (int line = 0; line < 55; ++line) content += fmt::format("({}) '\n", kProse[(page + line) % 4]);
    content += "ET\n";
    size += content.size() + 200;
    pages.emplace_back(std::move(content));
  }
  return testkit::fixture_pdf(pages);
}

struct Input {
  std::string name;
  std::string (*make)(int pages);
  int pages;
};

std::vector<Input> inputs() {
  std::vector<Input> out = {{"ordinary-1mb.pdf", [](int) { return ordinary(); }, 0}};
  for (int pages : {1, 10, 40, 1000}) {
    out.push_back({fmt::format("hostile-shared-text-{}-pages.pdf", pages),
                   [](int n) { return shared(text_content(), n, "/Font << /F1 3 0 R >>", {}, 14400, 14400); }, pages});
    out.push_back({fmt::format("hostile-shared-spaces-{}-pages.pdf", pages),
                   [](int n) { return shared(spaces_content(), n); }, pages});
    out.push_back({fmt::format("hostile-shared-operators-{}-pages.pdf", pages),
                   [](int n) { return shared(operators_content(), n); }, pages});
  }
  for (int pages : {16, 160, 1600}) {
    out.push_back({fmt::format("hostile-packed-8mib-streams-{}-pages.pdf", pages),
                   [](int n) { return packed_pages(n, false); }, pages});
    out.push_back({fmt::format("hostile-packed-twice-deflated-{}-pages.pdf", pages),
                   [](int n) { return packed_pages(n, true); }, pages});
    out.push_back({fmt::format("hostile-8mib-character-map-{}-pages.pdf", pages),
                   [](int n) { return heavy_font(n, false); }, pages});
    out.push_back({fmt::format("hostile-8mib-font-program-{}-pages.pdf", pages),
                   [](int n) { return heavy_font(n, true); }, pages});
    out.push_back({fmt::format("hostile-2gib-inline-mask-{}-pages.pdf", pages),
                   [](int n) { return inline_masks(n); }, pages});
  }
  for (int millions : {4, 16, 33}) {
    out.push_back({fmt::format("hostile-xref-size-{}m.pdf", millions),
                   [](int m) { return stated_size(static_cast<std::uint64_t>(m) << 20); }, millions});
  }
  out.push_back({"hostile-nested-forms-8-of-8.pdf", [](int) { return nested_forms(); }, 1});
  out.push_back({"hostile-2000-fonts-1000-pages.pdf", [](int) { return many_fonts(); }, 1000});
  out.push_back({"hostile-shared-1000-annotations-1000-pages.pdf", [](int) { return shared_annotations(); }, 1000});
  return out;
}

int write_all(const fs::path& folder) {
  fs::create_directories(folder);
  for (const Input& input : inputs()) std::ofstream(folder / input.name, std::ios::binary) << input.make(input.pages);
  return 0;
}

using fernhive_bench::cpu_seconds;
using fernhive_bench::peak_kib;
using fernhive_bench::peak_kib_each;

// Takes the file in as the desktop program takes in a file a person adds: read from its path,
// prepared, and committed to the sources of a scratch project.
int read_one(const fs::path& file) {
  const fs::path project = fs::temp_directory_path() / fmt::format("noxel-pdf-hostile-{}", ::getpid());
  fs::create_directories(project);
  // The programs the application carries (the recognition helper) go into its private folder,
  // which the desktop program names at its start.
  helper::set_private_folder(project / "private");
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  auto listed = app::App::read_source_path(file.string(), project);
  if (!listed || listed->items.size() != 1) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 2;
  }
  auto prepared = app::App::prepare_files(std::move(listed->items));
  if (!prepared.front().prepared) {
    std::fprintf(stderr, "%s\n", prepared.front().prepared.error().c_str());
    return 2;
  }
  auto store = sources::SourceStore::open(project);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 2;
  }
  auto snapshot = store->commit(std::move(*prepared.front().prepared));
  prepared.clear();
  const double cpu = cpu_seconds() - cpu_start;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!snapshot) {
    fs::remove_all(project);
    std::fprintf(stderr, "%s\n", snapshot.error().debug().c_str());
    return 2;
  }
  // The stored text, read back for its figures once the intake is measured.
  auto read_back = store->read((*snapshot)->id);
  fs::remove_all(project);
  if (!read_back) {
    std::fprintf(stderr, "%s\n", read_back.error().c_str());
    return 2;
  }
  const sources::Snapshot& stored = *read_back;
  std::size_t text = 0;
  for (const auto& page : stored.pages) text += page.size();
  std::printf("%.4f %ld %zu %zu %zu %.4f %ld\n", seconds, peak_kib(), stored.pages.size(), text, stored.flags.size(),
              cpu, peak_kib_each());
  // The notes themselves, for a person reading the figures.
  for (const auto& note : stored.flags) std::fprintf(stderr, "note: %s\n", note.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  noxel_core::heap::keep_answer_sized_blocks();  // as the desktop program sets its heap at start
  if (argc == 3 && std::string_view(argv[1]) == "write") return write_all(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "read") return read_one(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "read" && std::string_view(argv[3]) == "warm") {
    // As the second intake within half a minute: a reader started by a tiny page waits for it.
    if (!sources::prepare("warm.html", std::string("<p>warm</p>"), {}, "")) return 2;
    return read_one(argv[2]);
  }
  std::fprintf(stderr, "usage: noxel_pdf_hostile write <folder> | read <file> [warm]\n");
  return 2;
}
