// Outside text that the program parses in its own process (a model's Markdown answer, a JSON file
// read back, a web page), hostile beside ordinary text of the same length, each parsed in a process
// of its own so that its processor time and peak memory can be told (bench/markdown_hostile.sh runs
// it and compares):
//   noxel_markdown_hostile write <folder>   writes every text below into the folder;
//   noxel_markdown_hostile again <file> <n> parses one Markdown text n times over, as previews and
//                                           exports parse one answer after another (the reader the
//                                           first parse starts waits for the next), and prints the
//                                           first parse's and each later one's wall and processor
//                                           time in microseconds, the reader's counted;
//   noxel_markdown_hostile read <file>      parses one as the program does (by its extension: .md
//                                           as a client document's body, .json with the JSON
//                                           reader, .html with the web page reader, .cites as the
//                                           pages a web-search answer cites, one address a line,
//                                           listed under the answer) and prints
//                                           "<seconds> <peak KiB> <processor seconds> <verdict>",
//                                           the verdict being "ok" or the refusal's sentence.
//   noxel_markdown_hostile word <file>      as `read` for a Markdown text, made into a Word file after
//                                           the parse (its figures count both);
// The hostile texts are the constructions that once grew faster than their bytes in the Markdown
// library (a table of K columns over K one-character rows, 32 columns over many short rows, one
// table line of many cells, many image openers followed by many links), the ones it builds
// linearly but heavily (deep nesting of quotes and lists, long runs of emphasis and link
// delimiters), deep nesting and many keys in JSON and HTML, and an answer citing thousands of
// distinct pages. Each comes at about 14 KB and 140 KB (the cited pages at 5 MB too), beside an
// ordinary text of the same kind and length. Then the constructions whose cost the library's own
// work once decided, at the sizes they were found at and at the 1,000,000 bytes an export takes:
// one reference definition used many times (108, 220 and 340 KB: each use a copy of it), a paragraph
// of unclosed raw HTML openers ("<?", "<![CDATA[", "<!A ": 320 and 640 KB, each scanned to the
// paragraph's end), and 1 MB of emphasis delimiters, which the library holds at about two hundred
// bytes each: the reader's memory ceiling, not a judge, ends it. Last, one paragraph of ordinary
// formatted prose at 250 KB, 900 KB and 1 MB (".paragraph.md", compared with each other), beside
// the constructions that once made the library walk back over every emphasis mark of a paragraph
// at each link it closed. A Markdown text is parsed as the program parses it, in its reader
// process, whose processor time and peak memory are counted with the program's.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "documents/office_export.hpp"
#include "documents/word.hpp"
#include "own_usage.hpp"
#include "providers/api_answer.hpp"
#include "sources/webtext.hpp"
#include "util/json.hpp"
#include "whole_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace noxel_core;

// `unit` repeated up to `bytes` (whole units).
std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

// A header of K columns, its delimiter row and K one-character rows, K chosen to fill `bytes`.
std::string square_table(std::size_t bytes) {
  const std::size_t k = bytes / 6;
  std::string out = "|" + repeat("a|", 2 * k) + "\n|" + repeat("-|", 2 * k) + "\n";
  for (std::size_t r = 0; r < k; ++r) out += "x\n";
  return out;
}

// 32 columns over one-character rows, as many as fill `bytes`.
std::string padded_table(std::size_t bytes) {
  std::string out = "|" + repeat("a|", 64) + "\n|" + repeat("-|", 64) + "\n";
  return out + repeat("x\n", bytes - out.size());
}

// A table of two columns whose one row is a line of "|".
std::string wide_row(std::size_t bytes) { return "a|b\n-|-\n" + std::string(bytes - 8, '|'); }

std::string ordinary_markdown(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    // About a hundred bytes a block, so that 140 KB stays within the documents' 2,000 blocks.
    std::string part = "## Section " + std::to_string(i) + "\n\nThe figures of **quarter " + std::to_string(i) +
                       "** read *well* against the plan, see [the sheet](https://example.com/" + std::to_string(i) +
                       ") and `code`; the team kept to the budget while sales grew in every region we serve.\n\n"
                       "| Item | Q1 | Q2 |\n|---|:--:|--:|\n| Sales | 12 | 14 |\n| Costs | 7 | 9 |\n\n"
                       "1. First point, with the reasons the team gave for it\n   - nested detail of the point\n\n"
                       "> A quoted line from the report of the quarter, as the client wrote it\n\n";
    if (out.size() + part.size() > bytes) break;
    out += part;
  }
  return out + std::string(bytes - out.size(), '.');
}

// An ordinary text of sections (a heading and a paragraph of about bytes / 900), so that even 1 MB
// stays within the documents' 2,000 blocks.
std::string long_ordinary_markdown(std::size_t bytes) {
  std::string out;
  const std::size_t paragraph = std::max<std::size_t>(bytes / 900, 100);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    std::string words = "The figures of **quarter " + std::to_string(i) + "** read *well* against the plan, see [the sheet]" +
                        "(https://example.com/" + std::to_string(i) + ") and `code`; ";
    while (words.size() < paragraph) words += "the team kept to the budget while sales grew in every region. ";
    std::string part = "## Section " + std::to_string(i) + "\n\n" + words + "\n\n";
    if (out.size() + part.size() > bytes) break;
    out += part;
  }
  return out + std::string(bytes - out.size(), '.');
}

