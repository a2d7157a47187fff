// Quotation lookup in the sources: a reference and a quotation chosen by a model against pages of
// outside text. The input is the reference, a line feed, the quotation, a line feed, and the pages
// of src-1 separated by form feeds. The lookup is checked against a plain substring search, and
// a whole-source lookup against its pages looked up one by one. The source is stored in a scratch
// project, as the lookup reads a source's pages from its stored snapshot.
#include <filesystem>
#include <string>
#include <vector>

#include "sources/sources.hpp"
#include "support.hpp"

using namespace noxel_core;

namespace {

std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

bool found(const sources::SpanCheck& check) { return std::holds_alternative<sources::SpanCheck::Found>(check.kind); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text_of(data, size);
  const std::string_view reference = take_line(rest);
  const std::string_view quotation = take_line(rest);
  sources::Snapshot source;
  source.id = "src-1";
  source.name = "notes.txt";
  source.ext = "txt";
  source.sha256 = std::string(64, '0');
  for (std::size_t start = 0;;) {
    const std::size_t end = rest.find('\f', start);
    source.pages.emplace_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto project = fuzz::scratch();
  const auto stored = project / "sources" / "src-1" / "snapshot.json";
  std::filesystem::create_directories(stored.parent_path());
  fuzz::write_file(stored, source.to_json());
  auto opened = sources::SourceStore::open(project);
  fuzz::check(opened.has_value(), "a stored source opens");
  const sources::SourceStore& store = *opened;
  // The pages as stored (text that is not UTF-8 is stored replaced).
  auto back = store.read("src-1");
  fuzz::check(back.has_value() && back->pages.size() == source.pages.size(), "a stored source reads back");
  source.pages = back->pages;

  const std::string quoted = sources::collapse(quotation);
  fuzz::check(quoted.find("  ") == std::string::npos && !quoted.starts_with(' ') && !quoted.ends_with(' '),
              "collapsed text has single spaces and no space at either end");

  (void)store.find_span(reference, quotation).debug();

  const sources::SpanCheck whole = store.find_span("src-1", quotation);
  bool any = false;
  for (std::size_t page = 0; page < source.pages.size(); ++page) {
    const sources::SpanCheck one = store.find_span("src-1#p" + std::to_string(page + 1), quotation);
    const bool plain = !quoted.empty() && sources::collapse(source.pages[page]).find(quoted) != std::string::npos;
    fuzz::check(found(one) == plain, "a page lookup agrees with a plain substring search");
    any = any || plain;
  }
  fuzz::check(found(whole) == any, "a whole-source lookup is found exactly when one of its pages is");
  return 0;
}