// One paragraph of ordinary formatted prose (bold, italics, code and a link) repeated to `bytes`,
// with no blank line in it.
std::string formatted_paragraph(std::size_t bytes) {
  return repeat("The **plan** holds for the *quarter*, see `budget.xlsx` and [the note](https://example.com/n). ",
                bytes);
}

// One reference definition as long as half the text, used as often as the other half holds.
std::string reference_used_often(std::size_t bytes) {
  const std::string definition = "[x]: /" + std::string(bytes / 2, 'u') + "\n\n";
  return definition + repeat("[x] ", bytes - definition.size());
}

std::string ordinary_json(std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() + 80 < bytes; ++i)
    out += (i ? "," : "") + std::string("{\"id\": ") + std::to_string(i) +
           ", \"name\": \"entry\", \"tags\": [\"a\", \"b\"], \"score\": 1.5}";
  return out + "]";
}

std::string deep_json(std::size_t bytes) { return std::string(bytes / 2, '[') + std::string(bytes / 2, ']'); }

std::string many_keys_json(std::size_t bytes) {
  std::string out = "{";
  for (std::size_t i = 0; out.size() + 16 < bytes; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return out + "}";
}

std::string many_empty_json(std::size_t bytes) { return "[" + repeat("{},", bytes - 4) + "{}]"; }

std::string ordinary_html(std::size_t bytes) {
  std::string out = "<html><head><title>Page</title></head><body>";
  for (std::size_t i = 0; out.size() + 120 < bytes; ++i)
    out += "<h2>Part " + std::to_string(i) + "</h2><p>Some <b>text</b> with <a href=\"/x\">a link</a> &amp; more.</p>";
  return out + "</body></html>";
}

std::string deep_html(std::size_t bytes) { return repeat("<div>", bytes / 2) + "x" + repeat("</div>", bytes / 2); }

std::string entity_html(std::size_t bytes) { return "<p>" + repeat("&amp;&#x41;&lt;&unknown;", bytes - 8) + "</p>"; }

std::string attributes_html(std::size_t bytes) { return "<p " + repeat("a=b ", bytes - 8) + ">x</p>"; }

// Addresses cited by an answer, one a line: a few pages cited again and again (ordinary), or every
// one distinct.
std::string citations(std::size_t bytes, bool distinct) {
  std::string out;
  for (std::size_t i = 0; out.size() + 40 < bytes; ++i)
    out += "https://example.com/page/" + std::to_string(distinct ? i : i % 8) + "\n";
  return out;
}

struct Text {
  std::string name;
  std::string bytes;
};

std::vector<Text> texts() {
  std::vector<Text> out;
  for (std::size_t size : {14'000u, 140'000u}) {
    const std::string k = std::to_string(size / 1000) + "k";
    out.push_back({"ordinary-" + k + ".md", ordinary_markdown(size)});
    out.push_back({"hostile-square-table-" + k + ".md", square_table(size)});
    out.push_back({"hostile-padded-32-columns-" + k + ".md", padded_table(size)});
    out.push_back({"hostile-wide-row-" + k + ".md", wide_row(size)});
    out.push_back({"hostile-image-openers-then-links-" + k + ".md",
                   repeat("![a", size / 2) + repeat("[]()", size - repeat("![a", size / 2).size())});
    out.push_back({"hostile-nested-quotes-" + k + ".md", std::string(size - 3, '>') + " a\n"});
    out.push_back({"hostile-nested-lists-" + k + ".md", repeat("- ", size - 2) + "a\n"});
    out.push_back({"hostile-emphasis-runs-" + k + ".md", repeat("*_a", size)});
    out.push_back({"hostile-unclosed-links-" + k + ".md", repeat("[a", size)});
    out.push_back({"hostile-strikethrough-runs-" + k + ".md", repeat("~a ", size)});
    out.push_back({"ordinary-" + k + ".json", ordinary_json(size)});
    out.push_back({"hostile-deep-" + k + ".json", deep_json(size)});
    out.push_back({"hostile-many-keys-" + k + ".json", many_keys_json(size)});
    out.push_back({"hostile-many-empty-objects-" + k + ".json", many_empty_json(size)});
    out.push_back({"ordinary-" + k + ".html", ordinary_html(size)});
    out.push_back({"hostile-deep-" + k + ".html", deep_html(size)});
    out.push_back({"hostile-entities-" + k + ".html", entity_html(size)});
    out.push_back({"hostile-attributes-" + k + ".html", attributes_html(size)});
    out.push_back({"ordinary-" + k + ".cites", citations(size, false)});
    out.push_back({"hostile-distinct-pages-" + k + ".cites", citations(size, true)});
  }
  // A provider's answer may be as large as the HTTP client takes (5 MiB).
  out.push_back({"ordinary-5000k.cites", citations(5'000'000, false)});
  out.push_back({"hostile-distinct-pages-5000k.cites", citations(5'000'000, true)});
  // A short answer: what one parse costs when it starts the reader it uses.
  out.push_back({"ordinary-2k.md", ordinary_markdown(2'000)});
  for (std::size_t size : {108'000u, 220'000u, 320'000u, 340'000u, 640'000u, 1'000'000u}) {
    const std::string k = std::to_string(size / 1000) + "k";
    out.push_back({"ordinary-" + k + ".md", long_ordinary_markdown(size)});
    if (size != 320'000 && size != 640'000)
      out.push_back({"hostile-reference-used-often-" + k + ".md", reference_used_often(size)});
    if (size == 320'000 || size == 640'000 || size == 1'000'000) {
      out.push_back({"hostile-unclosed-instructions-" + k + ".md", repeat("a <?", size)});
      out.push_back({"hostile-unclosed-character-data-" + k + ".md", repeat("a <![CDATA[", size)});
      out.push_back({"hostile-unclosed-declarations-" + k + ".md", repeat("a <!A ", size)});
    }
  }
  out.push_back({"hostile-emphasis-runs-1000k.md", repeat("*_a", 1'000'000)});
  // One paragraph of ordinary formatted prose, no blank line in it, up to the 1 MB an export takes:
  // each link closed in it once made the library walk back over every emphasis mark before it.
  // Beside it, the same walk asked for on purpose: emphasis openers before every link, emphasis
  // around every image, and links whose text holds no word between emphasis marks.
  for (std::size_t size : {250'000u, 900'000u, 1'000'000u})
    out.push_back({"ordinary-" + std::to_string(size / 1000) + "k.paragraph.md", formatted_paragraph(size)});
  out.push_back({"hostile-emphasis-openers-then-links-1000k.paragraph.md", repeat("x *a [n](u) ", 1'000'000)});
  out.push_back({"hostile-emphasis-around-images-1000k.paragraph.md", repeat("a *b* ![c](u) ", 1'000'000)});
  out.push_back({"hostile-code-links-between-marks-1000k.paragraph.md", repeat("*[`a`](u)", 1'000'000)});
  return out;
}

int write_all(const fs::path& folder) {
  for (const auto& text : texts()) {
    std::ofstream out(folder / text.name, std::ios::binary | std::ios::trunc);
    out.write(text.bytes.data(), static_cast<std::streamsize>(text.bytes.size()));
    if (!out) return 1;
  }
  return 0;
}

int read_one(const fs::path& path, bool word = false) {
  std::string bytes;
  if (!fernhive_bench::read_whole_file(path.c_str(), bytes)) return 1;
  const double cpu_before = fernhive_bench::cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::string verdict = "ok";
  const std::string extension = path.extension().string();
  if (extension == ".md") {
    auto document = office_export::parse("", "", bytes);
    if (!document) {
      verdict = document.error();
    } else if (word) {
      auto file = office_export::word_bytes(*document);
      verdict = file ? "ok, " + std::to_string(file->size()) + " bytes of Word" : file.error();
    }
  } else if (extension == ".json") {
    auto value = json::parse(bytes);
    if (!value) verdict = value.error();
  } else if (extension == ".cites") {
    std::vector<api_answer::Page> pages;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
      pages.emplace_back(bytes.substr(at, end - at), "");
      at = end + 1;
    }
    verdict = "ok, " + std::to_string(api_answer::cited_pages(pages).size()) + " bytes listed";
  } else {
    auto page = webtext::html_to_text(bytes);
    verdict = "ok, " + std::to_string(page.text.size()) + " bytes of text";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = fernhive_bench::cpu_seconds() - cpu_before;
  std::printf("%.4f %ld %.4f %s\n", seconds, fernhive_bench::peak_kib(), cpu, verdict.c_str());
  return 0;
}

int parse_again(const fs::path& path, int times) {
  std::string bytes;
  if (!fernhive_bench::read_whole_file(path.c_str(), bytes) || times < 2) return 1;
  const auto parse_once = [&] {
    const double cpu = fernhive_bench::cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (!office_export::parse("", "", bytes)) return std::pair(-1.0, -1.0);
    return std::pair(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e6,
                     (fernhive_bench::cpu_seconds() - cpu) * 1e6);
  };
  const auto [first_wall, first_cpu] = parse_once();
  if (first_wall < 0) return 1;
  std::vector<double> walls, cpus;
  for (int i = 1; i < times; ++i) {
    const auto [wall, cpu] = parse_once();
    walls.push_back(wall);
    cpus.push_back(cpu);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  std::printf("first %.0f us wall %.0f us cpu; then median %.0f us wall %.0f us cpu\n", first_wall, first_cpu,
              walls[walls.size() / 2], cpus[cpus.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "write") return write_all(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "again") return parse_again(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::string_view(argv[1]) == "read") return read_one(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "word") return read_one(argv[2], true);
  std::fprintf(stderr, "usage: noxel_markdown_hostile write <folder> | read <file> | word <file> | again <file> <n>\n");
  return 2;
}
